// The endpoint plan: stable spreading, ranking by source, family and region, arrangement of region
// addresses and removal of duplicates.
#include "sarnsocket/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <tuple>

namespace {

using namespace ss::config;
using nlohmann::json;

// These 64 hex digits stand in every document because build_endpoints parses the key even where a
// test cares about endpoints alone; NothingUsable shows the error a non-hex key gives.
const std::string kPlanKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kDefaultHost = "front.default.test";

class Plan : public ::testing::Test {
 protected:
  // The default upgrade host outlives a test, and PicksFollowTheMixedHash leaves it at "d.test".
  // Setting it before each Plan test keeps the sni expectations independent of test order.
  void SetUp() override { set_default_upgrade_host(kDefaultHost); }
};

// Takes the sarnsocket section by value so that it can add the key, then nests it under
// "transport". Top-level settings such as "regions" or "ipv6_first" are added to the result by the
// caller.
json doc_with(json sarnsocket) {
  sarnsocket["pubkey"] = kPlanKey;
  return json{{"transport", {{"sarnsocket", std::move(sarnsocket)}}}};
}

// A failed build is recorded with its error text and gives an empty list, so the test runs on.
// Callers that index the result should therefore check its size first. The default time zone
// matters only when the document has "freedom_regions".
std::vector<Endpoint> plan_of(const json& doc, std::optional<std::string> region = std::nullopt,
                              std::string cid = "abc", std::string tz = "Europe/Berlin") {
  auto r = build_endpoints(doc.dump(), region, cid, tz);
  EXPECT_TRUE(r.ok()) << r.error;
  return r.ok() ? r.plan->endpoints : std::vector<Endpoint>{};
}

// A reference FNV-1a written byte by byte from its definition, against the examples.
TEST(Spreading, HashAndMixMatchExamples) {
  // The hash of no bytes is the FNV-1a offset basis. Its remainder 2 by 3 is what
  // RegionRotationWithEmptyClientId relies on, and the remainders of "abc" by 4 and 3 below
  // explain the region order in the worked examples.
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(fnv1a64("") % 3, 2u);
  EXPECT_EQ(fnv1a64("abc"), 16654208175385433931ULL);
  EXPECT_EQ(fnv1a64("abc") % 4, 3u);
  EXPECT_EQ(fnv1a64("abc") % 3, 0u);
  // The path pick hashes "path|client|host" and the host pick hashes "client|host", so the two
  // choices for one endpoint come from different keys. Changing either key format moves existing
  // clients to other paths or hosts.
  EXPECT_EQ(fnv1a64("path|abc|10.0.0.1"), 0x0f9948f65617f69aULL);
  EXPECT_EQ(mix64(0x0f9948f65617f69aULL), 0x6cbb72a5a5801cfdULL);
  EXPECT_EQ(fnv1a64("abc|10.0.0.1"), 0x539981bff95ec43dULL);
  EXPECT_EQ(mix64(0x539981bff95ec43dULL), 0x2513015f0642219dULL);
  EXPECT_EQ(mix64(0), 0u);
}

TEST(Spreading, PicksFollowTheMixedHash) {
  // The index is the mixed hash modulo the list size: 0x6cbb72a5a5801cfd % 3 is 2, hence "/three".
  // For the host, 0x2513015f0642219d is odd, so index 1 of two gives "h2".
  EXPECT_EQ(pick_upgrade_path({"/one", "/two", "/three"}, "abc", "10.0.0.1"), "/three");
  EXPECT_EQ(pick_upgrade_host({"h1", "h2"}, "abc", "10.0.0.1"), "h2");
  // Unusable paths are dropped before the modulus is taken, leaving three and the same index 2.
  // Over the unfiltered five the index would be 3, the unusable "/x?y".
  EXPECT_EQ(pick_upgrade_path({"/one", "bad", "/two", "/x?y", "/three"}, "abc", "10.0.0.1"), "/three");
  EXPECT_EQ(pick_upgrade_path({}, "abc", "10.0.0.1"), "/noise");
  // With no usable path left, the fallback is the same as for an empty list. The last path holds a
  // UTF-8 em space; its literal is split so that the following "b" is not read as part of the hex
  // escape.
  EXPECT_EQ(pick_upgrade_path({"?", "/a?", "/b#", "", "x", "/a b", "/a\xE2\x80\x83" "b"}, "abc", "h"), "/noise");
  set_default_upgrade_host("d.test");
  EXPECT_EQ(pick_upgrade_host({}, "abc", "10.0.0.1"), "d.test");
  // Spreads clients over the list: every position is reached by some client.
  std::set<std::string> seen;
  // The host stays fixed while the client id varies, so the spread seen here comes from the client
  // id alone.
  for (int i = 0; i < 64; ++i) seen.insert(pick_upgrade_host({"a", "b", "c"}, std::to_string(i), "h"));
  EXPECT_EQ(seen.size(), 3u);
}

// A path must start with a slash and hold no query, fragment or whitespace. Whitespace includes
// the Unicode kinds, here U+00A0 and U+3000, while other non-ASCII text such as U+00E9 is
// accepted.
TEST(Spreading, UsablePath) {
  struct Case {
    std::string path;
    bool usable;
  } cases[] = {{"/", true},      {"/a/b", true},        {"", false},   {"a", false},
               {"/a?b", false},  {"/a#", false},        {"/a b", false}, {"/a\tb", false},
               {"/\xC2\xA0", false}, {"/\xE3\x80\x80", false}, {"/\xC3\xA9", true}};
  for (const auto& c : cases) EXPECT_EQ(usable_upgrade_path(c.path), c.usable) << c.path;
}

// An address literal gives its own family. For a name, the first label's ending decides,
// case-sensitively and with its hyphen: "relay-v6.example" is IPv6, but "relay.x-v6" is unknown
// because its first label is "relay". Brackets or an incomplete IPv4 address give no hint.
TEST(Spreading, FamilyHint) {
  struct Case {
    const char* host;
    Family want;
  } cases[] = {{"192.0.2.1", Family::IPv4},  {"2001:db8::1", Family::IPv6}, {"::1", Family::IPv6},
               {"relay-v6", Family::IPv6},   {"relay-v6.example", Family::IPv6},
               {"relay-v4.example", Family::IPv4}, {"-v6", Family::IPv6}, {"v6", Family::Unknown},
               {"relay-V6", Family::Unknown}, {"relay.x-v6", Family::Unknown}, {"[::1]", Family::Unknown},
               {"1.2.3", Family::Unknown},   {"relay", Family::Unknown}};
  for (const auto& c : cases) EXPECT_EQ(host_family_hint(c.host), c.want) << c.host;
}

TEST(EndpointLabel, NoBracketsAroundV6) {
  Endpoint e;
  e.host = "2001:db8::1";
  e.port = 443;
  EXPECT_EQ(e.label(), "2001:db8::1:443");
  e.host = "relay";
  e.port = 0;
  EXPECT_EQ(e.label(), "relay:0");
}

// Mixes the cases the plan must tell apart. "/b?x" is unusable, so picks fall on "/a" or "/c";
// "backup" is a name and is dropped, since backups must be address literals; "node-de" is a name
// within a region's address list.
json worked_example() {
  json ss = {
      {"upgrade_paths", {"/a", "/b?x", "/c"}},
      {"entries",
       {{{"host", "192.0.2.10"}}, {{"host", "2001:db8::10"}}, {{"host", "relay-v6"}},
        {{"host", "relay"}, {"port", 8080}}}},
      {"cloudfront_domains", {"cdn-one"}},
      {"backup_entries", {{{"host", "198.51.100.7"}}, {{"host", "backup"}}}},
  };
  json doc = doc_with(ss);
  doc["regions"] = {{"DE", {{"ips", {"192.0.2.21", "192.0.2.22", "2001:db8::21", "node-de"}}}},
                    {"US", {{"ips", {"192.0.2.31"}}}}};
  return doc;
}

using Row = std::tuple<std::string, int, int, bool, std::string>;  // host, port, priority, fallback, path

// Keeps the fields that the worked examples compare as a table; sni, weight and the dedicated flag
// are left out and need their own checks.
std::vector<Row> rows(const std::vector<Endpoint>& eps) {
  std::vector<Row> out;
  for (const auto& e : eps) out.emplace_back(e.host, e.port, static_cast<int>(e.priority), e.fallback, e.path);
  return out;
}

TEST_F(Plan, WorkedExampleNoRegion) {
  const auto eps = plan_of(worked_example());
  const std::vector<Row> want = {
      {"192.0.2.10", 80, 30, false, "/c"},   {"2001:db8::10", 80, 20, false, "/a"},
      {"192.0.2.31", 80, 32, false, "/a"},   {"192.0.2.21", 80, 32, false, "/c"},
      {"192.0.2.22", 80, 32, false, "/a"},   {"2001:db8::21", 80, 22, false, "/c"},
      {"cdn-one", 80, 40, true, "/a"},       {"198.51.100.7", 80, 40, true, "/c"},
      {"relay-v6", 80, 50, true, "/a"},      {"relay", 8080, 50, true, "/c"},
      {"node-de", 80, 50, true, "/a"},
  };
  EXPECT_EQ(rows(eps), want);
  for (const auto& e : eps) {
    EXPECT_FALSE(e.dedicated) << e.host;
    EXPECT_EQ(e.weight, 1u);
    // No upgrade hosts are configured, so endpoints take the default host as sni, except the CDN
    // domain, which must present its own name.
    EXPECT_EQ(e.sni, e.host == "cdn-one" ? "cdn-one" : kDefaultHost) << e.host;
  }
}

TEST_F(Plan, WorkedExampleRegionSelected) {
  // The region matches its key in either case. Its addresses drop by 3, from 32 to 29 and from 22
  // to 19, and "node-de" leaves the fallback pool for 21 - 3 = 18. Three addresses and hash
  // remainder 0 mean no rotation here.
  for (const std::string region : {"DE", "de"}) {
    const auto eps = plan_of(worked_example(), region);
    const std::vector<Row> want = {
        {"192.0.2.10", 80, 30, false, "/c"},   {"2001:db8::10", 80, 20, false, "/a"},
        {"192.0.2.21", 80, 29, false, "/c"},   {"192.0.2.22", 80, 29, false, "/a"},
        {"2001:db8::21", 80, 19, false, "/c"}, {"node-de", 80, 18, false, "/a"},
        {"cdn-one", 80, 40, true, "/a"},       {"198.51.100.7", 80, 40, true, "/c"},
        {"relay-v6", 80, 50, true, "/a"},      {"relay", 8080, 50, true, "/c"},
    };
    EXPECT_EQ(rows(eps), want) << region;
    for (const auto& e : eps) EXPECT_FALSE(e.dedicated);
  }
}

TEST_F(Plan, WorkedExampleFreedomRegionVariant) {
  json doc = worked_example();
  // The default time zone places the device in DE without selecting that region, so the US address
  // stays. IPv4-first swaps 20 with 30 and moves "relay-v6" to 60; CDN-first lifts both the CDN
  // and the backup from 40 to 15 and clears their fallback flag.
  doc["freedom_regions"] = {{"DE", {"Europe/Berlin"}}};
  doc["ipv4_first_regions"] = {"DE"};
  doc["cdn_first_regions"] = {"de"};
  const auto eps = plan_of(doc);
  const std::vector<Row> want = {
      {"192.0.2.10", 80, 20, false, "/c"},   {"2001:db8::10", 80, 30, false, "/a"},
      {"192.0.2.31", 80, 22, false, "/a"},   {"192.0.2.21", 80, 22, false, "/c"},
      {"192.0.2.22", 80, 22, false, "/a"},   {"2001:db8::21", 80, 32, false, "/c"},
      {"cdn-one", 80, 15, false, "/a"},      {"198.51.100.7", 80, 15, false, "/c"},
      {"relay", 8080, 50, true, "/c"},       {"node-de", 80, 50, true, "/a"},
      {"relay-v6", 80, 60, true, "/a"},
  };
  EXPECT_EQ(rows(eps), want);
}

TEST_F(Plan, CdnOnlyDocument) {
  // The number among the domains is skipped rather than failing the document, which leaves two
  // endpoints.
  json doc = doc_with({{"cloudfront_domains", {"c1.test", "c2.test", 7}}});
  doc["freedom_regions"] = {{"RU", {"Europe/Moscow"}}};
  doc["cdn_first_regions"] = {"RU"};
  for (const auto& [tz, prio, fallback] : {std::tuple{"", 40, true}, {"Europe/Berlin", 40, true},
                                          {"europe/moscow", 15, false}}) {
    const auto eps = plan_of(doc, std::nullopt, "abc", tz);
    ASSERT_EQ(eps.size(), 2u);
    for (const auto& e : eps) {
      EXPECT_EQ(e.port, 80);
      EXPECT_EQ(e.sni, e.host);
      EXPECT_EQ(e.priority, static_cast<std::uint32_t>(prio)) << tz;
      EXPECT_EQ(e.fallback, fallback) << tz;
    }
  }
}

TEST_F(Plan, TimeZonePlacesDevice) {
  json doc = doc_with({{"entries", {{{"host", "192.0.2.1"}}, {{"host", "2001:db8::1"}}}}});
  // The trailing slash makes "Europe/" a prefix that covers "Europe/Berlin". The "XX" value is not
  // a list and must be ignored without spoiling the rest.
  doc["freedom_regions"] = {{"EU", {"Europe/"}}, {"XX", 5}};
  auto prios = [&](const json& d, const std::string& tz) {
    auto eps = plan_of(d, std::nullopt, "abc", tz);
    // at() throws if the plan came back empty, where plain indexing would be undefined.
    return std::pair{eps.at(0).priority, eps.at(1).priority};
  };
  // Without the region among the IPv4-first ones: IPv6 preferred.
  EXPECT_EQ(prios(doc, "Europe/Berlin"), (std::pair{30u, 20u}));
  doc["ipv4_first_regions"] = {"eu"};
  EXPECT_EQ(prios(doc, "Europe/Berlin"), (std::pair{20u, 30u}));
  EXPECT_EQ(prios(doc, "EUROPE/BERLIN"), (std::pair{20u, 30u}));
  EXPECT_EQ(prios(doc, "America/New_York"), (std::pair{30u, 20u}));
  // An empty time zone places the device nowhere: ipv6_first alone decides.
  EXPECT_EQ(prios(doc, ""), (std::pair{30u, 20u}));
  doc["ipv6_first"] = false;
  EXPECT_EQ(prios(doc, ""), (std::pair{20u, 30u}));
  // A string is not a boolean, so the setting counts as absent and the default, IPv6 first,
  // returns.
  doc["ipv6_first"] = "false";
  EXPECT_EQ(prios(doc, ""), (std::pair{30u, 20u}));
  // Exact match ignoring case, but no prefix match the other way round.
  doc["freedom_regions"] = {{"EU", {"europe/berlin"}}};
  EXPECT_EQ(prios(doc, "Europe/Berlin"), (std::pair{20u, 30u}));
  EXPECT_EQ(prios(doc, "Europe"), (std::pair{30u, 20u}));
}

TEST_F(Plan, HostNameRanks) {
  // A name ranks 50 unless its hint names the less preferred family, which costs 10 more. Equal
  // ranks keep document order, so turning ipv6_first off moves the "-v6" name from first to last.
  json doc = doc_with({{"entries", {{{"host", "fast-v6.relay.test"}}, {{"host", "plain.relay.test"}},
                                    {{"host", "old-v4"}}}}});
  auto eps = plan_of(doc);
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].host, "fast-v6.relay.test");
  EXPECT_EQ(eps[0].priority, 50u);
  EXPECT_EQ(eps[1].priority, 50u);
  EXPECT_EQ(eps[2].host, "old-v4");
  EXPECT_EQ(eps[2].priority, 60u);
  doc["ipv6_first"] = false;
  eps = plan_of(doc);
  EXPECT_EQ(eps[0].host, "plain.relay.test");
  EXPECT_EQ(eps[1].host, "old-v4");
  EXPECT_EQ(eps[1].priority, 50u);
  EXPECT_EQ(eps[2].host, "fast-v6.relay.test");
  EXPECT_EQ(eps[2].priority, 60u);
}

