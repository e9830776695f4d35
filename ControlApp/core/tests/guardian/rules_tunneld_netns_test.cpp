// The rules page's model against the real sarn-tunneld: the daemon runs in a network namespace of
// the test's own with the exit simulator in a second one that serves "web.test"; sarnvpn-ctl
// brings the tunnel up, the model writes the daemon's settings store and sends through the live
// source over the control socket. A denied name is refused through the tunnel until it is cleared;
// switching protection off is stored and answered.
#include "tunneld_bed.hpp"

#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/guardian/rules_page_model.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace sarn::app {
namespace {

class RulesTunneld : public TunneldWebTest {
 protected:
  RulesTunneld() : TunneldWebTest({"rt", 15, "10.200.23.1"}) {}
};

TEST_F(RulesTunneld, ADeniedNameIsRefusedUntilClearedAndProtectionOffIsStoredAndAnswered) {
  const auto env = bed_.ctlEnv();
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  ASSERT_EQ(fetch(), kPage) << daemonOutput();

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "rules-netns");
  auto service = bed_.service(queue, runtime);
  auto source = std::make_shared<FirstPartyFiltered>(std::make_shared<LiveGuardianSource>(service, service, bed_.tunnelBundle()));
  platform::testing::RecordingNotifyCenter notify;
  auto binding = std::make_shared<GuardianBinding>();
  RulesPageModel page({.store = [s = store_] { return s; }, .notify = &notify, .source = source}, binding);
  // Waits for the tick that follows the reply.
  const auto settle = [&](std::int64_t tick) {
    return sarn::testing::eventually([&] {
      queue.drain();
      return binding->localTick() > tick;
    }, 30s);
  };

  auto tick = binding->localTick();
  page.setNewDeny(" Web.TEST ");
  page.addDenied();
  EXPECT_EQ(userRules(store_.get()).deny, std::vector<std::string>{"web.test"});
  ASSERT_TRUE(settle(tick)) << daemonOutput();
  ASSERT_TRUE(binding->snapshot()) << daemonOutput();
  EXPECT_EQ(binding->snapshot()->deny, std::vector<std::string>{"web.test"});
  EXPECT_EQ(fetch(), "") << "refused through the tunnel";

  tick = binding->localTick();
  page.applyRule(kit::GuardianMessage::clear, "web.test");
  ASSERT_TRUE(settle(tick));
  ASSERT_TRUE(binding->snapshot());
  EXPECT_TRUE(binding->snapshot()->deny.empty());
  EXPECT_TRUE(userRules(store_.get()).deny.empty());
  EXPECT_EQ(fetch(), kPage);

  // The daemon answers the switch with a snapshot, which the page binds; its core keeps blocking
  // (the switch acts through profiles and scoring), so the stored value is what changed.
  binding->set(std::nullopt);
  page.setProtection(false);
  EXPECT_EQ(guardianEnabled(store_.get()), false);
  EXPECT_TRUE(sarn::testing::eventually([&] {
    queue.drain();
    return binding->snapshot().has_value();
  }, 30s)) << daemonOutput();
  EXPECT_EQ(guardianEnabled(store_.get()), false) << "the daemon keeps what the app stored";
  service.reset();

  run = runCtl({"disconnect"}, env, 60s);
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace sarn::app
