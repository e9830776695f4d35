// sarnvpn-ctl's tunnel commands as child processes. The bundle names the fake daemon as the program
// to start, so the tool's own activation brings it up on the first connect.
#include "ctl_support.hpp"

#include <platform/testing/child_process.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace sarn::app {
namespace {

using platform::testing::ChildProcess;
using sarn::testing::eventually;

// The daemon the tool started outlives it; the test ends it.
class DaemonReaper {
 public:
  explicit DaemonReaper(std::filesystem::path pidFile) : pidFile_(std::move(pidFile)) {}
  ~DaemonReaper() {
    if (const auto p = pid()) ::kill(*p, SIGTERM);
  }
  std::optional<pid_t> pid() const {
    std::ifstream in(pidFile_);
    pid_t p = 0;
    if (in >> p && p > 0) return p;
    return std::nullopt;
  }

 private:
  std::filesystem::path pidFile_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

CtlEnvironment tunnelEnvironment(const std::string& daemon) {
  return CtlEnvironment({{"BrandTunnelBundleID", "com.sarnvpn.test.tunnel.sysext"},
                         {"SarnTunnelDaemon", daemon},
                         {"SarnTunnelDaemonUID", std::to_string(::geteuid())}});
}

TEST(SarnvpnCtlTunnel, StatusOnlyObservesConnectStartsTheDaemonDisconnectStopsTheTunnel) {
  auto ctl = tunnelEnvironment(SARN_FAKE_TUNNELD);
  auto env = ctl.env();
  const auto pidFile = ctl.path() / "daemon.pid";
  env["SARN_FAKE_TUNNELD_PIDFILE"] = pidFile.string();
  DaemonReaper reaper(pidFile);

  // No daemon yet: said plainly, with where it looked, and exit 3 as `systemctl status` does.
  CtlRun run = runCtl({"status"}, env);
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_EQ(run.out, "state: the tunnel daemon is not reachable (no answer at " +
                         (ctl.path() / "shared" / kAppGroup / "tunnel.sock").string() + ")\n");
  EXPECT_EQ(run.err, "sarnvpn-ctl: the tunnel daemon is not running; \"sarnvpn-ctl connect\" starts it\n");
  EXPECT_FALSE(reaper.pid()) << "status started the daemon";

  // A region the tool cannot check, before any configuration was fetched.
  run = runCtl({"region", "xx"}, env);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.err, "sarnvpn-ctl: no configuration is loaded yet, so region xx cannot be checked; run \"sarnvpn-ctl "
                     "config fetch\" first, or choose auto\n");

  run = runCtl({"connect"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "state: connected\nconnected since: 20")) << run.output;
  EXPECT_EQ(run.err, "") << "no log lines without -v";
  ASSERT_TRUE(reaper.pid()) << "connect did not start the daemon";

  // A status of a connected tunnel waits for its first sample of the counters.
  run = runCtl({"status"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "state: connected\nconnected since: 20")) << run.output;
  EXPECT_TRUE(has(run.output, "download: ") && !has(run.output, "download: -")) << run.output;
  // Totals as a terminal writes them: "0 B", "1.5 KiB", never "Zero KB".
  EXPECT_FALSE(has(run.output, "Zero")) << run.output;
  EXPECT_TRUE(run.out.find("received: ") != std::string::npos &&
              run.out.find(" B\n", run.out.find("received: ")) != std::string::npos) << run.out;

  {
    // --watch keeps printing the tunnel's changes until it is told to stop.
    ChildProcess watch({SARNVPN_CTL, "status", "--watch"},
                       ChildProcess::Environment(env.begin(), env.end()));
    ASSERT_TRUE(watch.waitForLine("state: connected", 30s)) << watch.errorOutput();
    const auto disconnect = runCtl({"disconnect"}, env);
    EXPECT_EQ(disconnect.status, 0) << disconnect.output;
    EXPECT_TRUE(has(disconnect.output, "state: disconnected\n")) << disconnect.output;
    EXPECT_TRUE(watch.waitForLine("state: disconnected", 30s)) << "the watcher did not see the disconnect";
    EXPECT_EQ(watch.stop(SIGTERM, 10s), 128 + SIGTERM) << watch.errorOutput();
  }
  {
    // Interrupted from the terminal: 130, as shells expect.
    ChildProcess watch({SARNVPN_CTL, "status", "--watch"}, ChildProcess::Environment(env.begin(), env.end()));
    ASSERT_TRUE(watch.waitForLine("state: disconnected", 30s)) << watch.errorOutput();
    EXPECT_EQ(watch.stop(SIGINT, 10s), 130) << watch.errorOutput();
  }

  run = runCtl({"region", "auto"}, env);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "region: auto (used at the next connect)")) << run.output;

  for (const auto& args : std::vector<std::vector<std::string>>{{"status", "--all"}, {"region"}, {"connect", "now"}})
    EXPECT_EQ(runCtl(args, env).status, 2) << args[0];

  // With a configuration: a region outside its list is refused by name.
  ctl.store()->setObject(kit::Object(std::string(R"({"version":"1","regions":{"de":{"label":"Germany"}}})")), "config");
  run = runCtl({"region", "xx"}, env);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.err, "sarnvpn-ctl: region xx is not in the list; the regions are: auto, de\n");
}

TEST(SarnvpnCtlTunnel, ConnectFailsWithTheReasonWhenTheDaemonCannotStart) {
  auto ctl = tunnelEnvironment("/nonexistent/sarn-tunneld");
  const CtlRun run = runCtl({"connect"}, ctl.env());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(has(run.output, "state: error\n")) << run.output;
  EXPECT_TRUE(has(run.output, "last error: The tunnel daemon is not installed: /nonexistent/sarn-tunneld does not exist.\n"))
      << run.output;
  EXPECT_EQ(run.err, "") << "the system's words only in the log";
  const CtlRun verbose = runCtl({"-v", "connect"}, ctl.env());
  EXPECT_TRUE(has(verbose.err, "No such file or directory")) << verbose.err;
}

}  // namespace
}  // namespace sarn::app