TEST_F(Plan, DuplicatesKeepLowestPriority) {
  json doc = doc_with({{"entries", {{{"host", "192.0.2.5"}}}}});
  doc["ipv6_first"] = false;
  doc["regions"] = {{"DE", {{"ips", {"192.0.2.5", "192.0.2.6"}}}}};
  // No region: the entry (20) beats the region copy (22).
  auto eps = plan_of(doc);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].host, "192.0.2.5");
  EXPECT_EQ(eps[0].priority, 20u);
  EXPECT_EQ(eps[1].host, "192.0.2.6");
  // Region selected: the region copy has 19 and stays in its place; the entry goes.
  eps = plan_of(doc, "DE");
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].priority, 19u);
  EXPECT_EQ(eps[1].priority, 19u);
  // Equal priority: the first wins; another port is no duplicate.
  doc = doc_with({{"entries", {{{"host", "192.0.2.5"}, {"weight", 3}}, {{"host", "192.0.2.5"}, {"weight", 4}},
                                {{"host", "192.0.2.5"}, {"port", 81}}}}});
  eps = plan_of(doc);
  ASSERT_EQ(eps.size(), 2u);
  // The first copy survives whole: its weight is neither replaced by 4 nor added up to 7.
  EXPECT_EQ(eps[0].weight, 3u);
  EXPECT_EQ(eps[1].port, 81);
}

