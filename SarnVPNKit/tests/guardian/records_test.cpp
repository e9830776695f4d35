// The Guardian records: their own JSON readers (missing, null and ill-typed members), the snapshot
// assembled from the core's documents, the flow report, and writer-to-reader round trips.
#include <SarnVPNKit/guardian/records.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace {

using namespace sarn::kit;
using nlohmann::json;

// json::parse throws on broken text, so the rows below have to be valid JSON; what is tested is
// the record's reader alone.
std::optional<GuardianEvent> event(const char* text) { return GuardianEvent::fromJSON(json::parse(text)); }
std::optional<GuardianFlow> flow(const char* text) { return GuardianFlow::fromJSON(json::parse(text)); }

// Port, seconds and bits have the same type and sit at positions 2, 4 and 6, so a swapped pair
// would compile without complaint.
GuardianEvent ev(std::string host, std::int64_t port, std::string category, std::int64_t secs,
                 std::optional<std::string> reason, std::int64_t bits, bool refused) {
  return GuardianEvent{std::move(host), port, std::move(category), secs, std::move(reason), bits, refused};
}

// Only host is required. A missing or null member takes its default, and refused defaults to true;
// a member of the wrong type refuses the record. An empty reason stays distinct from an absent
// one. 443.0 counts as whole, but 7.5 does not, and 18446744073709551615 is valid JSON yet above
// the signed 64-bit limit.
TEST(GuardianEventRecord, ReadsItsOwnJSON) {
  struct Case {
    const char* text;
    std::optional<GuardianEvent> want;
  } cases[] = {
      {R"({"host":"a.test"})", ev("a.test", 0, "", 0, std::nullopt, 0, true)},
      {R"({"host":"a.test","port":443,"category":"ads","secs_ago":12,"reason":"r","bits":5,"refused":false})",
       ev("a.test", 443, "ads", 12, "r", 5, false)},
      {R"({"host":"a.test","reason":""})", ev("a.test", 0, "", 0, "", 0, true)},
      {R"({"host":"a.test","port":null,"reason":null,"refused":null,"category":null})",
       ev("a.test", 0, "", 0, std::nullopt, 0, true)},
      {R"({"host":"a.test","port":443.0,"secs_ago":-2})", ev("a.test", 443, "", -2, std::nullopt, 0, true)},
      {R"({"host":"a.test","extra":[1,2]})", ev("a.test", 0, "", 0, std::nullopt, 0, true)},
      {R"({"host":"a.test","port":7.5})", std::nullopt},
      {R"({"host":"a.test","port":1e30})", std::nullopt},
      {R"({"host":"a.test","port":18446744073709551615})", std::nullopt},
      {R"({"host":"a.test","port":"443"})", std::nullopt},
      {R"({"host":"a.test","refused":1})", std::nullopt},
      {R"({"host":"a.test","reason":7})", std::nullopt},
      {R"({"host":"a.test","category":false})", std::nullopt},
      {R"({"port":443})", std::nullopt},
      {R"({"host":5})", std::nullopt},
      {R"({"host":null})", std::nullopt},
      {R"(["host"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event(c.text), c.want) << c.text;
}

// The id is host, port, seconds and refused joined by colons. Two events that differ only in the
// members left out share an id.
TEST(GuardianEventRecord, IdLeavesOutCategoryReasonAndBits) {
  EXPECT_EQ(ev("192.0.2.1", 443, "ads", 12, std::nullopt, 0, true).id(), "192.0.2.1:443:12:true");
  EXPECT_EQ(ev("192.0.2.1", 443, "user", 12, "x", 9, true).id(), "192.0.2.1:443:12:true");
  EXPECT_EQ(ev("h", 0, "", 3, std::nullopt, 0, false).id(), "h:0:3:false");
}

// The object is left open: each user adds more members and the closing brace, or the brace alone.
constexpr const char* kSnapshot =
    R"({"enabled":true,"armed":false,"sessionTotal":4,"byCategory":{"ads":3,"user":1},)"
    R"("recent":[{"host":"a.test","port":443,"secs_ago":2,"category":"ads"}],"allow":["x.test"],"deny":["y.test"])";

std::optional<GuardianSnapshot> snapshot(const std::string& tail) { return GuardianSnapshot::fromJSONText(kSnapshot + tail); }

TEST(GuardianSnapshotRecord, ReadsItsOwnJSON) {
  GuardianSnapshot base(true, false, 4, {{"ads", 3}, {"user", 1}}, {ev("a.test", 443, "ads", 2, std::nullopt, 0, true)},
                        {"x.test"}, {"y.test"});
  auto withProtection = base;
  withProtection.capsAcknowledged = true;
  withProtection.protectionListVersion = "v9";
  withProtection.protectionFeedDate = "2024-05-01";
  struct Case {
    std::string tail;
    std::optional<GuardianSnapshot> want;
  } cases[] = {
      {"}", base},
      {R"(,"unknown":{"a":1}})", base},
      {R"(,"capsAcknowledged":true,"protectionListVersion":"v9","protectionFeedDate":"2024-05-01"})", withProtection},
      {R"(,"capsAcknowledged":null,"protectionEnabled":null})", base},
      {R"(,"protectionEnabled":"yes"})", std::nullopt},
      {R"(,"protectionListVersion":9})", std::nullopt},
  };
  // A null optional reads like a missing one, so that row equals base. An optional of the wrong
  // type still refuses the whole snapshot.
  for (const auto& c : cases) EXPECT_EQ(snapshot(c.tail), c.want) << c.tail;
  EXPECT_FALSE(base.isProtected());
  EXPECT_FALSE(withProtection.isProtected());  // caps acknowledged, protection absent
}

TEST(GuardianSnapshotRecord, RequiredMembersAndTheirTypes) {
  const json good = json::parse(std::string(kSnapshot) + "}");
  // Unlike the optional members, the required ones can't be null. One bad element is enough: a
  // text as a count, an event without a host or a number among the hosts refuses the whole
  // snapshot.
  const std::pair<const char*, const char*> broken[] = {
      {"enabled", "null"},        {"enabled", "1"},           {"armed", R"("no")"},
      {"sessionTotal", "4.5"},    {"sessionTotal", "1e30"},   {"byCategory", "[]"},
      {"byCategory", R"({"ads":"3"})"}, {"recent", "{}"},     {"recent", R"([{"port":1}])"},
      {"allow", R"(["a",1])"},    {"deny", R"("y.test")"},    {"deny", "null"},
  };
  // Each round starts from a fresh copy of good, so just one member is wrong at a time and the
  // refusal can only come from it.
  for (const auto& [key, value] : broken) {
    json doc = good;
    doc[key] = json::parse(value);
    EXPECT_FALSE(GuardianSnapshot::fromJSON(doc)) << doc.dump();
  }
  for (const char* key : {"enabled", "armed", "sessionTotal", "byCategory", "recent", "allow", "deny"}) {
    json doc = good;
    doc.erase(key);
    EXPECT_FALSE(GuardianSnapshot::fromJSON(doc)) << "without " << key;
  }
  json doc = good;
  doc["sessionTotal"] = 7.0;
  // Events in recent follow their own reader: without port the event stays, and since refused is
  // not given either, it reads as true.
  doc["recent"][0].erase("port");
  const auto s = GuardianSnapshot::fromJSON(doc);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sessionTotal, 7);
  EXPECT_TRUE(s->recent.at(0).refused);
  EXPECT_FALSE(GuardianSnapshot::fromJSONText(""));
  EXPECT_FALSE(GuardianSnapshot::fromJSONText("[1]"));
}

// fromCore is lenient where fromJSON is strict: it returns a snapshot for each input here, and bad
// parts fall back to defaults. The two documents are read apart, so broken statistics leave the
// rules intact.
TEST(GuardianSnapshotRecord, AssembledFromTheCoresDocuments) {
  const std::string rules = R"({"allow":["a.test"],"deny":["b.test","c.test"]})";
  auto listsOnly = GuardianSnapshot::empty();
  listsOnly.allow = {"a.test"};
  listsOnly.deny = {"b.test", "c.test"};

  // Counts here lose their fraction, 7.9 to 7 and 2.9 to 2, while an event's port of 7.9 becomes 0
  // because events take whole numbers only. Categories without a usable count go: name is text and
  // huge is out of range. In recent, an element without a text host is dropped; other bad members
  // get defaults, so a refused of "no" reads as true. An empty reason becomes absent, unlike in
  // GuardianEvent::fromJSON.
  const std::string stats =
      R"({"enabled":true,"armed":"yes","blocked_total":7.9,"list_version":3,"domains":10,)"
      R"("by_category":{"ads":3,"name":"text","frac":2.9,"huge":1e30,"neg":-4},)"
      R"("recent":[{"host":"first.test","port":443,"category":"user","secs_ago":12,"bits":3,"reason":"","refused":false},)"
      R"({"port":80},{"host":5},7,)"
      R"({"host":"second.test","port":7.9,"secs_ago":"x","bits":2.0,"reason":"ads-list","refused":"no"},)"
      R"({"host":"third.test","category":4,"reason":null}]})";
  GuardianSnapshot assembled(true, false, 7, {{"ads", 3}, {"frac", 2}, {"neg", -4}},
                             {ev("first.test", 443, "user", 12, std::nullopt, 3, false),
                              ev("second.test", 0, "", 0, "ads-list", 2, true),
                              ev("third.test", 0, "", 0, std::nullopt, 0, true)},
                             {"a.test"}, {"b.test", "c.test"});

  // A list with one element that is no text is dropped whole, so the a.test beside the 1 is lost
  // too; a text in place of a list gives an empty one.
  struct Case {
    std::string stats, rules;
    GuardianSnapshot want;
  } cases[] = {
      {"", "", GuardianSnapshot::empty()},
      {"not json", rules, listsOnly},
      {"[1,2]", rules, listsOnly},
      {"", R"({"allow":["a.test",1],"deny":"b.test"})", GuardianSnapshot::empty()},
      {R"({"recent":{"host":"a"},"by_category":[1],"blocked_total":1e30,"enabled":1})", "{}", GuardianSnapshot::empty()},
      {stats, rules, assembled},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardianSnapshot::fromCore(c.stats, c.rules), c.want) << c.stats;
}

// The other members keep their defaults, which makes this the expected result wherever the reader
// ignores or defaults the rest.
GuardianFlow hostOnly(std::string host) {
  GuardianFlow f;
  f.host = std::move(host);
  return f;
}

TEST(GuardianFlowRecord, ReadsTheCoresKeys) {
  auto full = hostOnly("a.test");
  full.ports = {443, 80};
  full.connections = 3;
  full.bytesUp = 10;
  full.bytesDown = 20;
  full.firstSecsAgo = 30;
  full.lastSecsAgo = 4;
  full.blocked = 1;
  full.unusual = true;
  full.portBytes = {{443, 25}, {80, 5}};
  full.udpConnections = 2;
  full.udpBytes = 5;
  full.udpPortBytes = {{53, 5}};
  full.cc = "DE";
  auto ports = hostOnly("a.test");
  ports.portBytes = {{443, 10}, {80, 2}};
  auto tenAsFloat = hostOnly("a.test");
  tenAsFloat.portBytes = {{443, 10}};
  auto openLong = hostOnly("a.test");
  openLong.openNow = 2;
  openLong.longLived = true;
  auto lowerCC = hostOnly("a.test");
  lowerCC.cc = "DE";
  // nlohmann keeps object members sorted by name and + sorts before 8, so +80 with its 2 comes
  // first although 80 is written first.
  auto onePort = hostOnly("a.test");
  onePort.portBytes = {{80, 2}};

  // The port maps are lenient, the other members are not. A name that is no number in range is
  // skipped: x, the empty name and 99999999999999999999; +80 reads as 80. A value that is not
  // whole, such as 1.5 or "ten", empties the entire map, 443 included, but the flow survives.
  // Elsewhere a wrong type refuses the flow.
  struct Case {
    const char* text;
    std::optional<GuardianFlow> want;
  } cases[] = {
      {R"({"host":"a.test","cc":"de","ports":[443,80],"connections":3,"bytes_up":10,"bytes_down":20,)"
       R"("first_secs_ago":30,"last_secs_ago":4,"blocked":1,"unusual":true,"origins":{"x":1},)"
       R"("port_bytes":{"443":25,"80":5},"udp_connections":2,"udp_bytes":5,"udp_port_bytes":{"53":5}})",
       full},
      {R"({"host":"a.test"})", hostOnly("a.test")},
      {R"({"host":"a.test","cc":"de"})", lowerCC},
      {R"({"host":"a.test","open_now":2,"long_lived":true})", openLong},
      {R"({"host":"a.test","port_bytes":{"443":10,"x":5,"":1,"+80":2}})", ports},
      {R"({"host":"a.test","port_bytes":{"443":10.0,"99999999999999999999":1}})", tenAsFloat},
      {R"({"host":"a.test","port_bytes":[1,2],"udp_port_bytes":"x"})", hostOnly("a.test")},
      {R"({"host":"a.test","port_bytes":{"80":1,"+80":2}})", onePort},  // two names of one port: the first
      {R"({"host":"a.test","port_bytes":{"443":10,"80":"ten"}})", hostOnly("a.test")},
      {R"({"host":"a.test","port_bytes":{"443":1.5}})", hostOnly("a.test")},
      {R"({"host":"a.test","ports":null,"connections":null,"cc":null,"unusual":null})", hostOnly("a.test")},
      {R"({"host":"a.test","ports":[443,"80"]})", std::nullopt},
      {R"({"host":"a.test","ports":443})", std::nullopt},
      {R"({"host":"a.test","bytes_up":"10"})", std::nullopt},
      {R"({"host":"a.test","bytes_down":1e20})", std::nullopt},
      {R"({"host":"a.test","unusual":1})", std::nullopt},
      {R"({"host":"a.test","long_lived":"true"})", std::nullopt},
      {R"({"host":"a.test","cc":49})", std::nullopt},
      {R"({"connections":1})", std::nullopt},
      {R"({"host":["a.test"]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flow(c.text), c.want) << c.text;
}

TEST(GuardianFlowRecord, DerivedValues) {
  struct Case {
    std::string host;
    bool address;
  } addresses[] = {{"192.0.2.1", true},   {"2001:db8::1", true},     {"::ffff:192.0.2.1", true},
                   {"example.com", false}, {"[2001:db8::1]", false}, {"192.0.2.1:443", false},
                   {"fe80::1%eth0", false}, {"", false},             {std::string("1.2.3.4\0x", 9), false}};
  for (const auto& c : addresses) EXPECT_EQ(hostOnly(c.host).isAddress(), c.address) << c.host;

  auto f = hostOnly("a.test");
  f.bytesUp = 10;
  f.bytesDown = 20;
  f.udpBytes = 5;
  // 10 + 20 + 5: UDP bytes are added to the two directions, not taken as part of them.
  EXPECT_EQ(f.totalBytes(), 35);
  EXPECT_EQ(f.id(), "a.test");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  f.bytesUp = kMax;
  EXPECT_EQ(f.totalBytes(), kMax);  // held at the limit instead of overflowing
  // The lower end is held as well: the smallest value plus -1 would overflow, so the sum stays
  // where it is.
  f.bytesUp = std::numeric_limits<std::int64_t>::min();
  f.bytesDown = -1;
  f.udpBytes = 0;
  EXPECT_EQ(f.totalBytes(), std::numeric_limits<std::int64_t>::min());
}

TEST(GuardianFlowsRecord, ReadsTheReportWhole) {
  auto one = GuardianFlows{5, {hostOnly("a.test")}};
  // Both members may be missing or null, so {} reads as the empty report. The flows are all or
  // nothing: one without a host refuses the report, where fromCore would drop a bad event and go
  // on.
  struct Case {
    const char* text;
    std::optional<GuardianFlows> want;
  } cases[] = {
      {R"({"since_secs":5,"flows":[{"host":"a.test"}]})", one},
      {R"({"since_secs":5.0,"flows":[{"host":"a.test"}],"extra":1})", one},
      {"{}", GuardianFlows::empty()},
      {R"({"since_secs":null,"flows":null})", GuardianFlows::empty()},
      {R"({"since_secs":0,"flows":[]})", GuardianFlows::empty()},
      {R"({"since_secs":5,"flows":[{"host":"a.test"},{"connections":2}]})", std::nullopt},
      {R"({"flows":{"host":"a.test"}})", std::nullopt},
      {R"({"since_secs":"5"})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardianFlows::fromJSONText(c.text), c.want) << c.text;
}

// The values sit at the edges: integer limits, negative counts, port -1 as a map key, a version
// that is present but empty, protection false rather than absent. A writer that left out false or
// empty values would fail the comparison.
TEST(GuardianRecords, WriterToReaderRoundTrips) {
  const auto e = ev("[2001:db8::1]", 8443, "profile", 9, "ads", 64, false);
  auto f = hostOnly("b.test");
  f.ports = {1, 65535};
  f.connections = -1;
  f.bytesUp = std::numeric_limits<std::int64_t>::max();
  f.bytesDown = std::numeric_limits<std::int64_t>::min();
  f.firstSecsAgo = 8;
  f.lastSecsAgo = 7;
  f.blocked = 2;
  f.unusual = true;
  f.portBytes = {{-1, 1}, {443, 2}};
  f.udpConnections = 3;
  f.udpBytes = 4;
  f.udpPortBytes = {{53, 4}};
  f.openNow = 1;
  f.longLived = true;
  f.cc = "NL";
  GuardianSnapshot s(true, true, 12, {{"ads", 12}}, {e, ev("c.test", 0, "", 0, std::nullopt, 0, true)}, {"a"}, {"b", "c"});
  s.capsAcknowledged = true;
  s.protectionEnabled = false;
  s.protectionListVersion = "";
  s.protectionFeedDate = "2024-01-02";
  const GuardianFlows flows{86400, {f, hostOnly("c.test")}};

  // The record goes through text and not just the tree, so number formatting and escaping are
  // covered too.
  EXPECT_EQ(GuardianEvent::fromJSON(json::parse(e.toJSON().dump())), e);
  EXPECT_EQ(GuardianFlow::fromJSON(json::parse(f.toJSON().dump())), f);
  EXPECT_EQ(GuardianFlows::fromJSONText(flows.toJSON().dump()), flows);
  EXPECT_EQ(GuardianFlows::fromJSONText(GuardianFlows::empty().toJSON().dump()), GuardianFlows::empty());
  EXPECT_EQ(GuardianSnapshot::fromJSONText(s.toJSON().dump()), s);
  EXPECT_EQ(GuardianSnapshot::fromJSONText(GuardianSnapshot::empty().toJSON().dump()), GuardianSnapshot::empty());
  EXPECT_EQ(std::hash<GuardianSnapshot>{}(*GuardianSnapshot::fromJSONText(s.toJSON().dump())), std::hash<GuardianSnapshot>{}(s));

  // Key style: camel case for the snapshot, the core's snake case for its events and for flows;
  // absent optionals are left out.
  const json sj = s.toJSON();
  EXPECT_TRUE(sj.contains("sessionTotal") && sj.contains("byCategory") && sj.contains("capsAcknowledged"));
  EXPECT_TRUE(sj["recent"][0].contains("secs_ago"));
  EXPECT_FALSE(sj["recent"][1].contains("reason"));
  // Port numbers become member names, since JSON names are text; the reader turns them back into
  // integers.
  EXPECT_EQ(f.toJSON()["port_bytes"], json::parse(R"({"-1":1,"443":2})"));
  EXPECT_TRUE(f.toJSON().contains("first_secs_ago"));
  EXPECT_FALSE(hostOnly("x").toJSON().contains("cc"));
  EXPECT_FALSE(GuardianSnapshot::empty().toJSON().contains("protectionEnabled"));
}

// The snapshot's direct text against nlohmann's dump of its tree, which the app's readers and the
// tests' byte comparisons were written against: escapes, name order of members and categories,
// optionals present and absent, integer limits, empty lists.
TEST(GuardianSnapshotRecord, DirectTextIsTheTreesDump) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // The categories are given out of order; the dump has them by bytes: the empty name, Ads, zeta,
  // then the one that starts with 0xC3. Control characters below 0x20 and quotes are escaped,
  // while 0x7F, U+2028 and the emoji pass through as they are, and the slash is not escaped.
  GuardianSnapshot full(true, false, hi, {{"zeta", 1}, {"Ads", lo}, {"", 0}, {"\xc3\xa9t\xc3\xa9", -3}},
                        {ev("a\"b\\c\x01\x1f\x7f.test", 443, "ads", 0, "list:1", 5, true),
                         ev("\xe2\x80\xa8\xf0\x9f\x98\x80.test", lo, "", hi, std::nullopt, -1, false),
                         ev("tab\there\nnl\r\b\f", 0, "user", -7, "", 0, true)},
                        {"ok.test", "\xe4\xb8\xad.test"}, {"no.test", "", "/"});
  full.capsAcknowledged = false;
  full.protectionEnabled = true;
  full.protectionListVersion = "{\"v\":2}";
  full.protectionFeedDate = "2026-12-16";
  // Two optional members are present and two missing, which would show a comma put in wrongly
  // around the gaps.
  GuardianSnapshot partial = full;
  partial.capsAcknowledged = true;
  partial.protectionEnabled.reset();
  partial.protectionFeedDate.reset();
  GuardianSnapshot bare = GuardianSnapshot::empty();
  bare.sessionTotal = -1;
  for (const GuardianSnapshot* s : std::initializer_list<const GuardianSnapshot*>{&full, &partial, &bare, &GuardianSnapshot::empty()}) {
    const auto text = s->toJSONText();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, s->toJSON().dump());
  }
  // A text that is not UTF-8: the tree's dump throws, the direct text gives none.
  GuardianSnapshot badHost = full;
  // The three bad texts sit in different places, an event's host, a category name and an optional
  // member, so a check of just one of them would let the other two through.
  badHost.recent[1].host = "\xff.test";
  GuardianSnapshot badCategory = full;
  badCategory.byCategory.emplace("\xc3", 1);
  GuardianSnapshot badVersion = full;
  badVersion.protectionListVersion = "\xed\xa0\x80";  // an encoded surrogate
  for (const GuardianSnapshot* s : std::initializer_list<const GuardianSnapshot*>{&badHost, &badCategory, &badVersion}) {
    EXPECT_THROW((void)s->toJSON().dump(), json::type_error);
    EXPECT_EQ(s->toJSONText(), std::nullopt);
  }
}

}  // namespace
