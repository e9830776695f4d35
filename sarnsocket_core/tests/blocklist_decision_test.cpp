// The block decision: normalisation, arming, the order of the checks and what a block records.
#include "policy_test_util.hpp"

#include "runtime/clock.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace ss::blocklist {
namespace {

using ss::testing::GeoDoc;
using ss::testing::PolicyTest;
using ss::testing::stats;

class BlockDecision : public PolicyTest {};

// Trimming, dot and bracket removal and lower-casing work on the text together: in "[::1]." the
// final dot must go before the bracket can. nullopt means that nothing is left or that the host is
// too long; 253 bytes still pass, 254 do not.
TEST_F(BlockDecision, NormalizeHost) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Tracker.Example.", "tracker.example"},
      {"  Tracker.Example...  ", "tracker.example"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"[2001:db8::1]]]", "2001:db8::1"},
      {"[::1].", "::1"},
      {"\u2003host\u3000", "host"},
      {"ÄBC.Example", "äbc.example"},
      {"", std::nullopt},
      {"...", std::nullopt},
      {" . ", std::nullopt},
      {"[", std::nullopt},
      {"[]]", std::nullopt},
      {std::string(253, 'A'), std::string(253, 'a')},
      {std::string(254, 'a'), std::nullopt},
      {std::string(256, 'a') + ".", std::nullopt},
  };
  for (const auto& c : cases) {
    HostBuffer buf;
    auto r = normalize_host(c.in, buf);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.in;
    if (r) {
      EXPECT_EQ(*r, *c.out) << c.in;
    }
    // categories_for must accept and refuse the same inputs as normalize_host. It gets the same
    // buffer again, so the checks on r are finished before this call.
    auto alias = categories_for(c.in, buf);
    EXPECT_EQ(alias.has_value(), c.out.has_value());
  }
}

// Rules may be installed while the switch is off; they only take effect once it is on. Three of
// the four probes of listed hosts happen with the switch off and leave no trace, which is why the
// total ends at 1.
TEST_F(BlockDecision, SwitchOffBlocksNothing) {
  ASSERT_EQ(install_json(R"(["tracker.example"])"), "ok:1:0:0");
  ASSERT_EQ(set_user_rule("deny.example", "deny"), "ok:deny");
  EXPECT_FALSE(ARMED.load());
  EXPECT_FALSE(blocked("tracker.example", 443));
  EXPECT_FALSE(blocked("deny.example", 443));
  set_blocking_enabled(true);
  EXPECT_TRUE(ARMED.load());
  EXPECT_TRUE(blocked("tracker.example", 443));
  set_blocking_enabled(false);
  EXPECT_FALSE(blocked("tracker.example", 443));
  EXPECT_EQ(blocked_total(), 1u);
}

// Every spelling the normal form folds meets the list's entry, and a label DNS could carry but no
// rule may hold still leaves its parents to decide.
TEST_F(BlockDecision, OddSpellingsMeetTheEntry) {
  ASSERT_EQ(install_json(R"(["tracker.example", "caf\u00e9.example"])"), "ok:2:0:0");
  set_blocking_enabled(true);
  // In "a b.tracker.example" the first label could never be an entry, but dropping it leaves
  // tracker.example, which is listed. The same goes for the control character and for the stray
  // byte FF, which is not valid UTF-8.
  for (const char* host : {"*.TRACKER.example.", ".tracker.example", "[tracker.example]", "\u2003tracker.example",
                           "x\x01.tracker.example", "a b.tracker.example", "\xFF.Tracker.Example", "CAF\xC3\x89.example"})
    EXPECT_TRUE(blocked(host, 443)) << host;
  // Matching goes by whole labels from the right: the first host merely starts with the entry, and
  // the second ends with its text but has no dot in front of it.
  for (const char* host : {"tracker.example.org", "xtracker.example"})
    EXPECT_FALSE(blocked(host, 443)) << host;
}