TEST_F(Plan, RegionRotationWithEmptyClientId) {
  json doc = doc_with(json::object());
  doc["regions"] = {{"DE", {{"ips", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}}}}};
  // The empty client id hashes to remainder 2 by 3, so the rotation starts at the third address
  // and wraps round.
  const auto eps = plan_of(doc, std::nullopt, "");
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].host, "192.0.2.3");
  EXPECT_EQ(eps[1].host, "192.0.2.1");
  EXPECT_EQ(eps[2].host, "192.0.2.2");
}

TEST_F(Plan, RegionHostNamesRenumbered) {
  json doc = doc_with(json::object());
  std::vector<std::string> ips;
  for (int i = 0; i < 13; ++i) ips.push_back("n" + std::to_string(i) + ".test");
  doc["regions"] = {{"DE", {{"ips", ips}}}};
  const auto eps = plan_of(doc, "DE", "");
  ASSERT_EQ(eps.size(), 13u);
  // The rotation is undone by the stable sort on their 50 + 2k ranks; then numbered up to 21, never
  // below 11, minus 3.
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(eps[i].host, ips[i]);
    // Counts back from the last name. The last has 21 - 3 = 18, the fourth 12 - 3 = 9, and the
    // first three share the floor, 11 - 3 = 8.
    const std::size_t down = 12 - i;
    EXPECT_EQ(eps[i].priority, (down >= 10 ? 11u : 21u - down) - 3) << i;
    EXPECT_FALSE(eps[i].fallback);
  }
  // Without a region they join the pool at 50 + 2k with their fallback flag.
  const auto pooled = plan_of(doc, std::nullopt, "");
  ASSERT_EQ(pooled.size(), 13u);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(pooled[i].host, ips[i]);
    EXPECT_EQ(pooled[i].priority, 50u + 2 * i);
    EXPECT_TRUE(pooled[i].fallback);
  }
}

