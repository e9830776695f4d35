// The live Guardian source over the real control socket, against sarn-fake-tunneld started as a
// child process with Guardian fixture files: the flow report, clearing and scoring now reach the
// daemon and their answers decode.
#include <sarnvpn/connection/child_process_activator.hpp>
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/recorded_activation.hpp>

#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace sarn::app {
namespace guardian_source_daemon_test {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using sarn::testing::eventually;

constexpr const char* kBundle = "com.sarnvpn.test.guardian";

TEST(GuardianSourceOverTheDaemon, FlowsClearAndScoreNow) {
  TempDir dir{"sarn-guardian-daemon"};
  TempDir fixtures{"sarn-guardian-daemon-fixtures"};
  kit::GuardianFlow f;
  f.host = "a.example";
  f.ports = {443};
  f.bytesDown = 4096;
  f.portBytes = {{443, 4096}};
  std::ofstream(fixtures / "guardian-flows") << kit::GuardianFlows{30, {f}}.toJSON().dump();
  std::ofstream(fixtures / "guardian-flows-clear") << kit::GuardianFlows{0, {}}.toJSON().dump();

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "guardian-daemon-test");
  testing::RecordedActivation answers;
  ChildProcessActivator activator(
      queue, {.argv = {SARN_FAKE_TUNNELD, "--dir", dir.path().string(), "--bundle", kBundle, "--guardian",
                       fixtures.path().string()},
              .socketPath = dir / "tunnel.sock",
              .output = dir / "daemon.log",
              .readyTimeout = 20s,
              .stopWithActivator = true});
  const auto until = [&](const std::function<bool()>& done) {
    return eventually([&] {
      queue.drain();
      return done();
    }, 30s);
  };
  activator.submit(1, answers);
  ASSERT_TRUE(until([&] { return !answers.seen.empty(); }));
  ASSERT_EQ(answers.seen[0], "finished 1");

  auto service = DaemonTunnelService::create(
      queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = dir / "tunnel.sock",
                                                                         .daemonUid = ::geteuid(),
                                                                         .reconnectInterval = 20ms}));
  std::optional<ControlResult<TunnelConfiguration>> saved;
  service->save({"", kBundle, "SarnVPN", "SarnVPN", MacTunnelController::providerConfiguration(), true},
                [&](ControlResult<TunnelConfiguration> r) { saved = std::move(r); });
  ASSERT_TRUE(until([&] { return saved.has_value(); }));
  ASSERT_TRUE(*saved) << saved->failure().message;
  const std::string id = saved->value().identifier;

  LiveGuardianSource live(service, service, kBundle);
  const auto flows = [&](bool clear) {
    std::optional<std::optional<kit::GuardianFlows>> out;
    auto done = [&](std::optional<kit::GuardianFlows> r) { out.emplace(std::move(r)); };
    clear ? live.clear(done) : live.flows(done);
    EXPECT_TRUE(until([&] { return out.has_value(); }));
    return out ? *out : std::nullopt;
  };
  EXPECT_FALSE(flows(false)) << "not connected: nothing is sent";
  EXPECT_TRUE(testing::guardianMessagesLogged(fixtures.path()).empty());

  service->observe([](const SessionStatusChange&) {});
  std::optional<ControlResult<void>> started;
  service->start(id, [&](ControlResult<void> r) { started = std::move(r); });
  ASSERT_TRUE(until([&] { return started.has_value(); }));
  ASSERT_TRUE(*started) << started->failure().message;
  ASSERT_TRUE(until([&] { return service->status(id).status == VpnStatus::connected; }))
      << static_cast<int>(service->status(id).status);

  const auto report = flows(false);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (kit::GuardianFlows{30, {f}}));
  live.scoreNow();
  const auto cleared = flows(true);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->flows.empty());
  ASSERT_TRUE(until([&] { return testing::guardianMessagesLogged(fixtures.path()).size() == 3; }));
  EXPECT_EQ(testing::guardianMessagesLogged(fixtures.path()),
            (std::vector<std::string>{"guardian-flows", "guardian-score-now", "guardian-flows-clear"}));
  service.reset();
}

}  // namespace guardian_source_daemon_test
}  // namespace sarn::app
