// The Guardian panel against the real sarn-tunneld: the daemon runs in a network namespace of the
// test's own with the exit simulator serving "web.test"; sarnvpn-ctl brings the tunnel up, the
// panel asks the daemon over the control socket and scans through the scoring stand-in on
// loopback. A curl through the tunnel appears as a destination within one live pass; Scan, Send
// opens the report by itself; Block on the flagged destination stores it, the daemon's next
// snapshot denies it and the next curl is refused.
#include "tunneld_bed.hpp"

#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/guardian/guardian_report_model.hpp>
#include <sarnvpn/guardian/guardian_sheet_model.hpp>
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/guardian/guardian_traffic_header_model.hpp>
#include <sarnvpn/guardian/mac_protection_page.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/thread_jobs.hpp>

#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <scoring_service/scoring_service.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

class PanelTunneld : public TunneldWebTest {
 protected:
  PanelTunneld() : TunneldWebTest({"gp", 27, "10.200.28.1"}) {}
};

bool hasHost(const GuardianTrafficModel& model, std::string_view host) {
  if (!model.flows()) return false;
  for (const auto& f : model.flows()->flows)
    if (f.host == host) return true;
  return false;
}

TEST_F(PanelTunneld, TrafficAppearsScanOpensTheReportAndBlockRefusesTheHost) {
  scoring::Options options;
  options.verdicts["web.test"] = {{"verdict", "blocked"}, {"label", "Malware host"}};
  scoring::ScoringService scorer(options);
  ASSERT_TRUE(kit::GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", scorer.port()));

  const auto env = bed_.ctlEnv();
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "panel-netns");
  auto service = bed_.service(queue, runtime);
  testing::ThreadJobs threads;
  const StoreProvider store = [s = store_] { return s; };
  auto live = std::make_shared<LiveGuardianSource>(
      service, service, bed_.tunnelBundle(),
      GuardianSourceServices{.store = store, .queue = threads.queue(), .main = &queue});
  auto source = std::make_shared<FirstPartyFiltered>(live);
  platform::testing::RecordingNotifyCenter notify;
  const GuardianPanelTexts texts{.protectionName = "Shield+", .displayName = "SarnVPN", .english = true};
  GuardianSheetModel panel({.queue = &queue,
                            .source = source,
                            .traffic = source,
                            .store = store,
                            .scoringEnabled = [] { return true; },
                            .texts = texts});
  GuardianTrafficHeaderModel header(panel.traffic(), texts);
  GuardianReportModel report(panel.traffic(), panel.binding(),
                             {.store = store, .notify = &notify, .rules = source, .texts = texts});
  const auto until = [&](const std::function<bool()>& done) {
    return sarn::testing::eventually([&] {
      queue.drain();
      return done();
    }, 30s);
  };

  panel.appear();
  ASSERT_TRUE(until([&] { return panel.traffic().flows().has_value() && panel.snap().has_value(); })) << daemonOutput();
  ASSERT_EQ(fetch(), kPage) << daemonOutput();
  // One live pass later the destination is listed.
  const auto tick = panel.stateTick();
  queue.advance(GuardianSheetModel::kLiveInterval);
  ASSERT_TRUE(until([&] { return panel.stateTick() > tick; })) << daemonOutput();
  ASSERT_TRUE(hasHost(panel.traffic(), "web.test")) << daemonOutput();
  EXPECT_TRUE(panel.protectionOn());

  // Scan, Send: the report opens by itself.
  ASSERT_TRUE(header.scanEnabled());
  panel.traffic().setConfirming(true);
  const auto hosts = header.confirmHosts();
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "web.test"), hosts.end());
  header.send();
  ASSERT_TRUE(until([&] { return !panel.traffic().scanning(); }));
  ASSERT_TRUE(panel.traffic().report()) << static_cast<int>(panel.traffic().scanError().value_or(GuardianScanError::failed));
  EXPECT_TRUE(panel.traffic().openReport());
  EXPECT_EQ(scorer.count(scoring::kScanPath), 1u);
  const auto sections = report.sections();
  ASSERT_FALSE(sections.empty());
  ASSERT_EQ(sections[0].verdict, "blocked");
  const auto index = sections[0].items.at(0);
  ASSERT_EQ(report.itemRow(index).host, "web.test");
  ASSERT_EQ(report.itemRow(index).control, GuardianReportModel::Control::block);

  // Block: stored, sent, denied in the daemon's answer, refused on the next fetch.
  const auto localTick = panel.localTick();
  report.block(index);
  EXPECT_EQ(userRules(store_.get()).deny, std::vector<std::string>{"web.test"});
  ASSERT_TRUE(until([&] { return panel.localTick() > localTick; })) << daemonOutput();
  ASSERT_TRUE(panel.snap());
  EXPECT_EQ(panel.snap()->deny, std::vector<std::string>{"web.test"});
  EXPECT_EQ(report.itemRow(index).control, GuardianReportModel::Control::blocked);
  EXPECT_EQ(fetch(), "") << "refused through the tunnel";

  panel.disappear();
  service.reset();
  run = runCtl({"disconnect"}, env, 60s);
  EXPECT_EQ(run.status, 0) << run.output;
}