TEST_F(Plan, UnknownRegionGivesNoRegionPart) {
  json doc = worked_example();
  // An unknown region is not treated like no region: the DE and US addresses and "node-de" all
  // vanish, while entries, CDN domains and backups remain.
  const auto eps = plan_of(doc, "FR");
  std::vector<std::string> hosts;
  for (const auto& e : eps) hosts.push_back(e.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"192.0.2.10", "2001:db8::10", "cdn-one", "198.51.100.7",
                                             "relay-v6", "relay"}));
}

TEST_F(Plan, UpgradeListsDefaults) {
  // An endpoint's own sni wins over the upgrade hosts, but an empty one counts as not set.
  json doc = doc_with({{"entries", {{{"host", "192.0.2.1"}, {"sni", "own.test"}}, {{"host", "192.0.2.2"}, {"sni", ""}}}},
                       {"upgrade_paths", {"?", "/x?", "#"}},
                       {"upgrade_hosts", json::array()}});
  auto eps = plan_of(doc);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].sni, "own.test");
  EXPECT_EQ(eps[1].sni, kDefaultHost);
  for (const auto& e : eps) EXPECT_EQ(e.path, "/noise");
  doc["transport"]["sarnsocket"]["upgrade_hosts"] = {"u1.test", 3, "u2.test"};
  eps = plan_of(doc);
  EXPECT_EQ(eps[0].sni, "own.test");
  // The non-string item is removed before the pick, so the expected host comes from the two-name
  // list, keyed by the endpoint's own address.
  EXPECT_EQ(eps[1].sni, pick_upgrade_host({"u1.test", "u2.test"}, "abc", "192.0.2.2"));
}

