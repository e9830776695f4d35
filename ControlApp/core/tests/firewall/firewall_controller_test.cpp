// The controller's view of the shared files: start-up, reloads on the filter's notifications,
// question expiry, the first-party export and the derived flags.
#include "firewall_world.hpp"

#include <SarnVPNKit/shared_keys.hpp>

#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace sarn::app::testing {
namespace {

using namespace std::chrono_literals;
using firewall::FWAsk;
using firewall::FWFirstParty;
using firewall::FWFlow;
using firewall::FWFlows;
using firewall::FWProtectState;
using firewall::FWRules;
using firewall::FWVerdict;
namespace files = firewall::files;
namespace notifications = firewall::notifications;
using Kind = MacFirewall::Status::Kind;

// Keeps order and duplicates, so the tests below can check sorting and repeated ids by comparing
// lists.
std::vector<std::string> ids(const std::vector<FWAsk>& asks) {
  std::vector<std::string> out;
  for (const auto& a : asks) out.push_back(a.id);
  return out;
}

// With no files to read, start-up falls back to defaults: empty lists, the current time as
// `since`, default rules and no protect report. The one file it is expected to write is the
// first-party list.
TEST(FirewallController, ColdStartWithoutFilesGivesEmptyStateAndExportsTheFirstPartyList) {
  FirewallWorld w;
  auto fw = w.make();
  EXPECT_TRUE(fw->ready());
  EXPECT_TRUE(fw->asks().empty());
  EXPECT_TRUE(fw->flows().empty());
  EXPECT_EQ(fw->since(), std::optional(w.now()));
  EXPECT_EQ(fw->rules(), FWRules());
  EXPECT_FALSE(fw->protectState());
  EXPECT_FALSE(fw->protectOnly());
  EXPECT_EQ(fw->status(), MacFirewall::Status{});
  EXPECT_EQ(fw->proxyStatus(), MacFirewall::Status{});
  EXPECT_TRUE(fw->apps().empty());
  EXPECT_FALSE(fw->askExpiry());
  const auto exported = w.load<FWFirstParty>(files::firstParty);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->entries, w.firstParty);
  EXPECT_EQ(exported->updatedAt, w.now());
  EXPECT_TRUE(w.notify->posts().empty());  // start-up announces nothing
  EXPECT_TRUE(w.notifier.handed.empty());
  // An empty name gives the shared directory itself, without a trailing separator or file name.
  EXPECT_EQ(fw->sharedFilePath(""), std::optional(w.dir.path().string()));
  EXPECT_EQ(fw->sharedFilePath("firewall-rules.json"), std::optional((w.dir.path() / "firewall-rules.json").string()));
}

