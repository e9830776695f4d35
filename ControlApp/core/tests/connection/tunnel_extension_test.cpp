// Activation of the tunnel service before a connect: the outcomes, the messages that stop a
// connect, and the requests' shared callback.
#include "tunnel_fixture.hpp"

namespace sarn::app::test {
namespace {

using Kind = VpnState::Kind;
using Result = ActivationDelegate::Result;

// Compared in full with the controller's state and last error, so any change to the wording shown
// to the user has to be repeated here.
const std::string kApproval =
    "Approve starting the SarnVPN tunnel service when this computer asks for an administrator, then connect again.";
const std::string kReboot = "Restart this computer to finish updating the SarnVPN tunnel service, then connect again.";

// Uses the bundle whose connect waits for the activator. With kPlainBundle the fixture's
// connected() reaches the start without any answer from it, so these cases need kSysextBundle.
class ActivationTest : public TunnelTest {
 protected:
  void SetUp() override {
    make(kSysextBundle);
    started();
  }
  // The answer runs only after connect() has submitted its request, because the answers index into
  // activator->requests. The second drain lets the outcome reach the controller before the test
  // looks at its state.
  void connectAndAnswer(const std::function<void()>& answer) {
    controller->connect();
    queue.drain();
    answer();
    queue.drain();
  }
};

TEST_F(ActivationTest, AnActiveServiceLetsTheConnectGoOn) {
  connectAndAnswer([&] { activator->finish(0); });
  EXPECT_EQ(kind(), Kind::connecting);
  EXPECT_EQ(vpn->saves.size(), 1u);
  EXPECT_EQ(vpn->starts.size(), 1u);
}

TEST_F(ActivationTest, ApprovalAndRebootStopTheConnectWithAMessageThatStays) {
  // Both cases run on one controller, so the reboot case connects from the error left by the
  // approval case. Each answer therefore picks the newest request, size() - 1: index 0 in the
  // first round and index 1 in the second.
  const struct {
    const char* name;
    std::function<void(FakeTunnelActivator&)> answer;
    std::string text;
  } cases[] = {
      {"approval", [](FakeTunnelActivator& a) { a.needsApproval(a.requests.size() - 1); }, kApproval},
      {"reboot", [](FakeTunnelActivator& a) { a.finish(a.requests.size() - 1, Result::willCompleteAfterReboot); }, kReboot},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    connectAndAnswer([&] { k.answer(*activator); });
    EXPECT_EQ(controller->state(), VpnState::error(k.text));
    EXPECT_EQ(fields().lastError, k.text);
    EXPECT_TRUE(vpn->starts.empty());
    queue.advance(60s);
    EXPECT_EQ(controller->state(), VpnState::error(k.text)) << "no clearing";
    // A disconnected status keeps it too.
    vpn->push("CFG-x", SessionStatus{VpnStatus::disconnected, std::nullopt}, std::string(kSysextBundle));
    queue.drain();
    EXPECT_EQ(kind(), Kind::error);
  }
  // A later connect submits a new request.
  EXPECT_EQ(activator->requests.size(), 2u);
  // No drain follows, so the count going from 2 to 3 also shows that the request is submitted
  // inside connect() itself.
  controller->connect();
  EXPECT_EQ(activator->requests.size(), 3u);
}

TEST_F(ActivationTest, AnApprovalGivenLaterContinuesTheConnectByItself) {
  connectAndAnswer([&] { activator->needsApproval(0); });
  ASSERT_EQ(controller->state(), VpnState::error(kApproval));
  // The connect stopped before the controller held any configuration, so nothing has to be undone
  // if approval never comes.
  EXPECT_TRUE(controller->manager() == std::nullopt);
  // The same request, index 0, is finished here. Needing approval leaves it open with its
  // callback, which is why no second connect() is needed.
  activator->finish(0);  // an administrator allowed it
  queue.drain();
  EXPECT_EQ(kind(), Kind::connecting);
  EXPECT_EQ(vpn->starts.size(), 1u);
  EXPECT_EQ(fields().lastError, kApproval) << "only a connect() clears the last error";
}

// The activator's text becomes the error unchanged. Time does not clear it; dismissError() does.
TEST_F(ActivationTest, AFailedActivationIsAFailure) {
  connectAndAnswer([&] { activator->failWith(0, "Unit sarn-tunneld.service not found."); });
  EXPECT_EQ(controller->state(), VpnState::error("Unit sarn-tunneld.service not found."));
  queue.advance(60s);
  EXPECT_EQ(kind(), Kind::error);
  controller->dismissError();
  EXPECT_EQ(kind(), Kind::disconnected);
  EXPECT_TRUE(vpn->starts.empty());
}

TEST_F(ActivationTest, TwoQuickConnectsShareTheNewestCallback) {
  controller->connect();
  controller->connect();
  queue.drain();
  ASSERT_EQ(activator->requests.size(), 2u);
  // The first request's approval reaches the second callback; both requests stay open.
  activator->needsApproval(0);
  queue.drain();
  EXPECT_EQ(controller->state(), VpnState::error(kApproval));
  // The first finish clears the callback: the second request's finish is not reported.
  activator->finish(0);
  queue.drain();
  EXPECT_EQ(vpn->starts.size(), 1u);
  activator->finish(1);
  queue.drain();
  // Still one start: a second one here would mean that the finish of request 1 had run the connect
  // again.
  EXPECT_EQ(vpn->starts.size(), 1u);
}

// Drives TunnelExtension without a controller. Needing approval is an interim outcome that keeps
// the request and callback, while a failure is final and releases both.
TEST(TunnelExtension, KeepsTheRequestUntilItFinishesOrFails) {
  ManualMainQueue queue;
  auto activator = std::make_shared<FakeTunnelActivator>(queue);
  TunnelExtension ext(activator);
  std::vector<TunnelExtension::Outcome> seen;
  ext.activate([&](const TunnelExtension::Outcome& o) { seen.push_back(o); });
  const auto first = ext.request();
  ASSERT_TRUE(first);
  activator->needsApproval(0);
  queue.drain();
  EXPECT_EQ(ext.request(), first);
  EXPECT_TRUE(ext.hasCallback());
  activator->failWith(0, "denied");
  queue.drain();
  EXPECT_FALSE(ext.request());
  EXPECT_FALSE(ext.hasCallback());
  EXPECT_EQ(seen, (std::vector<TunnelExtension::Outcome>{TunnelExtension::Outcome::needsApproval(),
                                                         TunnelExtension::Outcome::failed("denied")}));
  // Without an activator every request fails at once.
  TunnelExtension none(nullptr);
  none.activate([&](const TunnelExtension::Outcome& o) { seen.push_back(o); });
  EXPECT_EQ(seen.back().kind, TunnelExtension::Outcome::Kind::failed);
}

}  // namespace
}  // namespace sarn::app::test