// ARMED needs the switch and something that could block. Allow rules and the exemptions from
// on_core_start can only let hosts through, so they leave it false.
TEST_F(BlockDecision, AllowAndExemptListsAloneDoNotArm) {
  set_blocking_enabled(true);
  EXPECT_FALSE(ARMED.load());
  ASSERT_EQ(set_user_rule("allowed.example", "allow"), "ok:allow");
  std::vector<std::string> own{"api.example", "10.0.0.0/8"};
  on_core_start(own);
  EXPECT_FALSE(ARMED.load());
  EXPECT_FALSE(blocked("allowed.example", 443));
  // An empty list profile and auto rules arm even though they cannot match this host.
  ASSERT_EQ(set_profile("empty", "domains", "# nothing\n"), "ok:0:0");
  EXPECT_TRUE(ARMED.load());
  clear_profile("empty");
  EXPECT_FALSE(ARMED.load());
  // A country profile arms only while a geo map is loaded.
  ASSERT_EQ(set_profile("country:fr", "cc", ""), "ok:1:0");
  EXPECT_FALSE(ARMED.load());
  // One mapped network is enough here, because arming depends on a map being loaded and not on
  // what a host would match.
  GeoDoc g;
  g.v4 = {{"192.0.2.0", 24, "FR"}};
  auto doc = g.bytes();
  ASSERT_TRUE(std::holds_alternative<geo::Counts>(geo::install(doc)));
  EXPECT_TRUE(ARMED.load());
  // The profile country:fr is still installed at this point; removing the map alone must disarm.
  geo::clear();
  EXPECT_FALSE(ARMED.load());
}

// Hosts are placed in several sources at once, so the category and reason of the recorded event
// tell which check decided. listed.example, for instance, is in the deny rules, the installed list
// and the auto rules, and must come out as "user".
TEST_F(BlockDecision, OrderOfChecks) {
  set_blocking_enabled(true);
  std::vector<std::string> own{"api.example", "203.0.113.0/24"};
  on_core_start(own);
  ASSERT_EQ(install_json(R"({"block":{"ads":["both.example","allowed.example","api.example","listed.example",
                                              "203.0.113.9"]}})"),
            "ok:4:1:0");
  // The result reads allow rules, then deny rules. both.example stands in both and is counted in
  // each, giving 2 and 3.
  ASSERT_EQ(set_user_rules(R"({"allow":["allowed.example","both.example"],"deny":["both.example","denied.example",
                                                                                 "listed.example"]})"),
            "ok:2:3");
  ASSERT_EQ(set_auto_rules(R"({"rules":[{"host":"api.example","ttl_secs":60},{"host":"auto.example","ttl_secs":60,
                                        "label":"score 9"},{"host":"listed.example","ttl_secs":60}]})"),
            "ok:3");
  // Both profiles hold prof.example and b-list is set first, yet the event must name a-list: the
  // order of installation does not pick the reported profile.
  ASSERT_EQ(set_profile("b-list", "domains", "prof.example\napi.example\n"), "ok:2:0");
  ASSERT_EQ(set_profile("a-list", "domains", "prof.example\n"), "ok:1:0");

  // For hosts that pass, category and reason stay empty and are not compared, since no event is
  // written for them.
  struct Case {
    const char* host;
    bool blocked;
    const char* category;
    const char* reason;
  } cases[] = {
      {"api.example", false, "", ""},          // exemption beats list, auto rule and profile
      {"x.api.example", false, "", ""},        // exemption covers subdomains
      {"203.0.113.9", false, "", ""},          // exempt network
      {"allowed.example", false, "", ""},      // allow beats the installed list
      {"both.example", false, "", ""},         // allow beats deny
      {"denied.example", true, "user", ""},
      {"listed.example", true, "user", ""},    // deny before the installed list
      {"sub.listed.example", true, "user", ""},
      {"auto.example", true, "auto", "score 9"},
      {"a.auto.example", false, "", ""},       // auto rules match the exact host only
      {"prof.example", true, "profile", "a-list"},
      {"other.example", false, "", ""},
  };
  for (const auto& c : cases) {
    std::uint64_t before = blocked_total();
    EXPECT_EQ(blocked(c.host, 8443), c.blocked) << c.host;
    // A host that passes must leave the counter alone. The history is not read here, because its
    // newest event would still belong to an earlier case.
    if (!c.blocked) {
      EXPECT_EQ(blocked_total(), before) << c.host;
      continue;
    }
    EXPECT_EQ(blocked_total(), before + 1);
    auto ev = stats()["recent"][0];
    EXPECT_EQ(ev["host"], c.host);
    EXPECT_EQ(ev["port"], 8443);
    EXPECT_EQ(ev["category"], c.category);
    EXPECT_EQ(ev["reason"], c.reason);
    // A block decided here carries no verdict bits and is marked as refused, unlike the events
    // that note_event takes with their own bits and flag.
    EXPECT_EQ(ev["bits"], 0);
    EXPECT_EQ(ev["refused"], true);
  }
  // The three "user" blocks are denied.example, listed.example and sub.listed.example. No case
  // ends at the installed list, so "ads" must not appear at all.
  EXPECT_EQ(stats()["by_category"], (nlohmann::json{{"auto", 1}, {"profile", 1}, {"user", 3}}));
}

