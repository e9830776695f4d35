// The app rows, today's Protect Mode count, the destinations and the app names.
#include "firewall_world.hpp"

#include <sarnvpn/firewall/apps_model.hpp>

#include <platform/testing/scoped_tz.hpp>

#include <gtest/gtest.h>

namespace sarn::app::testing {
namespace {

using firewall::FWAppRule;
using firewall::FWFlow;
using firewall::FWFlows;
using firewall::FWRules;
using firewall::FWVerdict;
namespace files = firewall::files;

using platform::testing::ScopedTZ;

// Builds one log entry. The process id and address are fixed because the row, destination and
// count checks never compare them. With defaults it is an allowed TCP flow to port 443 with the
// reason "learn".
FWFlow flow(double at, std::string app, std::string host, FWVerdict verdict = FWVerdict::allow, std::string reason = "learn",
            std::int64_t port = 443, bool udp = false) {
  return {.at = at, .app = std::move(app), .pid = 1, .host = std::move(host), .address = "192.0.2.1", .port = port,
          .udp = udp, .verdict = verdict, .reason = std::move(reason)};
}

// Stands in for a real app directory: the name comes from the id alone and there is no icon, so
// "org.b.Chat" becomes "Chat".
MacFirewall::AppIdentity byFallback(const std::string& id) { return {fallbackAppName(id), std::nullopt}; }

TEST(AppsModel, RowsCountFlowsBlocksAndHostsAndSortNewestFirstWithRuleOnlyAppsLast) {
  // The times run 10, 30, 20, 15, 25, so the expected order can't come from the log's own order.
  // Chat has two blocks to one host, the newest at 30. Mail has three flows to two hosts, the
  // newest at 20, and its learned flow must not count as a block.
  const std::vector<FWFlow> flows{
      flow(10, "org.a.Mail", "m.com"),        flow(30, "org.b.Chat", "c.com", FWVerdict::block, "rule:host"),
      flow(20, "org.a.Mail", "m.com"),        flow(15, "org.a.Mail", "n.com", FWVerdict::learned),
      flow(25, "org.b.Chat", "c.com", FWVerdict::block, "rule:app"),
  };
  FWRules rules;
  // Mail has both flows and a rule, so its policy must land on the row made from its flows instead
  // of adding a second row.
  rules.apps["org.a.Mail"] = FWAppRule{.policy = FWAppRule::Policy::allow};
  rules.apps["org.c.Ruled"] = FWAppRule{.policy = FWAppRule::Policy::block, .name = "Stored"};
  rules.apps["org.d.Bare"] = FWAppRule{};
  const auto rows = buildAppRows(flows, rules, byFallback, 0);
  ASSERT_EQ(rows.apps.size(), 4u);
  EXPECT_EQ(rows.apps[0], (MacFirewall::AppInfo{.id = "org.b.Chat", .name = "Chat", .flows = 2, .blocked = 2, .hosts = 1, .last = 30}));
  EXPECT_EQ(rows.apps[1], (MacFirewall::AppInfo{.id = "org.a.Mail", .name = "Mail", .flows = 3, .blocked = 0, .hosts = 2,
                                                .last = 20, .policy = FWAppRule::Policy::allow}));
  // Rule-only rows: the stored name first, then the identity's.
  std::map<std::string, MacFirewall::AppInfo> tail{{rows.apps[2].id, rows.apps[2]}, {rows.apps[3].id, rows.apps[3]}};
  // The two rule-only rows are looked up by id because their order between themselves is not part
  // of the contract; only their place after the apps with flows is.
  EXPECT_EQ(tail.at("org.c.Ruled"), (MacFirewall::AppInfo{.id = "org.c.Ruled", .name = "Stored", .policy = FWAppRule::Policy::block}));
  EXPECT_EQ(tail.at("org.d.Bare"), (MacFirewall::AppInfo{.id = "org.d.Bare", .name = "Bare"}));
  EXPECT_EQ(buildAppRows({}, FWRules(), byFallback, 0).apps.size(), 0u);
}

TEST(AppsModel, DestinationsMergeTransportsAndTheLaterLoggedFlowOfOneTimeGivesTheReason) {
  // The three flows to port 443 become one row although one is UDP and two are TCP. Two of them
  // share time 12, and the one logged later supplies the reason "learn". Port 80 gets its own row,
  // and the other app's flow at 50 must change neither.
  const std::vector<FWFlow> flows{
      flow(10, "app", "a.com", FWVerdict::allow, "first", 443, true),
      flow(12, "app", "a.com", FWVerdict::block, "rule:host", 443, false),
      flow(12, "app", "a.com", FWVerdict::learned, "learn", 443, false),
      flow(11, "app", "a.com", FWVerdict::allow, "older", 80),
      flow(50, "other", "a.com", FWVerdict::allow, "not this app", 443),
  };
  const auto rows = destinationsOf(flows, "app");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (MacFirewall::Destination{.host = "a.com", .port = 443, .udp = true, .count = 3, .blocked = 1,
                                               .learned = 1, .last = 12, .reason = "learn"}));
  // The row id holds host and port but no transport, which fits the merging of UDP and TCP.
  EXPECT_EQ(rows[0].id(), "a.com:443");
  EXPECT_EQ(rows[1], (MacFirewall::Destination{.host = "a.com", .port = 80, .count = 1, .last = 11, .reason = "older"}));
  EXPECT_TRUE(destinationsOf(flows, "nobody").empty());
}

TEST(AppsModel, AppNamesComeFromTheDirectoryTheRuleOrTheIdsLastPiece) {
  struct Case {
    std::string id;
    std::string name;
    std::optional<std::string> icon;
  };
  FirewallWorld w;
  // Icons for "path:" ids are keyed by the program's path without the prefix, while applications
  // are keyed by the whole id.
  w.apps->programIcons["/usr/bin/curl"] = "utilities-terminal";
  w.apps->applications["org.gnome.Nautilus"] = {.name = "Files", .icon = "org.gnome.Nautilus"};
  // Saved before the firewall is made below, so the stored name is there to be read. The directory
  // doesn't know this id, which leaves the rule as the source of its name.
  w.save(FWRules{.apps = {{"org.example.Gone", FWAppRule{.name = "Gone App"}}}}, files::rules);
  // The last cases cover the fallback: an empty last piece is skipped ("com.example." gives
  // "example"), an id without a usable piece stays whole, and a line break becomes a space.
  const Case cases[] = {
      {"path:/usr/bin/curl", "curl", "utilities-terminal"},
      {"path:/opt/tool/run me", "run me", std::nullopt},
      {"org.gnome.Nautilus", "Files", "org.gnome.Nautilus"},
      {"org.example.Gone", "Gone App", std::nullopt},
      {"unknownapp", "unknownapp", std::nullopt},
      {"com.example.", "example", std::nullopt},
      {"...", "...", std::nullopt},
      {"unverified:com.evil\nName", "evil Name", std::nullopt},
  };
  auto fw = w.make();
  for (const auto& c : cases) {
    const auto who = fw->appIdentity(c.id);
    EXPECT_EQ(who.name, c.name) << c.id;
    EXPECT_EQ(who.icon, c.icon) << c.id;
  }
  // Each id is worked out once per process.
  const int lookups = w.apps->lookups;
  // The second pass repeats ids the directory doesn't know too, so failed lookups must be
  // remembered as well.
  for (const auto& c : cases) fw->appIdentity(c.id);
  EXPECT_EQ(w.apps->lookups, lookups);
  // Ids from outside of any length.
  const std::string huge(10 * 1024, 'x');
  EXPECT_LE(fw->appIdentity(huge).name.size(), 256u);
  // The explicit length keeps the NUL inside the string; a plain literal would end after "a". The
  // NUL must come out as a space.
  EXPECT_EQ(fw->appIdentity(std::string("a\0b", 3)).name, "a b");
}

TEST(AppsModel, ProtectBlocksCountFromTheStartOfTheLocalDay) {
  struct Case {
    const char* tz;
    double now;         // unix seconds
    double dayStart;    // unix seconds of local midnight (or the day's first second)
  };
  // 14 November 2023 in UTC; 10 March 2024 in a zone whose summer time starts at midnight
  // (the day begins at 01:00 local, 03:00 UTC).
  const Case cases[] = {
      {"UTC0", 1'699'963'200.0, 1'699'920'000.0},
      {"XST3XDT,M3.2.0/0,M11.1.0/1", 1'710'072'000.0, 1'710'039'600.0},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    FirewallWorld w;
    const double shift = c.now - w.now();
    const auto at = [&](double unix) { return unix; };
    // Three entries count: the one exactly at the day's start and the two with a "protect:"
    // suffix. The others drop out by reason, by verdict and by being one second too early. In the
    // second zone, taking 10 hours off the local time of 10:00 would give 02:00 UTC and wrongly
    // include that last one.
    FWFlows log{.flows = {
                    flow(at(c.dayStart), "a", "h", FWVerdict::block, "protect"),
                    flow(at(c.dayStart + 60), "a", "h", FWVerdict::block, "protect:Ads"),
                    flow(at(c.dayStart + 61), "b", "h", FWVerdict::block, "protect:Your rule"),
                    flow(at(c.dayStart + 62), "b", "h", FWVerdict::block, "rule:host"),
                    flow(at(c.dayStart + 63), "b", "h", FWVerdict::allow, "protect"),
                    flow(at(c.dayStart - 1), "a", "h", FWVerdict::block, "protect"),  // yesterday 23:59:59
                },
                .since = c.dayStart - 3600};
    w.save(log, files::flows);
    auto services = w.services();
    // Moves the world's clock to the case's time while still following it. The lambda refers to w,
    // which is declared before the firewall and so outlives it.
    services.now = [&w, shift] { return platform::Date::fromUnix(w.now() + shift); };
    LiveMacFirewall fw(services);
    EXPECT_EQ(fw.protectBlockedToday(), 3) << c.tz;
    ASSERT_EQ(fw.apps().size(), 2u) << c.tz;
    // App b comes first because its newest flow is at 63 seconds against 60 for a. Its blocked
    // count includes the "rule:host" block, which the Protect Mode count leaves out.
    EXPECT_EQ(fw.apps()[0].id, "b") << c.tz;
    EXPECT_EQ(fw.apps()[0].blocked, 2) << c.tz;
  }
}

}  // namespace
}  // namespace sarn::app::testing
