// Start and stop with the real endpoint race against exit simulators on loopback.
#include "sarnsocket.h"

#include "sarnsocket/lifecycle.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/noise.hpp"

#include "exitsim/exitsim.hpp"
#include <runtime/c_string.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace ss;
using namespace std::chrono_literals;

// Pairs the returned C string with ss_free_string, so the tests can compare plain std::string
// values.
std::string take(char* s) { return sarn::take(s, ss_free_string, "<null>"); }

// Joins the JSON by hand without escaping, so hosts must be plain text. The endpoints keep the
// order in which they are given.
std::string config_for(const std::string& pubkey_hex, const std::vector<std::pair<std::string, std::uint16_t>>& eps) {
  std::string entries;
  for (const auto& [host, port] : eps) {
    if (!entries.empty()) entries += ",";
    entries += R"({"host":")" + host + R"(","port":)" + std::to_string(port) + "}";
  }
  return R"({"transport":{"sarnsocket":{"pubkey":")" + pubkey_hex + R"(","upgrade_hosts":["exit.test"],"entries":[)" +
         entries + "]}}}";
}

// The tests share the process-wide core, so a run left from before is stopped and waited for
// before any setting changes. The empty race and front factory take away replacements, which
// leaves the core's own race to run.
class LifecycleWithExit : public ::testing::Test {
 protected:
  void SetUp() override {
    ss_stop();
    ASSERT_TRUE(core::process_core().wait_idle(30s));
    core::process_core().set_race({});
    core::process_core().set_timing({});
    core::process_core().set_front_factory({});
    core::process_core().state().set_client_id("exit-test");
    ss_set_timezone("Europe/Berlin");
  }
  void TearDown() override {
    ss_stop();
    // A cancelled run may still be winding down after ss_stop(); the long bound lets it end before
    // the next test uses the same core.
    EXPECT_TRUE(core::process_core().wait_idle(70s));
    core::process_core().set_timing({});
  }
};

TEST_F(LifecycleWithExit, StartsAgainstTheSimulator) {
  sarn::exitsim::ExitSim sim;
  ss_load_config(config_for(noise::to_hex(sim.public_key()), {{"127.0.0.1", sim.port()}}).c_str());
  const std::string label = "127.0.0.1:" + std::to_string(sim.port());
  EXPECT_EQ(take(ss_start(0)), "ok:http:" + label);
  EXPECT_TRUE(ss_is_running());
  EXPECT_EQ(take(ss_get_race_status()), "won:" + label);
  EXPECT_EQ(take(ss_connection_status()), R"({"carrier":"http:)" + label + R"(","running":true})");
  EXPECT_GE(sim.upgrades(), 1u);  // the winning carrier was opened (and closed at once)
  // The run's front speaks SOCKS5.
  {
    asio::io_context io;
    asio::ip::tcp::socket c(io);
    c.connect({asio::ip::address_v4::loopback(), ss_socks_port()});
    // SOCKS5 version 5, one method offered, method 0 (no authentication). The reply repeats the
    // version and names the chosen method.
    const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
    asio::write(c, asio::buffer(greeting));
    std::uint8_t reply[2] = {};
    asio::read(c, asio::buffer(reply));
    EXPECT_EQ(reply[0], 0x05);
    EXPECT_EQ(reply[1], 0x00);
  }
  ss_stop();
  EXPECT_FALSE(ss_is_running());
  // Stopping clears the running state but keeps the outcome of the last race.
  EXPECT_EQ(take(ss_get_race_status()), "won:" + label);
}

TEST_F(LifecycleWithExit, WrongKeyAndClosedPortFail) {
  sarn::exitsim::ExitSim sim;
  // 64 hex digits have the form of a 32-byte key, but it is not the simulator's, so reaching its
  // port is not enough to win.
  const std::string other_key(64, 'a');
  // The bounds are nested, 3 s per attempt within 5 s for the race within 60 s for the start, so
  // the race reports its failure before the start could time out.
  core::process_core().set_timing({.start_wait = 60s, .race_budget = 5s, .attempt_window = 3s});
  ss_load_config(config_for(other_key, {{"127.0.0.1", sim.port()}, {"127.0.0.1", 1}}).c_str());
  EXPECT_EQ(take(ss_start(0)), "err:no http endpoint reachable");
  EXPECT_EQ(take(ss_get_race_status()), "failed");
  EXPECT_FALSE(ss_is_running());
  EXPECT_EQ(ss_socks_port(), 0);
}

TEST_F(LifecycleWithExit, SilentExitTimesOutAndNeverServes) {
  sarn::exitsim::Options o;
  o.silent = true;
  sarn::exitsim::ExitSim sim(o);
  // The simulator accepts but stays silent, so the 300 ms bound on the start runs out first. That
  // is why the error differs from the one for an unreachable endpoint.
  core::process_core().set_timing({.start_wait = 300ms});
  ss_load_config(config_for(noise::to_hex(sim.public_key()), {{"127.0.0.1", sim.port()}}).c_str());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(take(ss_start(0)), "err:endpoint selection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The cancelled run ends without ever serving.
  for (int i = 0; i < 20; ++i) {
    // Polls for about 200 ms, since a run that ignored its cancellation would show up as running
    // after the start had returned.
    EXPECT_FALSE(ss_is_running());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(core::process_core().wait_idle(70s));
  EXPECT_FALSE(ss_is_running());
  EXPECT_EQ(ss_socks_port(), 0);
}

}  // namespace
