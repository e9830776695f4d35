// The live Guardian source over the real control socket, against sarn-fake-tunneld started as a
// child process with Guardian fixture files: the flow report, clearing and scoring now reach the
// daemon and their answers decode.
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/guardian_tunneld.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>


namespace sarn::app {
namespace guardian_source_daemon_test {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using sarn::testing::eventually;

// Runs LiveGuardianSource against a child daemon whose replies are read from files in a fixtures
// directory. The tunnel is opened first, and a request made before connect() has to come back
// empty and leave the daemon's message log empty. After connect() the same request returns the
// fixture's report. Answers arrive through the manual queue, so each wait goes through
// tunneld.until.
constexpr const char* kBundle = "com.sarnvpn.test.guardian";

TEST(GuardianSourceOverTheDaemon, FlowsClearAndScoreNow) {
  TempDir dir{"sarn-guardian-daemon"};
  TempDir fixtures{"sarn-guardian-daemon-fixtures"};
  kit::GuardianFlow f;
  f.host = "a.example";
  f.ports = {443};
  f.bytesDown = 4096;
  f.portBytes = {{443, 4096}};
  // The two reports differ, 30 seconds with one flow against 0 seconds with none, so a reply
  // served from the wrong file fails a check.
  std::ofstream(fixtures / "guardian-flows") << kit::GuardianFlows{30, {f}}.toJSON().dump();
  std::ofstream(fixtures / "guardian-flows-clear") << kit::GuardianFlows{0, {}}.toJSON().dump();

  testing::ManualMainQueue queue;
  testing::GuardianTunneld tunneld(queue, SARN_FAKE_TUNNELD, dir.path(), fixtures.path(), kBundle);
  const auto until = [&](const std::function<bool()>& done) { return tunneld.until(done); };
  const auto opened = tunneld.open();
  ASSERT_FALSE(opened) << *opened;
  auto& service = tunneld.service;

  LiveGuardianSource live(service, service, kBundle);
  // The outer optional records that the callback ran, the inner one holds its answer. A request
  // answered with nothing therefore differs from one that was never answered, which fails the
  // expectation.
  const auto flows = [&](bool clear) {
    std::optional<std::optional<kit::GuardianFlows>> out;
    auto done = [&](std::optional<kit::GuardianFlows> r) { out.emplace(std::move(r)); };
    clear ? live.clear(done) : live.flows(done);
    EXPECT_TRUE(until([&] { return out.has_value(); }));
    return out ? *out : std::nullopt;
  };
  EXPECT_FALSE(flows(false)) << "not connected: nothing is sent";
  EXPECT_TRUE(testing::guardianMessagesLogged(fixtures.path()).empty());

  const auto connected = tunneld.connect();
  ASSERT_FALSE(connected) << *connected;

  const auto report = flows(false);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (kit::GuardianFlows{30, {f}}));
  live.scoreNow();
  const auto cleared = flows(true);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->flows.empty());
  // scoreNow has no callback to wait for, so the log is polled until it holds all three messages,
  // and then their order is compared.
  ASSERT_TRUE(until([&] { return testing::guardianMessagesLogged(fixtures.path()).size() == 3; }));
  EXPECT_EQ(testing::guardianMessagesLogged(fixtures.path()),
            (std::vector<std::string>{"guardian-flows", "guardian-score-now", "guardian-flows-clear"}));
}

}  // namespace guardian_source_daemon_test
}  // namespace sarn::app
