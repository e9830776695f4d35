// Reading the configuration document: validation texts in their order, lenient values, clamps and
// the never-block host names.
#include "sarnsocket/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace ss::config;
using nlohmann::json;

// 64 hex digits make 32 bytes; the plan test below checks that the first two decode to 0x00 and
// 0x11 and the last to 0xff.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A small document that passes validation: a key and one entry with only a host. Tests break or
// extend one part of it at a time.
json base_doc() {
  return json::parse(R"({"transport":{"sarnsocket":{"pubkey":")" + kKey +
                     R"(","entries":[{"host":"192.0.2.1"}]}}})");
}

// Folds both outcomes into one string, so success and each fault text can be compared in the same
// table.
std::string build_error(const std::string& text) {
  auto r = build_endpoints(text, std::nullopt, "cid", "");
  return r.ok() ? std::string("<ok>") : r.error;
}

// Rows with two faults pin which check wins: disabled comes before a missing key, odd length
// before a bad digit, and a bad key before an empty endpoint list. Only a JSON false disables; the
// string "false" does not.
TEST(ConfigDocument, ValidationTextsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Every call starts from a fresh base document, so edits never carry over between rows.
  auto with = [](auto edit) {
    json d = base_doc();
    edit(d);
    return d.dump();
  };
  // The key is trimmed before it is checked, and positions count from the trimmed text: " 00g0"
  // becomes "00g0", with g at 2. A blank key trims to zero digits, which is an even number, so it
  // gets past the digit checks and fails on length with "got 0". Dropping two digits from kKey
  // leaves 62, hence 31 bytes.
  const Case cases[] = {
      {"valid", base_doc().dump(), "<ok>"},
      {"no transport", R"({"entries":[{"host":"192.0.2.1"}],"sarnsocket":{}})", "config has no transport.sarnsocket"},
      {"transport not object", R"({"transport":[1]})", "config has no transport.sarnsocket"},
      {"sarnsocket missing", R"({"transport":{"other":{}}})", "config has no transport.sarnsocket"},
      {"sarnsocket not object", R"({"transport":{"sarnsocket":5}})", "config has no transport.sarnsocket.pubkey"},
      {"enabled false", with([](json& d) { d["transport"]["sarnsocket"]["enabled"] = false; }),
       "transport.sarnsocket disabled in config"},
      {"enabled string false", with([](json& d) { d["transport"]["sarnsocket"]["enabled"] = "false"; }), "<ok>"},
      {"disabled beats missing key", R"({"transport":{"sarnsocket":{"enabled":false}}})",
       "transport.sarnsocket disabled in config"},
      {"pubkey missing", with([](json& d) { d["transport"]["sarnsocket"].erase("pubkey"); }),
       "config has no transport.sarnsocket.pubkey"},
      {"pubkey not string", with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = 12; }),
       "config has no transport.sarnsocket.pubkey"},
      {"pubkey padded upper case",
       with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = " \t" + std::string(64, 'A') + "\n "; }), "<ok>"},
      {"pubkey 63 digits", with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = kKey.substr(1); }),
       "pubkey not hex: Odd number of digits"},
      {"odd beats bad char", with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = "zzz"; }),
       "pubkey not hex: Odd number of digits"},
      {"bad char position", with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = " 00g0"; }),
       "pubkey not hex: Invalid character 'g' at position 2"},
      {"bad non-ascii char", with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = "0\xC3\xA9"; }),
       "pubkey not hex: Invalid character '\xC3\xA9' at position 1"},
      {"pubkey 62 digits", with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = kKey.substr(2); }),
       "pubkey must be 32 bytes, got 31"},
      {"pubkey empty", with([](json& d) { d["transport"]["sarnsocket"]["pubkey"] = "  "; }),
       "pubkey must be 32 bytes, got 0"},
      {"no endpoints", with([](json& d) { d["transport"]["sarnsocket"].erase("entries"); }),
       "config yielded no http endpoints"},
      {"bad key beats no endpoints", R"({"transport":{"sarnsocket":{"pubkey":"ab"}}})",
       "pubkey must be 32 bytes, got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.text), c.want) << c.name;
}

// The third text also says disabled, but its trailing comma makes it invalid JSON, so the parse
// error must win. The last one holds a lone 0xff byte, which is not valid UTF-8. Only the prefix
// and the presence of a position are checked, plus the absence of the JSON library's own exception
// tag.
TEST(ConfigDocument, ParseErrorTakesPrecedenceAndNamesPosition) {
  for (const std::string text : {"", "{", "{\"transport\":{\"sarnsocket\":{\"enabled\":false}},}", "[1,2",
                                 "{\"a\":\"\xff\"}"}) {
    const auto err = build_error(text);
    EXPECT_TRUE(err.starts_with("config parse: ")) << err;
    EXPECT_NE(err.find("line "), std::string::npos) << err;
    EXPECT_NE(err.find("column "), std::string::npos) << err;
    EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
  }
}