// The limit is exclusive: at exactly 21 s a question is already gone. The time left is 21 minus
// the age, so 5 s old leaves 16 s, and 10 s in the future leaves 31 s. A date before 1970 is not
// shown either.
TEST(FirewallController, QuestionsAreShownUntilTwentyOneSecondsOld) {
  struct Case {
    const char* what;
    double age;                  // at start
    bool shown;
    std::optional<double> goneAfter;  // seconds after start; none: still there a day later
  };
  // At 20.9 s just 0.1 s would be left, yet the checks below expect the question to be there after
  // 0.198 s and gone by 0.201 s. So the wait is 0.2 s here, longer than the plain difference.
  const Case cases[] = {
      {"20.9 s old: gone 0.2 s later", 20.9, true, 0.2},
      {"21.0 s old", 21.0, false, std::nullopt},
      {"5 s old", 5.0, true, 16.0},
      {"from 10 s ahead (clock change)", -10.0, true, 31.0},
      {"dated 1e18", -1e18, true, std::nullopt},
      {"before 1970", kStartUnix + 5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    FirewallWorld w;
    w.askFile({w.ask("a", c.age)});
    auto fw = w.make();
    ASSERT_EQ(fw->asks().size(), c.shown ? 1u : 0u) << c.what;
    // An expiry is pending exactly when a question is shown; one without the other would leave a
    // stale question or a pointless wake-up.
    EXPECT_EQ(fw->askExpiry().has_value(), c.shown) << c.what;
    if (!c.shown) continue;
    if (c.goneAfter) {
      // Stops 2 ms before the expected moment, and the next advance ends 1 ms after it. That
      // leaves room for rounding when seconds in a double are converted to the clock's ticks.
      w.queue.advance(std::chrono::duration_cast<MainQueue::Clock::duration>(std::chrono::duration<double>(*c.goneAfter)) - 2ms);
      EXPECT_EQ(fw->asks().size(), 1u) << c.what;
      w.queue.advance(3ms);
      EXPECT_TRUE(fw->asks().empty()) << c.what;
      EXPECT_FALSE(fw->askExpiry()) << c.what;
      EXPECT_EQ(w.queue.pending(), 0u) << c.what;
    } else {
      // A far-future question is looked at again daily, and stays.
      w.queue.advance(24h);
      // The wait for a question dated 1e18 has to be capped: the full time in seconds would not
      // fit a 64-bit count of nanoseconds, which ends near 9.2e9 s. After a day the capped expiry
      // runs, keeps the question and sets the next one, so one task stays pending.
      EXPECT_EQ(fw->asks().size(), 1u) << c.what;
      EXPECT_TRUE(fw->askExpiry()) << c.what;
      EXPECT_EQ(w.queue.pending(), 1u) << c.what;
    }
  }
}

TEST(FirewallController, QuestionsAreSortedByTimeAndEqualTimesKeepTheirFileOrder) {
  FirewallWorld w;
  auto late = w.ask("late", 2), first = w.ask("first", 9), second = w.ask("second", 9), dup = w.ask("late", 1);
  // Copying the time makes the two exactly equal, so that just the file order can decide between
  // them. The fourth question repeats the id "late" and must be kept, because ids are not merged.
  second.at = first.at;
  w.askFile({late, first, second, dup});
  auto fw = w.make();
  EXPECT_EQ(ids(fw->asks()), (std::vector<std::string>{"first", "second", "late", "late"}));
  // The expiry follows the oldest: 21 - 9 = 12 s.
  w.queue.advance(12s - 1ms);
  EXPECT_EQ(fw->asks().size(), 4u);
  w.queue.advance(1ms);
  // After 12 s the two oldest are exactly 21 s old and go together, while the others are 14 s and
  // 13 s old and stay.
  EXPECT_EQ(ids(fw->asks()), (std::vector<std::string>{"late", "late"}));
}

// Three reloads on top of the first expiry would leave four tasks if the old one weren't cancelled
// each time. The changed `askExpiry` shows that the pending one was replaced and not kept.
TEST(FirewallController, EveryReloadReplacesThePendingExpiry) {
  FirewallWorld w;
  w.askFile({w.ask("a", 1)});
  auto fw = w.make();
  const auto first = fw->askExpiry();
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) w.notify->deliverFromElsewhere(notifications::asks);
  w.queue.drain();
  EXPECT_NE(fw->askExpiry(), first);
  EXPECT_EQ(w.queue.pending(), 1u);  // one expiry, whatever the number of reloads
  w.askFile({});
  w.notify->deliverFromElsewhere(notifications::asks);
  w.queue.drain();
  EXPECT_FALSE(fw->askExpiry());
  EXPECT_EQ(w.queue.pending(), 0u);
}

// Handing start-up questions over as well would give them to the notifier twice, since its own
// `start` copies the firewall's list. From then on, a reload hands over the new list and
// reconciles once.
TEST(FirewallController, StartUpQuestionsReachTheNotifierOnlyThroughItsOwnStart) {
  FirewallWorld w;
  w.askFile({w.ask("a", 1), w.ask("b", 2)});
  auto fw = w.make();
  EXPECT_EQ(fw->asks().size(), 2u);
  EXPECT_TRUE(w.notifier.handed.empty());
  EXPECT_EQ(w.notifier.reconciles, 0);
  w.askFile({w.ask("c", 1)});
  w.notify->deliverFromElsewhere(notifications::asks);
  EXPECT_TRUE(w.notifier.handed.empty());  // queued, not yet run
  w.queue.drain();
  ASSERT_EQ(w.notifier.handed.size(), 1u);
  EXPECT_EQ(w.notifier.handed[0], std::vector<std::string>{"c"});
  EXPECT_EQ(w.notifier.reconciles, 1);
  // The expiry's reload hands the empty list over too.
  w.queue.advance(20s);
  ASSERT_EQ(w.notifier.handed.size(), 2u);
  EXPECT_TRUE(w.notifier.handed[1].empty());
}

