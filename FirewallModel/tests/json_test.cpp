/*
 * Checks the JSON form of the firewall's records in both directions. A table of documents, mostly
 * well-formed ones with a single member altered, is decoded to see which are accepted and what the
 * error says. Further tests encode records, compare the exact text or read it back, and confirm
 * that values JSON cannot hold are refused. The last one passes a log through Python's json
 * module, so that both sides are not just agreeing with each other.
 */
#include <FirewallModel/json.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

namespace sarn::firewall {
namespace {

using json = nlohmann::json;

// The base for most of the rules cases, which alter one member of it at a time, so a failure can
// be traced to that member.
const char* const kRules =
    R"({"version":1,"mode":"enforce","apps":{"com.example.app":{"policy":"ask","route":"vpn",)"
    R"("allowHosts":["a.example"],"denyHosts":[],"name":"Example"}},"useProtectMode":false,"updatedAt":1700000000.5})";
const char* const kFlow =
    R"({"at":1700000000.25,"app":"path:/usr/bin/curl","pid":4242,"host":"example.com","address":"192.0.2.1",)"
    R"("port":443,"udp":false,"verdict":"learned","reason":"learn"})";
const char* const kAsk =
    R"({"id":"0C2D3E4F-1111-2222-3333-444455556666","at":1700000000,"app":"com.example.app","pid":7,)"
    R"("host":"example.com","address":"2001:db8::1","port":53,"udp":true})";
// All the optional members are present here, so the round trip further down covers them as well.
const char* const kProtect =
    R"({"protectOnly":true,"tunnelUp":false,"lists":[{"id":"ads","name":"Ads","entries":120}],"pending":3,)"
    R"("scored":40,"lastScoreAt":1700000001,"lastError":"timed out","updatedAt":1700000002,)"
    R"("container":"/var/lib/sarnvpn/group.com.sarnvpn","rulesUpdatedAt":1700000000.5,"rulesError":"x"})";

// The document `base` with the member at `pointer` replaced by `value` (or removed when it is
// absent), as text.
std::string with(const std::string& base, const std::string& pointer, std::optional<json> value) {
  json doc = json::parse(base);
  // A JSON pointer splits only at slashes, so the dots in an app id such as com.example.app need
  // no escaping.
  const json::json_pointer p(pointer);
  // An absent value removes the member, while json() is a value and writes null; the cases test
  // the two separately. Assigning through the pointer also creates a key that was not there, which
  // the unknown-keys case uses.
  if (value) doc[p] = *value;
  else doc[p.parent_pointer()].erase(p.back());
  // The dump puts keys in alphabetical order, not in the order of the base text, so the altered
  // documents also show that reading doesn't depend on key order.
  return doc.dump();
}

std::string flows(const std::string& flow = kFlow) { return R"({"flows":[)" + flow + R"(],"since":1699999999.75})"; }
// One ask and one answer, so both arrays are decoded with content.
std::string asks(const std::string& ask = kAsk) {
  return R"({"pending":[)" + ask + R"(],"answers":[{"id":"X","verdict":"allow","scope":"host"}]})";
}

std::string invalidUtf8() {
  std::string text = flows();
  // The byte 0xff cannot occur in UTF-8. It replaces a single letter inside the host text, so the
  // JSON around it stays well-formed and the encoding is the one thing wrong.
  text.replace(text.find("example.com"), 1, "\xff");
  return text;
}

// One row of the table. The decoder is stored as a function, so that rows for different record
// types fit in one array.
struct Case {
  std::string what;
  std::string text;
  std::function<bool(std::string_view, std::string&)> decodes;  // true when readable; error text otherwise
  bool readable;
  std::string errorMentions;  // part of the error text, when unreadable
};

// Hides the record type behind a common signature: the decoded value is dropped, and only its
// presence and the error text are passed on.
template <typename T>
std::function<bool(std::string_view, std::string&)> as() {
  return [](std::string_view text, std::string& error) {
    auto d = decode<T>(text);
    error = d.error;
    return d.value.has_value();
  };
}

TEST(FirewallJson, EveryDocumentReadsOrFailsWhole) {
  // This is 9223372036854775807. The case one above it must fail, which fixes the limit for a port
  // exactly.
  const std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
  // Rows whose number spelling matters, such as 1e3, are written out as raw text, since a parsed
  // and dumped number could come out spelled differently. The pid rows sit on both sides of the
  // 32-bit limits: 2147483647 is read and 2147483648 is not.
  const Case cases[] = {
      // The well-formed documents themselves.
      {"rules", kRules, as<FWRules>(), true, ""},
      {"flows", flows(), as<FWFlows>(), true, ""},
      {"asks", asks(), as<FWAsks>(), true, ""},
      {"protect state", kProtect, as<FWProtectState>(), true, ""},
      {"first party", R"({"entries":["a"],"updatedAt":1})", as<FWFirstParty>(), true, ""},
      // Required keys: missing or null fails, there are no defaults while reading.
      {"rules without useProtectMode", with(kRules, "/useProtectMode", std::nullopt), as<FWRules>(), false, "useProtectMode: missing"},
      {"rules with null version", with(kRules, "/version", json()), as<FWRules>(), false, "version: null"},
      {"app rule without denyHosts", with(kRules, "/apps/com.example.app/denyHosts", std::nullopt), as<FWRules>(), false,
       R"(apps["com.example.app"].denyHosts: missing)"},
      {"flow with null app", flows(with(kFlow, "/app", json())), as<FWFlows>(), false, "flows[0].app: null"},
      {"empty object is not an asks file", "{}", as<FWAsks>(), false, "pending: missing"},
      {"asks without answers", R"({"pending":[]})", as<FWAsks>(), false, "answers: missing"},
      {"two empty arrays are the empty asks file", R"({"pending":[],"answers":[]})", as<FWAsks>(), true, ""},
      {"protect state without updatedAt", with(kProtect, "/updatedAt", std::nullopt), as<FWProtectState>(), false, "updatedAt"},
      // Enumeration texts outside their lists.
      {"unknown mode", with(kRules, "/mode", "strict"), as<FWRules>(), false, R"(mode: "strict" is not one of its values)"},
      {"unknown policy", with(kRules, "/apps/com.example.app/policy", "maybe"), as<FWRules>(), false, "policy"},
      {"policy in another case", with(kRules, "/apps/com.example.app/policy", "Ask"), as<FWRules>(), false, "policy"},
      {"unknown route", with(kRules, "/apps/com.example.app/route", "tor"), as<FWRules>(), false, "route"},
      {"unknown verdict", flows(with(kFlow, "/verdict", "deny")), as<FWFlows>(), false, "verdict"},
      {"unknown scope", R"({"pending":[],"answers":[{"id":"X","verdict":"allow","scope":"forever"}]})", as<FWAsks>(), false,
       "answers[0].scope"},
      // Types.
      {"boolean as a number", flows(with(kFlow, "/udp", 0)), as<FWFlows>(), false, "flows[0].udp: expected true or false"},
      {"text as a number", flows(with(kFlow, "/host", 5)), as<FWFlows>(), false, "flows[0].host: expected a text"},
      {"host list as a text", with(kRules, "/apps/com.example.app/allowHosts", "a.example"), as<FWRules>(), false, "allowHosts"},
      {"host list with a number", with(kRules, "/apps/com.example.app/allowHosts", json::array({1})), as<FWRules>(), false,
       "allowHosts[0]"},
      {"apps as an array", with(kRules, "/apps", json::array()), as<FWRules>(), false, "apps: expected an object"},
      {"date as a text", with(kRules, "/updatedAt", "2023-11-14"), as<FWRules>(), false, "updatedAt"},
      {"not an object", "[]", as<FWAsks>(), false, "expected an object"},
      // Integers: an integer token within 64 bits; "pid" within 32.
      {"version written as 3.0", with(kRules, "/version", 3.0), as<FWRules>(), false, "version: expected an integer"},
      {"port written as 1e3", flows(R"({"at":1,"app":"a","pid":1,"host":"h","address":"x","port":1e3,"udp":false,"verdict":"allow","reason":"ask"})"),
       as<FWFlows>(), false, "flows[0].port"},
      {"largest 64-bit port", flows(with(kFlow, "/port", maxInt)), as<FWFlows>(), true, ""},
      {"port beyond 64 bits", flows(R"({"at":1,"app":"a","pid":1,"host":"h","address":"x","port":9223372036854775808,"udp":false,"verdict":"allow","reason":"ask"})"),
       as<FWFlows>(), false, "does not fit in 64 bits"},
      {"largest pid", flows(with(kFlow, "/pid", 2147483647)), as<FWFlows>(), true, ""},
      {"smallest pid", asks(with(kAsk, "/pid", -2147483648LL)), as<FWAsks>(), true, ""},
      {"pid beyond 32 bits", flows(with(kFlow, "/pid", 2147483648LL)), as<FWFlows>(), false, "flows[0].pid: does not fit in 32 bits"},
      {"pid below 32 bits", asks(with(kAsk, "/pid", -2147483649LL)), as<FWAsks>(), false, "pending[0].pid"},
      {"entries as a fraction", with(kProtect, "/lists/0/entries", 1.5), as<FWProtectState>(), false, "lists[0].entries"},
      {"dates may be integers or fractions", with(kRules, "/updatedAt", 1700000000), as<FWRules>(), true, ""},
      // Optional keys: null or missing is empty.
      {"null updatedAt", with(kRules, "/updatedAt", json()), as<FWRules>(), true, ""},
      {"null name", with(kRules, "/apps/com.example.app/name", json()), as<FWRules>(), true, ""},
      {"optional text of the wrong type", with(kProtect, "/lastError", 5), as<FWProtectState>(), false, "lastError"},
      // Unknown keys are ignored, anywhere.
      {"unknown keys", with(with(kRules, "/future", json::object({{"x", 1}})), "/apps/com.example.app/icon", "png"),
       as<FWRules>(), true, ""},
      // Not JSON at all.
      {"truncated", std::string(kRules).substr(0, 40), as<FWRules>(), false, "not JSON"},
      {"empty", "", as<FWRules>(), false, "not JSON"},
      {"two documents", std::string(kRules) + "{}", as<FWRules>(), false, "not JSON"},
      {"invalid UTF-8 in a text", invalidUtf8(), as<FWFlows>(), false, "not JSON"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(c.decodes(c.text, error), c.readable) << c.what << ": " << error;
    // The table gives an expected error text only for unreadable documents, so the message is
    // checked only for those.
    if (!c.readable) {
      EXPECT_NE(error.find(c.errorMentions), std::string::npos) << c.what << ": " << error;
    }
  }
}

TEST(FirewallJson, OptionalsReadAsEmptyAndAreLeftOutWhenWritten) {
  // Null and a missing key must both read as an empty optional. Writing then leaves the key out,
  // so a null doesn't survive a round trip.
  auto rules = decode<FWRules>(with(kRules, "/updatedAt", json()));
  ASSERT_TRUE(rules) << rules.error;
  EXPECT_FALSE(rules.value->updatedAt);
  const auto written = *encode(*rules.value);
  EXPECT_EQ(written.find("updatedAt"), std::string::npos) << written;
  // An optional text that is empty is still a value, so it is written.
  FWAppRule named{.name = ""};
  FWRules withEmptyName;
  withEmptyName.apps["a"] = named;
  EXPECT_NE(encode(withEmptyName)->find(R"("name":"")"), std::string::npos);
  // No optional is set here, so none of the five keys may appear in the text.
  FWProtectState bare;
  const auto state = *encode(bare);
  for (const char* key : {"lastScoreAt", "lastError", "container", "rulesUpdatedAt", "rulesError"})
    EXPECT_EQ(state.find(key), std::string::npos) << key;
}

TEST(FirewallJson, WritingIsCompactInFieldOrder) {
  FWRules rules;
  rules.apps["com.example.app"] = FWAppRule{.policy = FWAppRule::Policy::block, .route = FWAppRule::Route::direct,
                                            .allowHosts = {}, .denyHosts = {"ads.example"}};
  // The whole text is compared, so a change in key order or spacing fails here. The mode and
  // useProtectMode values are the record's defaults, and the unset updatedAt and name are left
  // out.
  EXPECT_EQ(*encode(rules),
            R"({"version":1,"mode":"learn","apps":{"com.example.app":{"policy":"block","route":"direct",)"
            R"("allowHosts":[],"denyHosts":["ads.example"]}},"useProtectMode":true})");
  EXPECT_EQ(*encode(FWAsks()), R"({"pending":[],"answers":[]})");
}

TEST(FirewallJson, EveryRecordReadsBackAsWritten) {
  // Dates with fractions, and the awkward doubles, come back exactly.
  for (double at : {1700000000.123456, 0.1 + 0.2, 1e-300, DBL_MAX, -1.5, 1712345678.9876543}) {
    FWFlows log{.flows = {}, .since = at};
    // The other fields sit at awkward values too: the smallest 64-bit port, a negative pid, and a
    // host with a quote, a backslash, a line break and a non-ASCII letter.
    log.append(FWFlow{.at = at, .app = "a", .pid = -1, .host = "h\"\\\n\u00e9", .address = "::1",
                      .port = std::numeric_limits<std::int64_t>::min(), .udp = true, .verdict = FWVerdict::block,
                      .reason = "protect:Ads"});
    auto back = decode<FWFlows>(*encode(log));
    ASSERT_TRUE(back) << back.error;
    // Doubles are compared exactly, so the writer must give enough digits: 0.1 + 0.2 has to come
    // back as 0.30000000000000004, not as 0.3.
    EXPECT_EQ(*back.value, log) << at;
  }
  // Every control character is escaped and comes back.
  std::string controls;
  // Covers 0x01 to 0x1f. Zero is tested by its own entry below.
  for (char c = 1; c < 0x20; ++c) controls += c;
  // The quote and the backslash need escaping in JSON. The slash and 0x7f don't, but they must
  // come back unchanged as well.
  controls += "\"\\/\x7f";
  // The length of 10 is given because construction from a plain literal would stop at the zero
  // byte and keep just "nul".
  const FWFirstParty escaped{.entries = {controls, std::string("nul\0inside", 10)}, .updatedAt = 1};
  const auto escapedText = *encode(escaped);
  // JSON allows no raw byte below 0x20 inside a text. The cast keeps bytes from 0x80 up from
  // counting as negative where char is signed.
  for (char c : escapedText) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << escapedText;
  EXPECT_EQ(*decode<FWFirstParty>(escapedText).value, escaped);
  // These records come from decoded documents, so their lists and optionals are filled. Encoding
  // and decoding them again must lose nothing.
  const auto rules = *decode<FWRules>(kRules).value;
  EXPECT_EQ(*decode<FWRules>(*encode(rules)).value, rules);
  const auto state = *decode<FWProtectState>(kProtect).value;
  EXPECT_EQ(*decode<FWProtectState>(*encode(state)).value, state);
  const auto pending = *decode<FWAsks>(asks()).value;
  EXPECT_EQ(*decode<FWAsks>(*encode(pending)).value, pending);
  const FWFirstParty firstParty{.entries = {"=api.example", "10.0.0.1"}, .updatedAt = 5.5};
  EXPECT_EQ(*decode<FWFirstParty>(*encode(firstParty)).value, firstParty);
}

TEST(FirewallJson, RecordsWithoutAJsonFormAreNotWritten) {
  // Texts that are not UTF-8: a stray byte, an overlong form, a surrogate, beyond U+10FFFF, cut short.
  for (const char* bad : {"\xff\xfe", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82"}) {
    FWFlows badText;
    badText.append(FWFlow{.app = bad});
    // A record with one bad text gives no document at all, rather than one with the text repaired
    // or dropped.
    EXPECT_FALSE(encode(badText)) << bad;
  }
  FWFlows fine;
  // Valid sequences of two, three and four bytes, including U+FFFF and U+10FFFF. The last is the
  // neighbour of the first refused code point above, so the check must not be too strict either.
  fine.append(FWFlow{.app = "\xf0\x9f\x94\x92 \xe2\x82\xac \xc3\xa9 \xef\xbf\xbf \xf4\x8f\xbf\xbf"});
  ASSERT_TRUE(encode(fine));
  EXPECT_EQ(*decode<FWFlows>(*encode(fine)).value, fine);
  // JSON has no spelling for NaN or infinity, so there is no document to write for such a date.
  EXPECT_FALSE(encode(FWFlows{.flows = {}, .since = NAN}));
  FWRules infinite;
  infinite.updatedAt = INFINITY;
  EXPECT_FALSE(encode(infinite));
}

TEST(FirewallJson, PythonsJsonReadsWhatWeWriteAndWeReadWhatItWrites) {
  // The shell command fails when python3 or its json module is not available; the test is then
  // skipped, not failed.
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  FWFlows log{.flows = {}, .since = 1699999999.5};
  // Dividing by 7 gives dates with long binary fractions, so digits lost on either side would show
  // in the final comparison.
  for (int i = 0; i < 50; ++i)
    log.append(FWFlow{.at = 1700000000.0 + i / 7.0, .app = "path:/usr/bin/app" + std::to_string(i), .pid = i,
                      .host = "h\u00e9" + std::to_string(i) + ".example", .address = "192.0.2." + std::to_string(i),
                      .port = 1000 + i, .udp = i % 2 == 0, .verdict = FWVerdict::allow, .reason = "ask"});
  const std::string in = ::testing::TempDir() + "fw-flows-in.json", out = ::testing::TempDir() + "fw-flows-out.json";
  // The temporary stream closes at the end of this statement, so Python finds the complete file.
  std::ofstream(in) << *encode(log);
  // An independent reader and writer: sorted keys, indentation and non-ASCII escapes.
  const std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "d[\"extra\"]=[1,2]; json.dump(d, open(sys.argv[2],\"w\"), indent=2, sort_keys=True)' " +
                          in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream file(out);
  const std::string rewritten((std::istreambuf_iterator<char>(file)), {});
  ASSERT_NE(rewritten.find("\\u00e9"), std::string::npos);
  auto back = decode<FWFlows>(rewritten);
  ASSERT_TRUE(back) << back.error;
  // Equality holds although the rewritten text has another key order, indentation and an
  // additional "extra" member, which the decoder ignores.
  EXPECT_EQ(*back.value, log);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
}  // namespace sarn::firewall