// Both numbers are well-formed JSON but overflow a double. The second sits in the port field,
// where a merely unsuitable value would fall back to 80, so this shows that overflow rejects the
// whole document instead.
TEST(ConfigDocument, NumberBeyondTheReaderIsAParseFault) {
  const auto err = build_error("3777777777777777777777777777777E777777777777777777777777777777777");
  EXPECT_TRUE(err.starts_with("config parse: ")) << err;
  EXPECT_TRUE(build_error(R"({"transport":{"sarnsocket":{"pubkey":")" + kKey +
                          R"(","entries":[{"host":"192.0.2.1","port":1e999}]}}})")
                  .starts_with("config parse: "));
}

// A non-negative integer keeps its low 16 bits: 65536 gives 0, and 65616 gives 65616 - 65536 = 80,
// which only happens to equal the default. Everything else falls back to 80: negatives, other
// types and floating-point forms, so 1e2 is not read as 100. 18446744073709551616 is 2^64, one
// past the largest unsigned 64-bit integer.
TEST(ConfigDocument, NumbersReadLeniently) {
  struct Case {
    const char* port_json;
    std::uint16_t want;
  } cases[] = {{"8080", 8080}, {"80.0", 80}, {"-1", 80}, {"65616", 80}, {"65536", 0}, {"1e2", 80},
               {"\"443\"", 80}, {"18446744073709551616", 80}, {"true", 80}, {"null", 80}};
  for (const auto& c : cases) {
    const std::string text = R"({"transport":{"sarnsocket":{"pubkey":")" + kKey +
                             R"(","entries":[{"host":"192.0.2.1","port":)" + c.port_json + "}]}}}";
    auto r = build_endpoints(text, std::nullopt, "cid", "");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.plan->endpoints.at(0).port, c.want) << c.port_json;
  }
}

// 4294967303 is 2^32 + 7 and leaves 7; 4294967296 is 2^32 and leaves 0. That zero weight must
// survive as it is, not be replaced by a default.
TEST(ConfigDocument, PriorityAndWeightUseLow32Bits) {
  const std::string text = R"({"transport":{"sarnsocket":{"pubkey":")" + kKey +
                           R"(","entries":[{"host":"192.0.2.1","priority":4294967303,"weight":4294967296}]}}})";
  auto r = build_endpoints(text, std::nullopt, "cid", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.plan->endpoints[0].priority, 7u);
  EXPECT_EQ(r.plan->endpoints[0].weight, 0u);
}

