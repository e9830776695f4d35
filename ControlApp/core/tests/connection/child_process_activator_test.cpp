// Activation by starting the daemon as a child process (the fake daemon here), and the controller
// connecting through it.
#include <sarnvpn/connection/child_process_activator.hpp>
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/recorded_activation.hpp>

#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using sarn::testing::eventually;
using testing::ManualMainQueue;
using testing::RecordedActivation;

constexpr const char* kActivatorBundle = "com.sarnvpn.test.tunnel.sysext";

// Signal 0 delivers nothing and only asks whether the pid exists. Errors other than ESRCH, such as
// EPERM, still mean there is a process. A child that exited but was not waited for also counts as
// alive, so false means it was reaped too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Activators are locals of the test bodies, so they are destroyed, and their daemons stopped,
// before the directory, queue and answers they work with.
class ChildActivation : public ::testing::Test {
 protected:
  TempDir dir{"sarn-child"};
  ManualMainQueue queue;
  RecordedActivation answers;

  // The daemon's --dir and `socketPath` must name the same directory, or the activator would look
  // for a socket nobody opens. `extra` goes after the usual arguments, and argv[0] is the program
  // name that failure texts begin with.
  ChildProcessActivator::Options options(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{SARN_FAKE_TUNNELD, "--dir", dir.path().string(), "--bundle", kActivatorBundle};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return {.argv = argv, .socketPath = dir / "tunnel.sock", .output = dir / "daemon.log", .readyTimeout = 20s,
            .stopWithActivator = true};
  }
  // Answers arrive through the manual queue, so they show up only while this loop drains it, on
  // the test's own thread. `n` is the total in `seen`, not the number of new ones. The 30 s wait
  // exceeds the 20 s readyTimeout, so a daemon that is late gives a failure text to look at
  // instead of no answer.
  bool answered(std::size_t n) {
    return eventually([&] {
      queue.drain();
      return answers.seen.size() >= n;
    }, 30s);
  }
};

TEST_F(ChildActivation, AReadyDaemonFinishesTheRequestAndIsReusedWhileItRuns) {
  std::optional<pid_t> pid;
  {
    // The inner scope ends the activator's life before the last check; the pid is copied out
    // because it is needed after that.
    ChildProcessActivator activator(queue, options());
    activator.submit(1, answers);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answers.seen[0], "finished 1");
    pid = activator.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(std::filesystem::exists(dir / "tunnel.sock"));
    activator.submit(2, answers);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(answers.seen[1], "finished 2");
    EXPECT_EQ(activator.pid(), pid) << "no second daemon";
  }
  EXPECT_FALSE(alive(*pid)) << "stopped with the activator";
}

TEST_F(ChildActivation, ADaemonThatDoesNotGetReadyFails) {
  // The limit shows up in the expected text: 300ms is written as 300 ms and 1000ms as 1 s. The
  // first row keeps 20 s so that the exit comes before the limit.
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::chrono::milliseconds limit;
    std::string text;
  } cases[] = {
      {"exits first", {"--exit", "3"}, 20s, "exited with status 3 before it was ready"},
      {"never says so", {"--notify", "none"}, 300ms, "was not ready within 300 ms"},
      {"another process says so", {"--notify", "child"}, 1000ms, "was not ready within 1 s"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The fixture's answers last across the rows. Without this, answered(1) would return at once
    // with the previous row's text.
    answers.seen.clear();
    auto o = options(k.extra);
    o.readyTimeout = k.limit;
    ChildProcessActivator activator(queue, o);
    activator.submit(7, answers);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answers.seen[0], "failed 7: " + std::string(SARN_FAKE_TUNNELD) + " " + k.text);
    // A daemon that was late is not left behind.
    EXPECT_TRUE(eventually([&] { return !activator.pid(); }, 10s));
  }
}

TEST_F(ChildActivation, ADaemonAlreadyAnsweringIsActive) {
  ChildProcessActivator first(queue, options());
  first.submit(1, answers);
  ASSERT_TRUE(answered(1));
  auto o = options();
  // This program cannot start, so "finished 2" can only come from the first activator's daemon
  // answering on the socket. The second activator therefore has no pid.
  o.argv = {"/nonexistent/daemon"};
  ChildProcessActivator second(queue, o);
  second.submit(2, answers);
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers.seen[1], "finished 2");
  EXPECT_FALSE(second.pid());

  std::filesystem::remove(dir / "tunnel.sock");  // nobody answers now: the program is tried
  second.submit(3, answers);
  ASSERT_TRUE(answered(3));
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // reason open.
  EXPECT_EQ(answers.seen[2].rfind("failed 3: ", 0), 0u) << answers.seen[2];
}

TEST_F(ChildActivation, TheControllerStartsTheDaemonAndConnects) {
  rt::Runtime runtime(1, 1, "child-test");
  // The daemon will run as the test's own user, hence geteuid as the expected uid. It does not
  // exist yet when the client is created, and the short reconnect interval keeps the later wait
  // small.
  auto service = DaemonTunnelService::create(
      queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = dir / "tunnel.sock",
                                                                         .daemonUid = ::geteuid(),
                                                                         .reconnectInterval = 20ms}));
  // Shared so that the test can still ask for the pid after the extension has taken its copy.
  auto activator = std::make_shared<ChildProcessActivator>(queue, options());
  MacTunnelController::Services s;
  s.queue = &queue;
  s.preferences = service;
  s.session = service;
  s.extension = std::make_shared<TunnelExtension>(activator);
  s.tunnelBundleID = kActivatorBundle;
  s.displayName = "SarnVPN";
  MacTunnelController controller(std::move(s));
  controller.start();
  const auto until = [&](auto done) {
    return eventually([&] {
      queue.drain();
      return done();
    }, 30s);
  };
  // Waiting for adoption first separates the two steps: up to here no daemon may run, and the
  // toggle is what starts one.
  ASSERT_TRUE(until([&] { return controller.adopted(); }));
  EXPECT_FALSE(activator->pid()) << "nothing started before a connect";
  controller.toggle();
  ASSERT_TRUE(until([&] { return controller.state().is(VpnState::Kind::connected); }))
      << "state " << static_cast<int>(controller.state().kind) << " " << controller.state().errorText;
  EXPECT_TRUE(activator->pid());
  // The queue's clock moves only through advance, while the daemon answers in real time from
  // another process. Each step of one second is therefore followed by a wait, and the second step
  // is taken only once the first sample is in.
  queue.advance(1s);
  ASSERT_TRUE(until([&] { return !controller.fields().upRate.empty(); })) << "the first sample";
  queue.advance(1s);
  ASSERT_TRUE(until([&] { return controller.fields().sessionTx == 2048; }));
  EXPECT_EQ(controller.fields().upRate, "2 KB/s");
  EXPECT_EQ(controller.fields().downRate, "4 KB/s");
}

}  // namespace
}  // namespace sarn::app