// All three files are written before the first notification. After each one the test checks that
// its own file was read and that the others still show their old state.
TEST(FirewallController, EachNotificationReloadsItsOwnFile) {
  FirewallWorld w;
  auto fw = w.make();
  // Start-up reads the first-party list too, so later reads are counted from here.
  const int exportsAtStart = w.firstPartyReads;
  w.save(FWFlows{.flows = {FWFlow{.at = w.now() - 1, .app = "path:/usr/bin/curl", .host = "example.com", .port = 443,
                                  .verdict = FWVerdict::allow, .reason = "learn"}},
                 .since = w.now() - 100},
         files::flows);
  w.askFile({w.ask("a", 1)});
  w.save(FWProtectState{.protectOnly = true, .updatedAt = w.now()}, files::protect);

  // The protect report is reloaded on the `scores` notification, not on `protect`, which the loop
  // at the end shows has no effect here.
  w.notify->deliverFromElsewhere(notifications::scores);
  w.queue.drain();
  ASSERT_TRUE(fw->protectState());
  EXPECT_TRUE(fw->protectState()->protectOnly);
  EXPECT_TRUE(fw->flows().empty());
  EXPECT_TRUE(fw->asks().empty());
  EXPECT_EQ(w.firstPartyReads, exportsAtStart);

  w.notify->deliverFromElsewhere(notifications::asks);
  w.queue.drain();
  EXPECT_EQ(fw->asks().size(), 1u);
  EXPECT_TRUE(fw->flows().empty());

  w.notify->deliverFromElsewhere(notifications::flows);
  w.queue.drain();
  ASSERT_EQ(fw->flows().size(), 1u);
  EXPECT_EQ(fw->since(), std::optional(w.now() - 100));
  ASSERT_EQ(fw->apps().size(), 1u);
  EXPECT_EQ(fw->apps()[0].name, "curl");
  // Reloading the flows also reads the first-party list once more; the other two reloads left this
  // count alone.
  EXPECT_EQ(w.firstPartyReads, exportsAtStart + 1);

  // Notifications the controller posts itself or does not follow change nothing here.
  for (auto name : {notifications::rules, notifications::protect}) w.notify->deliverFromElsewhere(name);
  EXPECT_EQ(w.queue.pending(), 1u);  // only the question's expiry
}

TEST(FirewallController, TheFirstPartyFileIsWrittenOncePerStartAndAgainOnlyWhenTheListChanges) {
  FirewallWorld w;
  { auto fw = w.make(); }
  // Replaces the export of the first controller, which is already gone, so the check below shows
  // that a new start writes without looking at what the file holds.
  w.save(FWFirstParty{.entries = {"stale"}, .updatedAt = 1}, files::firstParty);
  auto fw = w.make();
  EXPECT_EQ(w.load<FWFirstParty>(files::firstParty)->entries, w.firstParty);  // rewritten at every start
  // The marker makes a write visible: an export would replace it. It also shows what the list is
  // compared with. The file now differs from the list, but the controller goes by its own last
  // export and leaves the file alone.
  w.save(FWFirstParty{.entries = {"marker"}, .updatedAt = 1}, files::firstParty);
  fw->reloadFlows();
  fw->setProtectOnly(true);
  EXPECT_EQ(w.load<FWFirstParty>(files::firstParty)->entries, std::vector<std::string>{"marker"});  // unchanged set
  // Changes the source list itself; the next flow reload notices and writes it out, replacing the
  // marker.
  w.firstParty.push_back("=new.sarnvpn.example");
  fw->reloadFlows();
  EXPECT_EQ(w.load<FWFirstParty>(files::firstParty)->entries, w.firstParty);
}

// Covers two moments: reloads queued before the controller was destroyed still run and must not
// touch it, and notifications delivered afterwards must not queue anything at all.
TEST(FirewallController, ANotificationAfterTheControllerIsGoneDoesNothing) {
  FirewallWorld w;
  auto fw = w.make();
  w.notify->deliverFromElsewhere(notifications::flows);
  w.notify->deliverFromElsewhere(notifications::asks);
  fw.reset();
  EXPECT_EQ(w.queue.drain(), 2);  // the queued reloads run and find nobody
  w.notify->deliverFromElsewhere(notifications::flows);
  EXPECT_EQ(w.queue.drain(), 0);  // observations ended with the controller
}

