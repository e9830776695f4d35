// sarnvpn-ctl against the real sarn-tunneld: the daemon runs in a network namespace of the test's
// own with the exit simulator in a second one, the tool talks to it over the control socket in
// the shared directory. A page behind the exit only arrives while the tool has the tunnel up. With
// the tunnel up, the app's live Guardian source reads the daemon's flow report and clears it.
#include "tunneld_bed.hpp"

#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>


namespace sarn::app {
namespace {


// Drives the real daemon through sarnvpn-ctl and takes a page fetched from the client namespace as
// proof of the tunnel's state, beside what the tool reports. The fixture brings up the bed before
// each test, and each test connects, checks and disconnects by separate tool runs, so the tunnel's
// state between them is the daemon's. The second test also talks to the daemon from its own
// process, through the app's service classes.
constexpr const char* kWebAddress = "10.200.19.1";
constexpr const char* kPage = "hello from sarn test web";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CtlTunneld : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failure in SetUp keeps the test body from running, so the tests can rely on a
    // daemon that answers.
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    if (const auto failed = bed_.start({.tag = "ct", .subnet = 11, .webAddress = kWebAddress}); !failed.empty())
      FAIL() << failed;
  }

  // curl is silent and gives up after 20 seconds, and inClient() drops standard error, so an
  // unreachable page comes back as an empty string.
  std::string page() { return bed_.inClient(std::string("curl -s -m 20 http://") + kWebAddress + "/"); }
  std::string daemonOutput() { return bed_.daemonOutput(); }

  TunneldBed bed_;
};

TEST_F(CtlTunneld, ConnectStatusAndDisconnectDriveTheRealDaemon) {
  EXPECT_EQ(page(), "") << "the web server must be out of reach without the tunnel";
  const auto env = bed_.ctlEnv();

  CtlRun run = runCtl({"status"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "state: disconnected\n")) << run.output;

  // The 60 seconds exceed the 45 the tool itself waits, so a slow connect ends with the tool's own
  // message and status, not with a kill.
  run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  EXPECT_TRUE(has(run.output, "state: connected\nconnected since: 20")) << run.output;
  EXPECT_EQ(page(), kPage) << daemonOutput();

  run = runCtl({"status"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "state: connected\nconnected since: 20")) << run.output;

  run = runCtl({"disconnect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  EXPECT_TRUE(has(run.output, "state: disconnected\n")) << run.output;
  EXPECT_EQ(page(), "") << "the tunnel is still up";

  run = runCtl({"status"}, env);
  EXPECT_TRUE(has(run.output, "state: disconnected\n")) << run.output;
}

TEST_F(CtlTunneld, TheGuardianSourceReadsAndClearsTheFlowReport) {
  const auto env = bed_.ctlEnv();
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  ASSERT_EQ(page(), kPage) << daemonOutput();

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "guardian-netns");
  auto service = bed_.service(queue, runtime);
  LiveGuardianSource live(service, service, bed_.tunnelBundle());
  const auto ask = [&](bool clear) {
    // The outer optional tells whether a reply came, the inner one whether it held a report. ask()
    // returns an empty result for both failures, but only a missing reply fails the check below.
    std::optional<std::optional<kit::GuardianFlows>> out;
    auto done = [&](std::optional<kit::GuardianFlows> r) { out.emplace(std::move(r)); };
    clear ? live.clear(done) : live.flows(done);
    // Replies wait in the manual queue until drain() runs them on this thread, so the polling
    // itself is what delivers them.
    EXPECT_TRUE(sarn::testing::eventually([&] {
      queue.drain();
      return out.has_value();
    }, 30s));
    return out ? *out : std::nullopt;
  };
  const auto report = ask(false);
  ASSERT_TRUE(report) << daemonOutput();
  // page() asks for the address and not a name, so the flow's host is that address. The fetch
  // above has to come first, or there would be no such flow to find.
  const auto web = std::find_if(report->flows.begin(), report->flows.end(),
                                [](const kit::GuardianFlow& f) { return f.host == kWebAddress; });
  ASSERT_NE(web, report->flows.end()) << report->toJSON().dump();
  EXPECT_GT(web->totalBytes(), 0);

  const auto cleared = ask(true);
  ASSERT_TRUE(cleared) << daemonOutput();
  EXPECT_TRUE(cleared->flows.empty()) << cleared->toJSON().dump();
  service.reset();

  run = runCtl({"disconnect"}, env, 60s);
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace sarn::app