TEST_F(Plan, BackupEntries) {
  // The name and the bare string are dropped, as a backup must be an object with an address
  // literal. Its "protocol" is ignored here, whereas the "ws" value in NothingUsable excludes an
  // ordinary entry.
  json doc = doc_with({{"backup_entries",
                        {{{"host", "backup.test"}}, {{"host", "198.51.100.1"}, {"sni", "b.test"}, {"port", 8443},
                                                     {"weight", 9}, {"priority", 1}, {"protocol", "ws"}},
                         {{"host", "2001:db8::7"}}, "198.51.100.2"}}});
  const auto eps = plan_of(doc);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].host, "198.51.100.1");
  EXPECT_EQ(eps[0].sni, "b.test");
  EXPECT_EQ(eps[0].port, 8443);
  EXPECT_EQ(eps[0].weight, 9u);
  EXPECT_EQ(eps[0].priority, 40u);  // backups carry no priority of their own
  EXPECT_TRUE(eps[0].fallback);
  EXPECT_EQ(eps[1].host, "2001:db8::7");
}

TEST_F(Plan, RegionBoundEndpoints) {
  json doc = doc_with({{"premium_entries",
                        {{{"host", "192.0.2.50"}, {"region", "de"}},
                         {{"host", "2001:db8::50"}, {"region", "DE"}},
                         {{"host", "192.0.2.51"}, {"priority", 3}, {"region", "DE"}},
                         {{"host", "192.0.2.52"}, {"priority", 3}},
                         {{"host", "192.0.2.53"}, {"region", "US"}}}},
                       {"entries", {{{"host", "192.0.2.1"}}}}});
  doc["premium_regions"] = {{"us", {{"ips", {"192.0.2.60", "x.test", "2001:db8::60"}}}},
                            {"DE", {{"ips", {"192.0.2.70", "192.0.2.71"}}}}};
  // Region DE selected.
  auto eps = plan_of(doc, "DE");
  const std::vector<std::tuple<std::string, int, bool, bool>> want_de = {
      {"192.0.2.50", 20, false, true}, {"2001:db8::50", 10, false, true}, {"192.0.2.51", 3, false, true},
      {"192.0.2.52", 39, true, false}, {"192.0.2.53", 39, true, false},
      {"192.0.2.70", 20, false, true}, {"192.0.2.71", 22, false, true},  // "DE" sorts before "us"
      {"192.0.2.60", 39, true, false}, {"x.test", 39, true, false},      {"2001:db8::60", 39, true, false},
      {"192.0.2.1", 30, false, false}};
  std::vector<std::tuple<std::string, int, bool, bool>> got;
  for (const auto& e : eps) got.emplace_back(e.host, e.priority, e.fallback, e.dedicated);
  EXPECT_EQ(got, want_de);
  // No region: everything region-bound belongs.
  eps = plan_of(doc);
  got.clear();
  for (const auto& e : eps) got.emplace_back(e.host, e.priority, e.fallback, e.dedicated);
  const std::vector<std::tuple<std::string, int, bool, bool>> want_none = {
      {"192.0.2.50", 20, false, true}, {"2001:db8::50", 10, false, true}, {"192.0.2.51", 3, false, true},
      {"192.0.2.52", 3, false, true},  {"192.0.2.53", 20, false, true},
      {"192.0.2.70", 20, false, true}, {"192.0.2.71", 22, false, true},
      {"192.0.2.60", 20, false, true}, {"x.test", 12, false, true},      {"2001:db8::60", 14, false, true},
      {"192.0.2.1", 30, false, false}};
  EXPECT_EQ(got, want_none);
}

