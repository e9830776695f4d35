// The rules page's model against the real sarn-tunneld: the daemon runs in a network namespace of
// the test's own with the exit simulator in a second one that serves "web.test"; sarnvpn-ctl
// brings the tunnel up, the model writes the daemon's settings store and sends through the live
// source over the control socket. A denied name is refused through the tunnel until it is cleared;
// switching protection off is stored and answered.
#include "ctl_support.hpp"

#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/guardian/rules_page_model.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include "support/daemon_runner.hpp"
#include "support/exit_world.hpp"

#include <SarnVPNKit/guardian/message.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace sarn::app {
namespace {

using bridge::testing::sh_out;
using nlohmann::json;
using tunnel::testing::DaemonRunner;
using tunnel::testing::ExitWorld;

constexpr const char* kWebAddress = "10.200.23.1";
constexpr const char* kPage = "hello from sarn test web";

class RulesTunneld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    if (const auto failed = world_.start({"rt", 15, kWebAddress, "web.test", SARN_EXITSIM, dir_ / "exitsim.out"});
        !failed.empty())
      FAIL() << failed;
    const auto bundle =
        platform::linux_impl::PlistBundleInfo::load(std::filesystem::path(SARN_TUNNELD).parent_path() / "Info.plist");
    ASSERT_TRUE(bundle);
    const std::string appGroup = bundle->text("BrandAppGroup").value_or("");
    tunnelBundle_ = bundle->text("BrandTunnelBundleID").value_or("");
    ctl_.emplace(std::map<std::string, std::string>{
        {"BrandAppGroup", appGroup}, {"BrandTunnelBundleID", tunnelBundle_}, {"SarnTunnelDaemon", SARN_TUNNELD}});
    const auto sharedRoot = ctl_->path() / "shared";
    const auto shared = sharedRoot / appGroup;
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    socket_ = shared / "tunnel.sock";

    store_ = kit::SharedDefaults::create(shared, appGroup);
    store_->setObject(kit::Object(json{{"transport_order", {"sarnsocket"}},
                                       {"transport",
                                        {{"sarnsocket",
                                          {{"pubkey", world_.exitKey()},
                                           {"mux", false},
                                           {"upgrade_hosts", {"exit.test"}},
                                           {"entries", {{{"host", "exit.test"}, {"port", world_.exitPort()}}}}}}}}}
                                      .dump()),
                      "config");
    store_->setObject(kit::Object("00112233445566778899aabbccddeeff"), "cid");

    daemon_ = std::make_unique<DaemonRunner>(
        DaemonRunner::Options{SARN_TUNNELD, world_.clientName(), {}, sharedRoot, dir_ / "state", {"--dns", "resolv.conf"}, {}},
        dir_ / "daemon.out");
    std::string why;
    ASSERT_TRUE(daemon_->waitReady(why)) << why;
  }

  void TearDown() override { daemon_.reset(); }

  // A fetch of the name through the tunnel's SOCKS front, which resolves it at the exit.
  std::string fetch() {
    return sh_out("ip netns exec " + world_.clientName() +
                  " curl -s -m 20 --socks5-hostname 127.0.0.1:1085 http://web.test/ 2>/dev/null");
  }
  std::string daemonOutput() { return daemon_->process().output(); }

  platform::testing::TempDir dir_{"sarn-rules-tunneld"};
  ExitWorld world_;
  std::filesystem::path socket_;
  std::string tunnelBundle_;
  std::optional<CtlEnvironment> ctl_;
  std::shared_ptr<kit::SharedDefaults> store_;
  std::unique_ptr<DaemonRunner> daemon_;
};

TEST_F(RulesTunneld, ADeniedNameIsRefusedUntilClearedAndProtectionOffIsStoredAndAnswered) {
  const auto env = ctl_->env();
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  ASSERT_EQ(fetch(), kPage) << daemonOutput();

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "rules-netns");
  auto service = DaemonTunnelService::create(
      queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = socket_,
                                                                         .daemonUid = ::geteuid(),
                                                                         .reconnectInterval = 20ms}));
  auto source = std::make_shared<FirstPartyFiltered>(std::make_shared<LiveGuardianSource>(service, service, tunnelBundle_));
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