// Only a non-empty string other than exactly "http" drops an entry. The comparison is
// case-sensitive, and a value of another type counts as absent.
TEST(ConfigDocument, ProtocolFilter) {
  struct Case {
    const char* proto;
    bool kept;
  } cases[] = {{nullptr, true}, {"\"\"", true}, {"\"http\"", true}, {"\"HTTP\"", false},
               {"\"ws\"", false}, {"1", true},    {"null", true}};
  for (const auto& c : cases) {
    std::string entry = R"({"host":"192.0.2.1")";
    if (c.proto) entry += std::string(R"(,"protocol":)") + c.proto;
    entry += "}";
    // The second host is kept in every row, so dropping the first yields a list of one rather than
    // the no-endpoints error. The 5 and "x" are not objects and must be skipped without failing
    // the build.
    const std::string text = R"({"transport":{"sarnsocket":{"pubkey":")" + kKey + R"(","entries":[)" + entry +
                             R"(,{"host":"192.0.2.99"}, 5, "x"]}}})";
    auto r = build_endpoints(text, std::nullopt, "cid", "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.plan->endpoints.size(), c.kept ? 2u : 1u) << (c.proto ? c.proto : "<absent>");
  }
}

// Integers are clamped, to at least 900 for the refresh and to 4096 through 8388608 for the size,
// so 0 becomes 900 and 100 becomes 4096. Negative, fractional or non-numeric values take the
// defaults 21600 and 2097152 instead: a refresh of -5 gives 21600, not 900.
TEST(ConfigDocument, BlocklistSettingsClamps) {
  struct Case {
    const char* blocklist;
    bool enabled;
    std::string url;
    std::uint64_t refresh;
    std::uint64_t max;
  } cases[] = {
      {nullptr, false, "", 21600, 2097152},
      {"[]", false, "", 21600, 2097152},
      {"{}", false, "", 21600, 2097152},
      {R"({"enabled":true,"url":"  https://lists.test/x  ","refresh_secs":0,"max_bytes":100})", true,
       "https://lists.test/x", 900, 4096},
      {R"({"enabled":"yes","refresh_secs":899,"max_bytes":1000000000})", false, "", 900, 8388608},
      {R"({"refresh_secs":901,"max_bytes":4096,"url":5})", false, "", 901, 4096},
      {R"({"refresh_secs":-5,"max_bytes":8388609})", false, "", 21600, 8388608},
      {R"({"refresh_secs":1.5,"max_bytes":"9"})", false, "", 21600, 2097152},
  };
  for (const auto& c : cases) {
    // A null row leaves the key out entirely, which is a different case from a value of the wrong
    // type such as "[]".
    json doc = json::object();
    if (c.blocklist) doc["blocklist"] = json::parse(c.blocklist);
    const auto s = blocklist_settings(doc);
    EXPECT_EQ(s.enabled, c.enabled) << (c.blocklist ? c.blocklist : "<absent>");
    EXPECT_EQ(s.url, c.url);
    EXPECT_EQ(s.refresh_secs, c.refresh);
    EXPECT_EQ(s.max_bytes, c.max);
  }
}

TEST(ConfigDocument, ExemptionHosts) {
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> want;
  } cases[] = {
      {"none", "{}", {}},
      {"upper-case base", R"({"api":{"base":"https://API.Example.TEST/v1"}})", {"api.example.test"}},
      {"bracketed v6 with port", R"({"api":{"base":"https://[2001:DB8::1]:443/x"}})", {"2001:db8::1"}},
      {"unclosed bracket", R"({"api":{"base":"[2001:db8::1"}})", {"2001:db8::1"}},
      {"bare name with port", R"({"api":{"fallback_bases":["host.test:8080"]}})", {"host.test"}},
      {"same host twice", R"({"api":{"base":"https://a.test/","fallback_bases":["a.test","http://A.test:1"]}})",
       {"a.test"}},
      {"empty string adds nothing", R"({"api":{"base":"","fallback_bases":["", 5, "b.test"]}})", {"b.test"}},
      {"block-list host first",
       R"({"health":{"probe_url":"https://probe.test/p"},"api":{"base":"https://api.test"},
           "blocklist":{"url":"https://lists.test/l"}})",
       {"lists.test", "api.test", "probe.test"}},
      {"last scheme marker", R"({"api":{"base":"x://y://z.test/a"}})", {"z.test"}},
      {"user part kept", R"({"api":{"base":"https://user@host.test:1/"}})", {"user@host.test"}},
      {"query stays", R"({"api":{"base":"https://host.test?x=1"}})", {"host.test?x=1"}},
      {"white space trimmed", R"({"api":{"base":" \u00a0Host.Test "}})", {"host.test"}},
      {"unicode lower", R"({"api":{"base":"https://\u00c9X.test"}})", {"\xC3\xA9x.test"}},
      {"wrong types skipped", R"({"api":{"base":1,"fallback_bases":"a.test"},"health":[]})", {}},
  };
  for (const auto& c : cases) {
    // Most rows have no blocklist object, so the hosts must be gathered even when the list itself
    // is not configured.
    EXPECT_EQ(blocklist_settings(json::parse(c.doc)).exemptions, c.want) << c.name;
  }
}

TEST(ConfigDocument, PlanCarriesBlocklistSettingsAndMux) {
  json d = base_doc();
  d["transport"]["sarnsocket"]["mux"] = true;
  // The JSON library turns a list of pairs that each start with a string into an object, not an
  // array.
  d["blocklist"] = {{"enabled", true}, {"url", "https://l.test/x"}};
  auto r = build_endpoints(d.dump(), std::nullopt, "cid", "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.plan->mux);
  EXPECT_TRUE(r.plan->blocklist.enabled);
  EXPECT_EQ(r.plan->blocklist.exemptions, std::vector<std::string>{"l.test"});
  EXPECT_EQ(r.plan->pubkey[0], 0x00);
  EXPECT_EQ(r.plan->pubkey[1], 0x11);
  EXPECT_EQ(r.plan->pubkey[31], 0xff);
  // Only a JSON true turns mux on; the string "true" leaves it off without failing the build.
  d["transport"]["sarnsocket"]["mux"] = "true";
  EXPECT_FALSE(build_endpoints(d.dump(), std::nullopt, "cid", "").plan->mux);
}

}  // namespace
