// `sarnvpn` as a process: offscreen, without a session bus, tunnel daemon or tray.
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using sarn::platform::testing::TempDir;
using namespace std::chrono_literals;

// Runs a program as a child process and gathers what it writes to standard error, so the tests
// below can wait for a phrase or an exit status. The fixture builds the environment and starts the
// app through this class; further launches in the same test share its directories and steer the
// first one. Both wait methods feed the same buffer, and the destructor kills a child that has not
// been reaped.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int err[2];
    // O_CLOEXEC closes both pipe ends at exec, while the dup2 copy on descriptor 2 stays open.
    // Children launched later therefore don't keep another child's pipe open.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::clearenv();
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv needs the closing null. The pointers borrow from `args`, which lives until exec
      // replaces the process image.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    // A set `status_` means the child was already reaped, and its pid may belong to another
    // process by now.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until `text` shows up or `timeout` passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything read since the start, so text that arrived during an earlier
    // wait matches at once.
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check.
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      // The pipe has ended, but its last bytes may have held the text.
      if (!drain()) return output_.find(text) != std::string::npos;
    }
    return true;
  }
  // The exit status once the process ends within `timeout`; none if it is still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A normal exit keeps its code, and a signal adds 128: SIGKILL (9) gives 137. A failed
        // exec shows up as 127.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Waiting on the pipe paces the loop at up to 20 ms a turn, and emptying it keeps a
      // talkative child from blocking on a full pipe.
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) drain();
    }
    // Picks up what was written between the last read and the exit.
    drain();
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  // Reads all that is there without blocking. True means empty but still open; false means end of
  // file or another error.
  bool drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, std::size_t(n));
        continue;
      }
      return n < 0 && errno == EAGAIN;
    }
  }
  pid_t pid_ = -1;
  int err_ = -1;
  std::string output_;
  std::optional<int> status_;
};

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "run", "shared"}) std::filesystem::create_directories(tmp.path() / d);
    // The runtime directory is meant to be accessible to its owner only.
    std::filesystem::permissions(tmp.path() / "run", std::filesystem::perms::owner_all);
    // No DBUS_SESSION_BUS_ADDRESS, no DISPLAY: a headless session without a bus or tray.
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", (tmp.path() / "home").string()},
           {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()},
           {"SARNVPN_SHARED_ROOT", (tmp.path() / "shared").string()},
           {"SARNVPN_INFO_PLIST", SARN_TEST_INFO_PLIST},
           {"QT_QPA_PLATFORM", "offscreen"}};
  }
  Process run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), SARNVPN_BINARY);
    auto e = env;
    // Overrides go into a copy, so later launches in the same test get the plain environment
    // again.
    for (auto& [k, v] : extra) e[k] = v;
    // Built directly in the caller's variable; a copy's destructor would kill the child and close
    // the descriptor.
    return Process(args, e);
  }
  // If the launch outlasts waitExit's 10 s, the result is empty, which equals no expected status,
  // and `p` kills the child on return.
  std::optional<int> runToEnd(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    Process p = run(std::move(args), std::move(extra));
    return p.waitExit();
  }

  TempDir tmp{"sarn-app-process"};
  std::map<std::string, std::string> env;
};

TEST_F(AppProcess, StartsTakesPanelAndQuitRequestsFromLaterLaunches) {
  Process app = run({});
  ASSERT_TRUE(app.waitForOutput("running")) << app.output();
  // The language the app runs in, for the root daemons' alerts.
  auto store = sarn::kit::SharedDefaults::create(tmp.path() / "shared" / "group.com.sarnvpn", "group.com.sarnvpn");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->stringArrayForKey("appPreferredLanguages"), std::vector<std::string>{"en"});
  EXPECT_EQ(runToEnd({"--panel"}), 0);
  // Read from the first process: the second launch has already exited, so its request must have
  // reached the first.
  EXPECT_TRUE(app.waitForOutput("panel shown")) << app.output();
  EXPECT_EQ(runToEnd({}), 0) << "a plain second launch raises the first and exits";
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app.waitExit(), 0) << app.output();
  EXPECT_EQ(runToEnd({"--quit"}), 0) << "nothing runs any more: nothing to quit";
}

TEST_F(AppProcess, FirstLaunchWithPanelOpensThePanel) {
  Process app = run({"--panel"});
  ASSERT_TRUE(app.waitForOutput("panel shown")) << app.output();
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app.waitExit(), 0);
}

TEST_F(AppProcess, RunsWithoutASettingsStore) {
  // The shared root is a file: no shared directory, so no store; the windows still come up.
  { std::ofstream(tmp.path() / "not-a-directory") << "x"; }
  // Only this launch gets the override; the later ones use the usual shared root but the same
  // runtime directory.
  Process app = run({}, {{"SARNVPN_SHARED_ROOT", (tmp.path() / "not-a-directory").string()}});
  ASSERT_TRUE(app.waitForOutput("running")) << app.output();
  EXPECT_EQ(runToEnd({"--settings"}), 0);
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app.waitExit(), 0) << app.output();
}

TEST_F(AppProcess, AStaleInstanceSocketIsReplaced) {
  const auto socket = tmp.path() / "run" / "com.sarnvpn.app.instance";
  {
    // A socket file left by a crashed app: bound once, nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Closing the descriptor leaves the file that bind made, and the test means nothing unless it is
  // there.
  ASSERT_TRUE(std::filesystem::exists(socket));
  Process app = run({});
  ASSERT_TRUE(app.waitForOutput("running")) << app.output();
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app.waitExit(), 0) << app.output();
}

TEST_F(AppProcess, BadInvocationsExitWithTheirStatus) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* says;
  } cases[] = {
      {"unknown option", {"--frobnicate"}, {}, 2, "usage: sarnvpn"},
      {"no display", {}, {{"QT_QPA_PLATFORM", ""}}, 1, "DISPLAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p = run(c.args, c.env);
    EXPECT_EQ(p.waitExit(), c.status) << p.output();
    EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
    // `name` is a char pointer, so it is wrapped in a string to compare text, not addresses.
    if (std::string(c.name) == "no display") {
      EXPECT_NE(p.output().find("WAYLAND_DISPLAY"), std::string::npos);
    }
  }
}

}  // namespace