// What gets recorded is the normal form, not the caller's spelling: " Tracker.Example. " becomes
// tracker.example, and the category "Trackers" becomes trackers. The unlisted address that follows
// must not add to the total.
TEST_F(BlockDecision, InstalledListCategoryAndNormalisedHostAreRecorded) {
  set_blocking_enabled(true);
  ASSERT_EQ(install_json(R"({"block":{"Trackers":["tracker.example"]}})"), "ok:1:0:0");
  EXPECT_TRUE(blocked(" Tracker.Example. ", 80));
  EXPECT_FALSE(blocked("[2001:DB8::1]", 80));
  auto s = stats();
  EXPECT_EQ(s["blocked_total"], 1);
  EXPECT_EQ(s["by_category"], (nlohmann::json{{"trackers", 1}}));
  EXPECT_EQ(s["recent"][0]["host"], "tracker.example");
  EXPECT_EQ(s["recent"][0]["port"], 80);
}

TEST_F(BlockDecision, BracketedAddressAndLongHost) {
  set_blocking_enabled(true);
  ASSERT_EQ(install_json(R"(["2001:db8::/32", ")" + std::string(250, 'a') + R"("])"), "ok:1:1:0");
  EXPECT_TRUE(blocked("[2001:db8::1]", 443));
  // The listed parent does not help here: 6 + 1 + 250 bytes exceed the 253 that normalisation
  // allows, so the host gets no lookup and passes.
  std::string long_host = std::string(6, 'b') + "." + std::string(250, 'a');  // 257 bytes
  EXPECT_FALSE(blocked(long_host, 443));
  // With 2 + 250 = 252 bytes the host fits, and dropping its first label reaches the listed name.
  EXPECT_TRUE(blocked("b." + std::string(250, 'a'), 443));
}

TEST_F(BlockDecision, AutoRuleExpiresAfterItsLifetime) {
  // The clock goes in before the rule is set, so that the rule's expiry and the later checks are
  // measured on the same time line.
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  set_clock(clock);
  set_blocking_enabled(true);
  ASSERT_EQ(set_auto_rules(R"({"rules":[{"host":"tracker.example","ttl_secs":60}]})"), "ok:1");
  EXPECT_TRUE(blocked("tracker.example", 443));
  EXPECT_FALSE(blocked("a.tracker.example", 443));
  // One second of the 60 is left, so the rule still has to match.
  clock->advance(std::chrono::seconds(59));
  EXPECT_TRUE(blocked("tracker.example", 443));
  clock->advance(std::chrono::seconds(1));  // expiry must lie strictly after now
  EXPECT_FALSE(blocked("tracker.example", 443));
  EXPECT_TRUE(ARMED.load());  // expired rules stay, inert
}