// The Protection page over the same daemon: a denied name is refused, the centre's pass logs the
// refusal, the page lists the host "Blocked"; Allow puts it in the daemon's allow list and the
// next fetch passes.
TEST_F(PanelTunneld, TheProtectionPageListsARefusedHostAndAllowLetsItThrough) {
  const auto env = bed_.ctlEnv();
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  ASSERT_EQ(fetch(), kPage) << daemonOutput();

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "protection-netns");
  auto service = bed_.service(queue, runtime);
  const StoreProvider store = [s = store_] { return s; };
  auto source = std::make_shared<FirstPartyFiltered>(std::make_shared<LiveGuardianSource>(service, service, bed_.tunnelBundle()),
                                                     [] { return std::make_shared<const kit::FirstPartySet>(); });
  platform::testing::RecordingNotifyCenter notify;
  platform::testing::TempDir logDir{"sarn-protection-log"};
  auto log = std::make_shared<LiveGuardStore>(queue, LiveGuardStore::Options{
      .folder = logDir.path(),
      .scores = [] { return kit::GuardianScoreCache(); },
      .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); }});
  auto center = std::make_unique<LiveGuardianCenter>(LiveGuardianCenter::Services{.store = log});
  const auto until = [&](const std::function<bool()>& done) {
    return sarn::testing::eventually([&] {
      queue.drain();
      return done();
    }, 30s);
  };

  // Denied: stored and sent, then refused through the tunnel.
  ASSERT_TRUE(setUserRule(store_.get(), &notify, "web.test", kit::GuardianMessage::deny));
  std::optional<kit::GuardianSnapshot> answer;
  bool answered = false;
  source->snapshot(kit::GuardianMessage::rule(kit::GuardianMessage::deny, "web.test"), [&](auto snap) {
    answer = std::move(snap);
    answered = true;
  });
  ASSERT_TRUE(until([&] { return answered; })) << daemonOutput();
  ASSERT_TRUE(answer);
  EXPECT_EQ(fetch(), "") << "refused through the tunnel";

  // The centre's pass logs the refusal; the page lists it.
  bool passed = false;
  center->refresh(source, [&] { passed = true; });
  ASSERT_TRUE(until([&] { return passed && center->revision() > 0; })) << daemonOutput();
  MacProtectionPage page({.queue = &queue,
                          .log = log,
                          .source = source,
                          .center = center.get(),
                          .store = store,
                          .notify = &notify,
                          .scoringEnabled = [] { return true; },
                          .protectionName = "Shield+"});
  page.appear();
  ASSERT_TRUE(until([&] { return !page.groups().empty(); })) << daemonOutput();
  const auto group = page.groups().front();
  EXPECT_EQ(group.host, "web.test");
  EXPECT_EQ(page.statusText(group), "Blocked");
  EXPECT_FALSE(page.isAllowed(group));

  // Allow: the daemon's answer lists it, the row reads "Allowed", the fetch passes.
  page.allow(group);
  ASSERT_TRUE(until([&] { return page.snap() && !page.snap()->allow.empty(); })) << daemonOutput();
  EXPECT_EQ(page.snap()->allow, std::vector<std::string>{"web.test"});
  EXPECT_TRUE(page.isAllowed(page.groups().front()));
  EXPECT_EQ(fetch(), kPage) << daemonOutput();

  page.disappear();
  service.reset();
  run = runCtl({"disconnect"}, env, 60s);
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace sarn::app
