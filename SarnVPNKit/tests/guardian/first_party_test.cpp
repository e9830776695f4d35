// The first-party set: what add takes and how, exclusion of upgrade hosts, matching, the never-block
// entries and the configuration they are added to, the summary, both sanitize forms and build.
#include <SarnVPNKit/guardian/first_party.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

namespace {

using namespace sarn::kit;
using Source = FirstPartySet::Source;
using Strings = std::vector<std::string>;
using nlohmann::json;

// The byte count tells the family: four bytes are IPv4, otherwise inet_ntop reads sixteen as IPv6.
// The buffer has the IPv6 size, which is enough for both.
std::string netText(const FirstPartySet::Net& n) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(n.bytes.size() == 4 ? AF_INET : AF_INET6, n.bytes.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(n.len);
}

// What one offered entry became: "exact:<name>", "domain:<name>", "net:<address>/<len>" or "refused".
std::string outcome(std::string_view raw, bool parent = false) {
  // A fresh set for each entry means that whatever it holds afterwards came from this one offer.
  FirstPartySet set;
  if (!set.add(raw, parent, Source::api)) {
    // A refused entry must leave no trace, not even a source with a count of zero.
    EXPECT_TRUE(set.isEmpty() && set.counts().empty()) << raw;
    return "refused";
  }
  EXPECT_EQ(set.counts(), (std::map<std::string, std::int64_t>{{"api", 1}})) << raw;
  // After a single accepted add just one of the three containers is filled, so the order of these
  // checks does not affect the result.
  if (!set.exactHosts().empty()) return "exact:" + *set.exactHosts().begin();
  if (!set.domains().empty()) return "domain:" + *set.domains().begin();
  return "net:" + netText(*set.nets().begin());
}

// A name is cut out of its URL, loses user, port, path, leading "*." parts and trailing dot, and
// is lowercased, Ä included. The parent flag then chooses between a domain and an exact host, and
// has no effect on an address. Outer white space is trimmed, but white space inside a name refuses
// it, as does a name with no dot such as "localhost".
TEST(FirstPartyAdd, WhatEachEntryBecomes) {
  struct Case {
    std::string raw;
    bool parent;
    std::string want;
  } cases[] = {
      // Names: the host of a URL, canonical.
      {"https://User:Pw@Api.Example.COM:8443/v1/x?q=1#frag", false, "exact:api.example.com"},
      {"*.*.Foo.Example.com.", true, "domain:foo.example.com"},
      {"user@host.example.com", false, "exact:host.example.com"},
      {"HOST.example.com:80", false, "exact:host.example.com"},
      {"a.example.com?x=1", false, "exact:a.example.com"},
      {"\xC2\xA0www.example.com\n", false, "exact:www.example.com"},
      {"\xC3\x84PFEL.example", false, "exact:\xC3\xA4pfel.example"},
      {"localhost", false, "refused"},
      {"my host.example.com", false, "refused"},
      {"www.exa\xC2\xA0mple.com", false, "refused"},
      {"", false, "refused"},
      {" \t\n", false, "refused"},
      {"http://", false, "refused"},
      {"...", true, "refused"},
      {"[2001:db8::1", false, "refused"},
      {"fe80::1%eth0", false, "refused"},
      {"example.com/path", false, "refused"},  // a path without a scheme reads as a block
      // Single addresses: public ones only.
      {"203.0.113.7", false, "net:203.0.113.7/32"},
      {"100.128.0.1", false, "net:100.128.0.1/32"},
      {"172.32.0.1", false, "net:172.32.0.1/32"},
      {"198.20.0.1", false, "net:198.20.0.1/32"},
      {"https://203.0.113.7:8443/x", true, "net:203.0.113.7/32"},
      {"[2001:db8::5]:443", false, "net:2001:db8::5/128"},
      {"2001:db8::5", false, "net:2001:db8::5/128"},
      {"::ffff:8.8.8.8", false, "net:8.8.8.8/32"},
      {"fec0::1", false, "net:fec0::1/128"},
      {"::2", false, "net:::2/128"},
      {"10.1.2.3", false, "refused"},
      {"100.64.0.1", false, "refused"},
      {"100.127.255.255", false, "refused"},
      {"169.254.1.1", false, "refused"},
      {"172.16.5.5", false, "refused"},
      {"172.31.0.1", false, "refused"},
      {"192.168.1.1", false, "refused"},
      {"198.18.0.1", false, "refused"},
      {"198.19.255.1", false, "refused"},
      {"224.0.0.1", false, "refused"},
      {"255.255.255.255", false, "refused"},
      {"127.0.0.1", false, "refused"},
      {"0.1.2.3", false, "refused"},
      {"::ffff:10.0.0.1", false, "refused"},
      {"fe80::1", false, "refused"},
      {"febf::1", false, "refused"},
      {"fd00::1", false, "refused"},
      {"fc00::1", false, "refused"},
      {"::1", false, "refused"},
      {"::", false, "refused"},
      {"ff02::1", false, "refused"},
      // Blocks: masked, neither the public rule nor exclusions apply.
      {"203.0.113.77/24", false, "net:203.0.113.0/24"},
      {"10.0.0.0/8", false, "net:10.0.0.0/8"},
      {" 203.0.113.7/+24", false, "net:203.0.113.0/24"},
      {"203.0.113.7/0", false, "net:0.0.0.0/0"},
      {"2001:db8:ffff::1/33", false, "net:2001:db8:8000::/33"},
      {"::ffff:10.1.2.3/16", false, "net:10.1.0.0/16"},
      {"203.0.113.7/33", false, "refused"},
      {"203.0.113.7/-1", false, "refused"},
      {"203.0.113.7/x", false, "refused"},
      {"203.0.113.7/", false, "refused"},
      {"203.0.113.7/24/1", false, "refused"},
      {"[2001:db8::1]/64", false, "refused"},
      {"203.0.113.7 /24", false, "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.raw, c.parent), c.want) << c.raw;
}

TEST(FirstPartyAdd, CountsOnlyNewEntriesPerSource) {
  FirstPartySet set;
  // This URL reduces to api.example.com, the same entry as the plain name offered further down.
  const std::string url = "https://u@Api.Example.com:8443/p?q#f";
  EXPECT_TRUE(set.add(url, false, Source::brand));
  EXPECT_EQ(set.counts(), (std::map<std::string, std::int64_t>{{"brand", 1}}));
  EXPECT_FALSE(set.add(url, false, Source::brand));
  // The entry stays with the source that brought it first. The repeated offer returns false and
  // does not create an "api" count.
  EXPECT_FALSE(set.add("api.example.com", false, Source::api));
  EXPECT_EQ(set.counts(), (std::map<std::string, std::int64_t>{{"brand", 1}}));
  // The same name as a domain is a second entry.
  EXPECT_TRUE(set.add("api.example.com", true, Source::api));
  // hostCount() adds exact hosts and domains, so the same name held in both ways counts twice.
  EXPECT_EQ(set.hostCount(), 2);
  EXPECT_EQ(set.counts(), (std::map<std::string, std::int64_t>{{"brand", 1}, {"api", 1}}));
}

TEST(FirstPartyAdd, UpgradeHostsAndTheirParentsNeverBecomeNames) {
  FirstPartySet set;
  // The excluded value is reduced to its host like an added one, so the cases can be written as
  // plain lowercase names.
  set.exclude("https://Up.CDN.example.com:443/");
  // A stored domain also matches the names below it, so a parent such as cdn.example.com would
  // bring the upgrade host back in. That is why parents offered as domains are refused, while a
  // name below the upgrade host, a sibling and an address are still taken.
  struct Case {
    std::string raw;
    bool parent, stored;
  } cases[] = {
      {"up.cdn.example.com", false, false}, {"up.cdn.example.com", true, false}, {"cdn.example.com", true, false},
      {"https://example.com", true, false}, {"below.up.cdn.example.com", true, true}, {"p.cdn.example.com", false, true},
      {"other.example.org", true, true},    {"203.0.113.9", false, true},
  };
  // The rows share one set, and a duplicate would return false as well, so each row expected to be
  // stored has to be a new entry.
  for (const auto& c : cases) EXPECT_EQ(set.add(c.raw, c.parent, Source::api), c.stored) << c.raw;
  // Exclusion only refuses later offers.
  FirstPartySet earlier;
  ASSERT_TRUE(earlier.add("cdn.example.com", true, Source::api));
  earlier.exclude("up.cdn.example.com");
  EXPECT_TRUE(earlier.matches("cdn.example.com"));
  // The sets hold different entries, so they must compare unequal.
  EXPECT_NE(earlier, set);
}

// Holds one entry of each kind: a domain, an exact host, a single address and a block in IPv4, and
// the same two in IPv6. The matching and sanitize tests rely on these entries, so a change here
// moves their results.
FirstPartySet sample() {
  FirstPartySet set;
  EXPECT_TRUE(set.add("example.com", true, Source::brand));
  EXPECT_TRUE(set.add("api.other.net", false, Source::api));
  EXPECT_TRUE(set.add("203.0.113.7", false, Source::entries));
  EXPECT_TRUE(set.add("10.0.0.0/8", false, Source::regions));
  EXPECT_TRUE(set.add("2001:db8::5", false, Source::wgtcp));
  EXPECT_TRUE(set.add("2001:db8:1::/48", false, Source::regions));
  return set;
}

// The asked host is reduced in the same way as an added one before it is compared. A domain
// matches itself and whole labels below it, so notexample.com fails, while an exact host matches
// nothing below it, so x.api.other.net fails.
TEST(FirstPartyMatch, NamesUrlsAndAddresses) {
  const FirstPartySet set = sample();
  struct Case {
    std::string host;
    bool match;
  } cases[] = {
      {"example.com", true},           {"www.example.com", true},         {"https://a.b.example.com/x?y", true},
      {"EXAMPLE.COM.", true},          {"*.example.com", true},           {"user@deep.sub.example.com:443", true},
      {"notexample.com", false},       {"example.com.evil.net", false},   {"com", false},
      {"api.other.net", true},         {"other.net", false},              {"x.api.other.net", false},
      {"203.0.113.7", true},           {"203.0.113.8", false},            {"203.0.113.7:443", true},
      {"http://203.0.113.7/", true},   {"::ffff:203.0.113.7", true},      {"[::ffff:203.0.113.7]:80", true},
      {"::cb00:7107", false},          {"10.1.2.3", true},                {"11.0.0.1", false},
      {"2001:db8::5", true},           {"[2001:db8::5]:443", true},       {"2001:db8:1:ff::1", true},
      {"2001:db8:2::1", false},        {"", false},                       {"   ", false},
      {"[", false},                    {":", false},                      {"\xff\xfe", false},
      {"a b.example.com", false},      {std::string("example.com\0x", 13), false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.matches(c.host), c.match) << c.host;
  // The empty set must say no to every case, including the hosts that match the sample.
  for (const auto& c : cases) EXPECT_FALSE(FirstPartySet::empty().matches(c.host)) << c.host;
}

TEST(FirstPartyEntries, NeverBlockFormInItsOrder) {
  FirstPartySet set;
  // The mixed order of these offers shows that the output order below does not come from the order
  // of adding.
  for (const char* raw : {"2001:db8::5", "b.example", "10.0.0.0/8", "1.2.3.4"}) ASSERT_TRUE(set.add(raw, false, Source::api));
  ASSERT_TRUE(set.add("a.example", true, Source::api));
  ASSERT_TRUE(set.add("b.example", true, Source::api));
  ASSERT_TRUE(set.add("x.example", false, Source::api));
  EXPECT_EQ(set.coreExemptEntries(), (Strings{"a.example", "b.example", "=b.example", "=x.example", "1.2.3.4", "[2001:db8::5]"}));
  // The same single addresses without brackets, again without the block.
  EXPECT_EQ(set.addresses(), (Strings{"1.2.3.4", "2001:db8::5"}));
  EXPECT_EQ(set.hostCount(), 4);
  EXPECT_EQ(set.addressCount(), 3);
  EXPECT_TRUE(FirstPartySet::empty().coreExemptEntries().empty());
}

TEST(FirstPartyEntries, AddedToTheConfiguration) {
  FirstPartySet set;
  ASSERT_TRUE(set.add("a.example", true, Source::api));
  ASSERT_TRUE(set.add("x.example", false, Source::api));
  ASSERT_TRUE(set.add("2001:db8::5", false, Source::api));
  // Written in the order in which coreExemptEntries() gives them, because JSON arrays compare by
  // position.
  const json entries = {"a.example", "=x.example", "[2001:db8::5]"};
  struct Case {
    // A list that is already there keeps its order and gains just the entries it lacks, so
    // a.example is not repeated. A list with a non-text element, such as ["keep",1], is replaced
    // as a whole, and so is an "api" that is not an object. Other keys, like "k", pass through.
    std::string config;
    std::optional<json> want;  // none: the input comes back unchanged
  } cases[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"{}", json{{"api", {{"fallback_bases", entries}}}}},
      {R"({"api":{"base":"https://b.example","fallback_bases":["other","a.example"]},"k":[1,2.5]})",
       json::parse(R"({"api":{"base":"https://b.example","fallback_bases":["other","a.example","=x.example","[2001:db8::5]"]},"k":[1,2.5]})")},
      {R"({"api":"text"})", json{{"api", {{"fallback_bases", entries}}}}},
      {R"({"api":{"fallback_bases":["keep",1]}})", json{{"api", {{"fallback_bases", entries}}}}},
      {R"({"api":{"fallback_bases":"x"}})", json{{"api", {{"fallback_bases", entries}}}}},
  };
  for (const auto& c : cases) {
    const std::string got = set.withCoreExemptions(c.config);
    if (!c.want) {
      // Text that does not parse as a JSON object comes back byte for byte.
      EXPECT_EQ(got, c.config);
      continue;
    }
    EXPECT_EQ(json::parse(got), *c.want) << c.config;
    // Parsing and dumping again must give the same text, which fails if the output has extra
    // spaces.
    EXPECT_EQ(got, json::parse(got).dump()) << "not compact: " << got;
  }
  // An empty set has nothing to add, so even the odd spacing of the input survives.
  EXPECT_EQ(FirstPartySet::empty().withCoreExemptions(" { } "), " { } ");
  // Applying the exemptions a second time must change nothing, because the entries are already in
  // the list.
  EXPECT_EQ(set.withCoreExemptions(set.withCoreExemptions("{}")), set.withCoreExemptions("{}"));
}

TEST(FirstPartySummary, CountsAndSources) {
  EXPECT_EQ(FirstPartySet::empty().summary(), "0 hosts, 0 domains, 0 addresses");
  FirstPartySet set;
  set.add("w.example", false, Source::wgtcp);
  set.add("a.example", false, Source::api);
  set.add("b.example", true, Source::brand);
  set.add("c.example", false, Source::api);
  set.add("203.0.113.1", false, Source::entries);
  set.add("localhost", false, Source::health);  // refused: no count
  // The sources appear in a fixed order and not in the order of adding: wgtcp came first here and
  // is printed last. Sources without entries are left out, and the empty set above has no brackets
  // at all.
  EXPECT_EQ(set.summary(), "3 hosts, 1 domains, 1 addresses (brand 1, api 2, entries 1, wgtcp 1)");
  EXPECT_EQ(FirstPartySet::rawValue(Source::regions), "regions");
  EXPECT_EQ(FirstPartySet::source("health"), Source::health);
  // Source names are compared with case, and an unknown one gives no value.
  EXPECT_EQ(FirstPartySet::source("Health"), std::nullopt);
}

GuardianFlow row(std::string host, std::int64_t blocked, bool unusual) {
  GuardianFlow f;
  f.host = std::move(host);
  f.blocked = blocked;
  f.unusual = unusual;
  // A non-zero value in a field that sanitize has no reason to touch, so that losing it would show
  // in the comparison.
  f.bytesUp = 7;
  return f;
}

// Rows of first-party hosts stay in place with blocked set to 0 and unusual to false, so the list
// keeps its five rows and their order.
TEST(FirstPartySanitize, FlowRowsAreDefusedNotRemoved) {
  const FirstPartySet set = sample();
  const GuardianFlows in{300, {row("www.example.com", 0, false), row("www.example.com", 3, false), row("203.0.113.7", 0, true),
                               row("outside.test", 2, true), row("10.9.9.9", 1, true)}};
  const GuardianFlows want{300, {row("www.example.com", 0, false), row("www.example.com", 0, false), row("203.0.113.7", 0, false),
                                 row("outside.test", 2, true), row("10.9.9.9", 0, false)}};
  const auto [out, cleared] = set.sanitize(in);
  EXPECT_EQ(out, want);
  // Counts the rows that were changed, not those that matched: the second, third and fifth. The
  // first row matches too but had nothing to clear.
  EXPECT_EQ(cleared, 3);
  const auto [same, none] = FirstPartySet::empty().sanitize(in);
  EXPECT_EQ(same, in);
  EXPECT_EQ(none, 0);
}

TEST(FirstPartySanitize, SnapshotLosesFirstPartyEvents) {
  const FirstPartySet set = sample();
  auto event = [](std::string host) { return GuardianEvent{std::move(host), 443, "ads", 1, std::nullopt, 0, true}; };
  const GuardianSnapshot in(true, true, 9, {{"ads", 9}},
                            {event("WWW.Example.com"), event("outside.test"), event("203.0.113.7"), event("b.outside.test")},
                            {"a"}, {"b"});
  // The expected value starts as a copy, so everything but recent must stay equal. The total of 9
  // and the "ads" count are not lowered for the hidden events.
  GuardianSnapshot want = in;
  want.recent = {event("outside.test"), event("b.outside.test")};
  const auto [out, hidden] = set.sanitize(in);
  EXPECT_EQ(out, want);
  EXPECT_EQ(hidden, (std::set<std::string>{"www.example.com", "203.0.113.7"}));
  const auto [same, none] = FirstPartySet::empty().sanitize(in);
  EXPECT_EQ(same, in);
  EXPECT_TRUE(none.empty());
}

TEST(FirstPartyBuild, EveryPlaceOfTheConfigurationAndProfiles) {
  const std::string config = R"({
    "transport":{"sarnsocket":{"upgrade_hosts":["edge.cdn.example.net"],"sni":"sni.example.org",
      "entries":[{"host":"203.0.113.10","port":443},{"host":"carrier.example.org:8443"},{"port":1}]}},
    "api":{"base":"https://api.example.com/v2","fallback_bases":["https://fb.example.com","=ignored?","198.51.100.4"]},
    "blocklist":{"url":"http://lists.example.com/bl.json"},
    "regions":{"de":{"ips":["203.0.113.20","10.0.0.1","2001:db8::20"]},"nl":{"ips":["203.0.113.30",5]},"xx":"nope"},
    "health":{"probe_url":"https://probe.example.net/ok"}})";
  // A profile that is absent or does not parse is skipped without harm to the others. In the last
  // one the mixed "endpoints" list is dropped, while its "endpoint" is still read.
  const std::vector<std::optional<std::string>> profiles = {
      R"({"endpoints":["wg1.example.org:443","203.0.113.40:443"],"endpoint":"wg0.example.org:443"})",
      std::nullopt, "not json", R"({"endpoint":"[2001:db8::40]:443","endpoints":["x.example",7]})"};
  // cdn.example.net is a parent of the configured upgrade host, so it is refused although it is
  // offered as one of the brand's hosts.
  const auto set = FirstPartySet::build(config, {"score.example.com", "cdn.example.net", "www.brand.example"}, profiles);

  // The brand's hosts and the host of the API base become domains. The other names are stored as
  // exact hosts.
  EXPECT_EQ(set.domains(), (std::set<std::string>{"api.example.com", "score.example.com", "www.brand.example"}));
  EXPECT_EQ(set.exactHosts(), (std::set<std::string>{"carrier.example.org", "fb.example.com", "lists.example.com",
                                                     "probe.example.net", "wg0.example.org", "wg1.example.org"}));
  // Net order compares bytes: 2001:db8:: (first byte 0x20) comes before 198.51.100.4.
  EXPECT_EQ(set.addresses(), (Strings{"2001:db8::20", "2001:db8::40", "198.51.100.4", "203.0.113.10", "203.0.113.20",
                                      "203.0.113.40"}));
  EXPECT_EQ(set.counts(), (std::map<std::string, std::int64_t>{
                              {"brand", 2}, {"api", 4}, {"entries", 2}, {"regions", 2}, {"health", 1}, {"wgtcp", 4}}));
  EXPECT_TRUE(set.matches("edge.cdn.example.net") == false && set.matches("cdn.example.net") == false);

  // Inputs that do not read leave the brand's hosts and the profiles.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("[]"),
                                         std::optional<std::string>("{"), std::optional<std::string>("{\"api\":7}")}) {
    // Each unusable configuration must give the same summary, so one that is absent, one of the
    // wrong type and one that does not parse are treated alike.
    const auto only = FirstPartySet::build(bad, {"b.example"}, {R"({"endpoint":"wg.example:1"})"});
    EXPECT_EQ(only.summary(), "1 hosts, 1 domains, 0 addresses (brand 1, wgtcp 1)") << bad.value_or("<none>");
  }
  EXPECT_TRUE(FirstPartySet::build(std::nullopt, {}, {}).isEmpty());
  // Two builds from equal inputs must compare equal.
  EXPECT_EQ(FirstPartySet::build(config, {}, profiles), FirstPartySet::build(config, {}, profiles));
}

}  // namespace