struct ReportCase {
  const char* what;
  bool filterActive;
  // Without a value no report file is written, which is a different case from an old report.
  std::optional<double> reportAge;
  bool expected;
};

// The limit is exclusive: 300.0 s still counts as reporting and 300.5 s as silent. A missing
// report is silent as well, but just while the filter is active, since a filter that is off is not
// expected to report.
TEST(FirewallController, TheFilterIsSilentWhenItsReportIsOverFiveMinutesOld) {
  const ReportCase cases[] = {
      {"300 s", true, 300.0, false},
      {"300.5 s", true, 300.5, true},
      {"no report", true, std::nullopt, true},
      {"filter off, no report", false, std::nullopt, false},
      {"filter off, old report", false, 1000.0, false},
  };
  for (const auto& c : cases) {
    FirewallWorld w;
    if (c.reportAge) w.save(FWProtectState{.updatedAt = w.now() - *c.reportAge}, files::protect);
    auto fw = w.make();
    // The status arrives after construction, so the silent flag has to take in the filter's state
    // as well as the report read at start-up.
    w.extensions->complete(ExtensionControl::Service::filter, {.configuration = ExtensionControl::Configuration{.enabled = c.filterActive}});
    EXPECT_EQ(fw->status().kind, c.filterActive ? Kind::active : Kind::off) << c.what;
    EXPECT_EQ(fw->isExtensionSilent(), c.expected) << c.what;
  }
}

// The first case meets all conditions, and the others break one each, so a failing case points to
// the condition that is not checked. The report must be less than 180 s old: 179 s passes and 180
// s does not.
TEST(FirewallController, ProtectOnlyIsActiveWhileTheFilterReportsItWithTheTunnelDown) {
  struct Case {
    const char* what;
    bool setting = true, filterActive = true, reportProtectOnly = true, tunnelUp = false;
    double age = 179;
    bool expected;
  };
  const Case cases[] = {
      {.what = "179 s", .expected = true},
      {.what = "180 s", .age = 180, .expected = false},
      {.what = "tunnel up", .tunnelUp = true, .expected = false},
      {.what = "switch off", .setting = false, .expected = false},
      {.what = "filter off", .filterActive = false, .expected = false},
      {.what = "report without protect-only", .reportProtectOnly = false, .expected = false},
  };
  for (const auto& c : cases) {
    FirewallWorld w;
    // Stored before the controller is made, because start-up has to pick the setting up; the
    // report file is written first for the same reason.
    w.runtime->defaults()->setBool(c.setting, kit::SharedKeys::protectOnly.name);
    w.save(FWProtectState{.protectOnly = c.reportProtectOnly, .tunnelUp = c.tunnelUp, .updatedAt = w.now() - c.age},
           files::protect);
    auto fw = w.make();
    EXPECT_EQ(fw->protectOnly(), c.setting) << c.what;
    w.extensions->complete(ExtensionControl::Service::filter, {.configuration = ExtensionControl::Configuration{.enabled = c.filterActive}});
    EXPECT_EQ(fw->isProtectOnlyActive(), c.expected) << c.what;
  }
}

// Construction requests both configurations, filter first, and the statuses stay unknown until a
// reply comes. The replies are independent and may arrive in the other order. A failed load
// becomes an error status that carries the message.
TEST(FirewallController, StatusesStayUnknownUntilTheConfigurationLoadsComplete) {
  FirewallWorld w;
  auto fw = w.make();
  EXPECT_EQ(w.extensions->calls, (std::vector<std::string>{"load filter", "load proxy"}));
  EXPECT_EQ(fw->status().kind, Kind::unknown);
  w.extensions->complete(ExtensionControl::Service::proxy,
                         {.configuration = ExtensionControl::Configuration{.enabled = true, .connected = false}});
  EXPECT_EQ(fw->proxyStatus().kind, Kind::off);  // enabled but not running
  w.extensions->complete(ExtensionControl::Service::filter, {.error = "unit not found"});
  EXPECT_EQ(fw->status(), MacFirewall::Status::error("unit not found"));
  // The default seam never completes.
  auto services = w.services();
  // The controller accepts a null extension service; both statuses then simply stay unknown.
  services.extensions = nullptr;
  LiveMacFirewall plain(services);
  EXPECT_EQ(plain.status().kind, Kind::unknown);
  EXPECT_EQ(plain.proxyStatus().kind, Kind::unknown);
}

