// `sarnvpn` as a process: offscreen, without a session bus, tunnel daemon or tray.
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/child_process.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using sarn::platform::testing::ChildProcess;
using sarn::platform::testing::TempDir;

// Starts the real `sarnvpn` binary in a controlled environment and checks its exit status, its
// error output and how one launch talks to another. Each test has its own home, runtime and shared
// folders, so its launches meet only one another. A first launch stays running; a later one passes
// on its request, such as `--panel` or `--quit`, and exits, after which the test waits for the
// first to report or to end. Tests wait for the first launch's message before starting the next,
// or the two could race to be first.
class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "run", "shared"}) std::filesystem::create_directories(tmp.path() / d);
    // A runtime folder has to belong to its user alone, hence owner-only rights.
    std::filesystem::permissions(tmp.path() / "run", std::filesystem::perms::owner_all);
    // No DBUS_SESSION_BUS_ADDRESS, no DISPLAY: a headless session without a bus or tray.
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", (tmp.path() / "home").string()},
           {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()},
           {"SARNVPN_SHARED_ROOT", (tmp.path() / "shared").string()},
           {"SARNVPN_INFO_PLIST", SARN_TEST_INFO_PLIST},
           {"QT_QPA_PLATFORM", "offscreen"}};
  }
  // Puts the binary in front as argument 0 and lets `extra` win over the base environment. The
  // child inherits nothing, so a display or bus of the session running the tests can't leak in.
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args, const ChildProcess::Environment& extra = {}) {
    args.insert(args.begin(), SARNVPN_BINARY);
    auto e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    return std::make_unique<ChildProcess>(args, e, ChildProcess::Inherit::nothing);
  }
  // An empty result equals no number, so a comparison with 0 also fails when no exit status comes.
  std::optional<int> runToEnd(std::vector<std::string> args, const ChildProcess::Environment& extra = {}) {
    return run(std::move(args), extra)->waitExit();
  }

  TempDir tmp{"sarn-app-process"};
  ChildProcess::Environment env;
};

TEST_F(AppProcess, StartsTakesPanelAndQuitRequestsFromLaterLaunches) {
  auto app = run({});
  ASSERT_TRUE(app->waitForError("running")) << app->errorOutput();
  // The language the app runs in, for the root daemons' alerts.
  auto store = sarn::kit::SharedDefaults::create(tmp.path() / "shared" / "group.com.sarnvpn", "group.com.sarnvpn");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->stringArrayForKey("appPreferredLanguages"), std::vector<std::string>{"en"});
  EXPECT_EQ(runToEnd({"--panel"}), 0);
  EXPECT_TRUE(app->waitForError("panel shown")) << app->errorOutput();
  EXPECT_EQ(runToEnd({}), 0) << "a plain second launch raises the first and exits";
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app->waitExit(), 0) << app->errorOutput();
  EXPECT_EQ(runToEnd({"--quit"}), 0) << "nothing runs any more: nothing to quit";
}

TEST_F(AppProcess, FirstLaunchWithPanelOpensThePanel) {
  auto app = run({"--panel"});
  ASSERT_TRUE(app->waitForError("panel shown")) << app->errorOutput();
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app->waitExit(), 0);
}

TEST_F(AppProcess, RunsWithoutASettingsStore) {
  // The shared root is a file: no shared directory, so no store; the windows still come up.
  { std::ofstream(tmp.path() / "not-a-directory") << "x"; }
  auto app = run({}, {{"SARNVPN_SHARED_ROOT", (tmp.path() / "not-a-directory").string()}});
  ASSERT_TRUE(app->waitForError("running")) << app->errorOutput();
  EXPECT_EQ(runToEnd({"--settings"}), 0);
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app->waitExit(), 0) << app->errorOutput();
}

TEST_F(AppProcess, AStaleInstanceSocketIsReplaced) {
  const auto socket = tmp.path() / "run" / "com.sarnvpn.app.instance";
  {
    // A socket file left by a crashed app: bound once, nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the final
    // null.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // `bind` creates the socket file, and closing the descriptor doesn't remove it. What stays is
    // a path that exists but refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  auto app = run({});
  ASSERT_TRUE(app->waitForError("running")) << app->errorOutput();
  EXPECT_EQ(runToEnd({"--quit"}), 0);
  EXPECT_EQ(app->waitExit(), 0) << app->errorOutput();
}

TEST_F(AppProcess, BadInvocationsExitWithTheirStatus) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    ChildProcess::Environment env;
    int status;
    const char* says;
  } cases[] = {
      {"unknown option", {"--frobnicate"}, {}, 2, "usage: sarnvpn"},
      {"no display", {}, {{"QT_QPA_PLATFORM", ""}}, 1, "DISPLAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the "no display" case its own QT_QPA_PLATFORM replaces the `offscreen` from SetUp. With
    // no display variable in the environment either, the app must exit with 1 and name both of
    // them.
    auto p = run(c.args, c.env);
    EXPECT_EQ(p->waitExit(), c.status) << p->errorOutput();
    EXPECT_NE(p->errorOutput().find(c.says), std::string::npos) << p->errorOutput();
    if (std::string(c.name) == "no display") {
      EXPECT_NE(p->errorOutput().find("WAYLAND_DISPLAY"), std::string::npos);
    }
  }
}

}  // namespace