TEST_F(BlockDecision, CountryProfileBlocksAddressesOnly) {
  set_blocking_enabled(true);
  GeoDoc g;
  g.v4 = {{"192.0.2.0", 24, "FR"}};
  g.v6 = {{"2001:db8::", 32, "DE"}};
  auto doc = g.bytes();
  ASSERT_TRUE(std::holds_alternative<geo::Counts>(geo::install(doc)));
  // Both profiles cover FR, and the one set second, country:fr, must be named for the French
  // address. DE is in z-country alone, so the IPv6 address has to report that one.
  ASSERT_EQ(set_profile("z-country", "cc", "fr de"), "ok:2:0");
  ASSERT_EQ(set_profile("country:fr", "cc", ""), "ok:1:0");
  EXPECT_TRUE(blocked("192.0.2.1", 443));
  EXPECT_EQ(stats()["recent"][0]["reason"], "country:fr");
  EXPECT_TRUE(blocked("[2001:db8::5]", 443));
  EXPECT_EQ(stats()["recent"][0]["reason"], "z-country");
  EXPECT_TRUE(blocked("::ffff:192.0.2.9", 443));
  // An address outside the map has no country, and a name is not given one even if it contains a
  // code.
  EXPECT_FALSE(blocked("198.51.100.1", 443));
  EXPECT_FALSE(blocked("fr.example", 443));
}

// Stopping drops what belongs to a session: auto rules, both kinds of profile and the recent
// events. A maintainer who adds state has to decide which side it belongs to, since the list, user
// rules, switch and total must outlive the stop.
TEST_F(BlockDecision, StartAndStopHooks) {
  set_blocking_enabled(true);
  ASSERT_EQ(install_json(R"(["list.example"])"), "ok:1:0:0");
  ASSERT_EQ(set_user_rule("deny.example", "deny"), "ok:deny");
  ASSERT_EQ(set_auto_rules(R"({"rules":[{"host":"auto.example","ttl_secs":600}]})"), "ok:1");
  ASSERT_EQ(set_profile("p", "domains", "prof.example"), "ok:1:0");
  // With an empty body the id itself selects the codes, here the 27 of the region "eu".
  ASSERT_EQ(set_profile("eu", "cc", ""), "ok:27:0");
  // This block puts one event in the history and sets the total to 1, so the checks after the stop
  // can tell cleared events from a kept total.
  EXPECT_TRUE(blocked("auto.example", 1));
  // The flag is raised by hand, as if a refresh were under way; the stop hook has to lower it.
  REFRESHING.store(true);
  on_core_stop();
  EXPECT_FALSE(REFRESHING.load());
  EXPECT_FALSE(snapshot(AUTO_RULES));
  EXPECT_FALSE(snapshot(CUSTOM_PROFILES));
  EXPECT_FALSE(snapshot(COUNTRY_PROFILES));
  EXPECT_EQ(stats()["recent"].size(), 0u);
  EXPECT_EQ(stats()["blocked_total"], 1);
  // The list, the user rules and the switch survive.
  EXPECT_TRUE(blocked("list.example", 1));
  EXPECT_TRUE(blocked("deny.example", 1));
  EXPECT_FALSE(blocked("auto.example", 1));
  EXPECT_FALSE(blocked("prof.example", 1));
  std::vector<std::string> own{"list.example"};
  // The start hook brings in a new exemption for a name that is still listed, and the exemption
  // wins without the list being touched.
  on_core_start(own);
  EXPECT_FALSE(blocked("list.example", 1));
  EXPECT_EQ(user_rules_json(), R"({"allow":[],"deny":["deny.example"]})");
}

// Readers ask for a host that is in each list installed during the loop. A single miss would mean
// that a replacement can be seen half done, for example with the old list gone and the new one not
// yet in place.
TEST_F(BlockDecision, DecisionsRaceWithChanges) {
  set_blocking_enabled(true);
  ASSERT_EQ(install_json(R"(["stay.example"])"), "ok:1:0:0");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load())
        if (!blocked("stay.example", 1)) misses.fetch_add(1);
    });
  // The modulus keeps the changes to seven user rules and three profiles, so later rounds replace
  // existing ones instead of growing the tables.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(install_json(R"(["stay.example","x)" + std::to_string(i) + R"(.example"])"), "ok:2:0:0");
    set_user_rule("u" + std::to_string(i % 7) + ".example", "deny");
    set_profile("p" + std::to_string(i % 3), "domains", "a.example");
  }
  // The flag has to be set before the joins, because the readers loop until they see it. misses is
  // read once the threads have ended.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace ss::blocklist