// A file that fails to parse is dropped as a whole. The case with the unknown verdict has `since`
// 0, yet the controller reports the current time, so no part of the file was taken over.
TEST(FirewallController, FilesFromOutsideThatCannotBeReadCountAsMissing) {
  struct Case {
    const char* what;
    const char* file;
    std::string bytes;
  };
  // The oversized file is 2 << 20 bytes, or 2 MiB, of spaces. The binary case passes the length 4
  // explicitly, because its first byte is zero and a plain C string would end there and give an
  // empty file.
  const Case cases[] = {
      {"truncated flows", "firewall-flows.json", R"({"flows":[{"at":1,"app":"a")"},
      {"flows of the wrong type", "firewall-flows.json", R"({"flows":{"at":1},"since":"yesterday"})"},
      {"an unknown verdict", "firewall-flows.json",
       R"({"flows":[{"at":1,"app":"a","pid":1,"host":"h","address":"x","port":1,"udp":false,"verdict":"maybe","reason":"r"}],"since":0})"},
      {"oversized flows", "firewall-flows.json", std::string(2 << 20, ' ')},
      {"binary asks", "firewall-asks.json", std::string("\0\1\2{", 4)},
      {"an unknown scope", "firewall-asks.json", R"({"pending":[],"answers":[{"id":"a","verdict":"allow","scope":"forever"}]})"},
      {"a report of the wrong type", "firewall-protect.json", R"([1,2,3])"},
      {"an unknown mode", "firewall-rules.json", R"({"version":1,"mode":"paranoid","apps":{},"useProtectMode":true})"},
  };
  for (const auto& c : cases) {
    FirewallWorld w;
    w.write(c.file, c.bytes);
    auto fw = w.make();
    EXPECT_TRUE(fw->flows().empty()) << c.what;
    EXPECT_EQ(fw->since(), std::optional(w.now())) << c.what;
    EXPECT_TRUE(fw->asks().empty()) << c.what;
    EXPECT_FALSE(fw->protectState()) << c.what;
    EXPECT_EQ(fw->rules(), FWRules()) << c.what;
  }
}

// Changes still apply in memory and notifications are still posted when the directory is gone. The
// question is written before the directory becomes unusable, so the last check can tell whether
// the file was left alone.
TEST(FirewallController, WithoutASharedDirectoryNothingIsReadOrWritten) {
  FirewallWorld w;
  w.askFile({w.ask("a", 1)});
  w.shared->makeUnusable("gone");
  sarn::testing::LogCapture log(log::Level::warn, "firewall");
  auto fw = w.make();
  EXPECT_TRUE(fw->asks().empty());
  EXPECT_FALSE(fw->sharedFilePath(""));
  fw->setPolicy("org.example.Browser", firewall::FWAppRule::Policy::block);
  EXPECT_EQ(fw->rules().apps.at("org.example.Browser").policy, firewall::FWAppRule::Policy::block);  // kept in memory
  fw->answer(w.ask("a", 1), FWVerdict::allow, firewall::FWAnswer::Scope::once);
  fw->answer(w.ask("b", 1), FWVerdict::allow, firewall::FWAnswer::Scope::once);
  // Two answers fail to be recorded, but the warning appears once.
  EXPECT_EQ(log.size(), 1u) << log.dump();
  EXPECT_TRUE(log.has("firewall | answer not recorded")) << log.dump();
  EXPECT_EQ(w.notify->posts(), (std::vector<std::string>{"com.sarnvpn.firewall.rules", "com.sarnvpn.firewall.asks",
                                                          "com.sarnvpn.firewall.asks"}));
  // Makes the same directory usable again so that the file can be read; its one pending question
  // shows that neither answer altered it.
  w.shared->makeUsable(w.dir.path());
  EXPECT_EQ(w.load<firewall::FWAsks>(files::asks)->pending.size(), 1u);  // untouched while it was gone
}

}  // namespace
}  // namespace sarn::app::testing