TEST_F(Plan, NothingUsable) {
  // Each source is present but yields nothing: a non-string host, a "ws" entry, a bare string, a
  // backup name, and plain strings where lists belong. Bad items are skipped one by one, and the
  // error arises once no endpoint is left.
  json doc = doc_with({{"entries", {{{"host", 5}}, {{"protocol", "ws"}, {"host", "a.test"}}, "x"}},
                       {"backup_entries", {{{"host", "name.test"}}}},
                       {"cloudfront_domains", "not-an-array"}});
  doc["regions"] = {{"DE", {{"ips", "192.0.2.1"}}}};
  auto r = build_endpoints(doc.dump(), std::nullopt, "abc", "");
  EXPECT_EQ(r.error, "config yielded no http endpoints");
  // The document still has no endpoints, so this also pins that the key error takes precedence.
  doc["transport"]["sarnsocket"]["pubkey"] = "xy";
  r = build_endpoints(doc.dump(), std::nullopt, "abc", "");
  EXPECT_EQ(r.error, "pubkey not hex: Invalid character 'x' at position 0");
}

TEST_F(Plan, SameInputsSamePlan) {
  const auto a = plan_of(worked_example(), "DE", "client-7");
  const auto b = plan_of(worked_example(), "DE", "client-7");
  // Compares whole endpoints, so any randomness or clock dependence in ordering, paths or hosts
  // would show up here.
  EXPECT_EQ(a, b);
}

}  // namespace
