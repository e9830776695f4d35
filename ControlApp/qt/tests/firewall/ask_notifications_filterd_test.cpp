// A held connection answered from a desktop notification: the real sarn-filterd in enforce mode
// holds a curl copy (uid 65534) in a network namespace; the controller hands the question to the
// notifier, which posts it to the test notification server on a private session bus; the server's
// action answers it.
#include "shell/desktop_app_notifications.hpp"
#include "shell/qt_main_queue.hpp"

#include <sarnvpn/firewall/ask_notifier.hpp>
#include <sarnvpn/firewall/live_mac_firewall.hpp>
#include <sarnvpn/testing/recording_app_notifications.hpp>

#include <notify_server/test_notify_server.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/qt/desktop_notifier.hpp>
#include <platform/testing/child_process.hpp>
#include <platform/testing/private_bus.hpp>
#include <platform/testing/qt_event_loop.hpp>
#include <support/filterd_world.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <fstream>
#include <future>
#include <sstream>

namespace sarn::app {
namespace {

using filter::testing::FilterWorld;
using sarn::testing::TestNotifyServer;
using namespace std::chrono_literals;

constexpr int kCurlCouldNotConnect = 7;

using platform::testing::coreApplication;
using platform::testing::spinUntil;

// The filter daemon in enforce mode: every new flow of an app without a rule is held and asked about.
void startEnforcing(FilterWorld& world) {
  ASSERT_EQ(world.failure(), "");
  firewall::FWRules enforce;
  enforce.mode = firewall::FWRules::Mode::enforce;
  world.writeRules(enforce);
  std::string why;
  ASSERT_TRUE(world.startDaemon(why)) << why;
}

TEST(AskNotificationsWithFilterd, AHeldFlowIsAnsweredFromTheNotification) {
  SARN_NEED_PRIVATE_BUS();
  if (const auto why = filter::testing::worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
  coreApplication();
  FilterWorld world;
  const auto program = world.app("curl-noticed");
  ASSERT_NO_FATAL_FAILURE(startEnforcing(world));

  TestNotifyServer server(world.root() / "notify-calls", "actions,body");
  platform::qt::DesktopNotifier client(QDBusConnection::sessionBus(),
                                       {.appName = "SarnVPN", .appIcon = "sarnvpn", .desktopEntry = "sarnvpn"});
  DesktopAppNotifications notifications(&client);
  QtMainQueue queue(&client);
  auto made = platform::linux_impl::InotifyNotifyCenter::create(world.sharedDirectory());
  ASSERT_TRUE(made) << made.error;
  std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> center = std::move(*made.value);
  center->startThread();
  testing::FakeWindowPresence presence;  // no main window: notifications are shown
  Navigation navigation;
  std::unique_ptr<LiveMacFirewall> fw;
  LiveAskNotifier notifier({.queue = &queue, .notifications = &notifications, .presence = &presence,
                            .navigation = &navigation, .firewall = [&] { return fw.get(); }, .texts = {}});
  fw = std::make_unique<LiveMacFirewall>(LiveMacFirewall::Services{
      .queue = &queue, .store = world.store(), .group = FilterWorld::kGroup, .notify = center, .notifier = &notifier});
  notifier.start();

  struct Case {
    const char* action;
    int status;
  };
  for (const auto& c : {Case{"allow-once", 0}, Case{"block-once", kCurlCouldNotConnect}}) {
    SCOPED_TRACE(c.action);
    const auto before = server.calls("Notify").size();
    auto curl = std::async(std::launch::async, [&] { return world.curl(program, "http://198.51.100.2:8080/"); });
    ASSERT_TRUE(spinUntil([&] { return server.calls("Notify").size() > before; }));
    const auto n = server.calls("Notify").back();
    ASSERT_EQ(fw->asks().size(), 1u);
    EXPECT_EQ(n["summary"], "curl-noticed wants to reach " + fw->asks()[0].host);
    EXPECT_EQ(n["body"], "Port 8080. Allowed if nobody answers in time.");
    ASSERT_TRUE(spinUntil([&] { return client.shows(QString::fromStdString("firewall-ask-path:" + program.string())); }));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.command("action " + std::to_string(n["id"].get<int>()) + " " + c.action));
    ASSERT_TRUE(spinUntil([&] { return curl.wait_for(0s) == std::future_status::ready; }, 30s));
    const auto r = curl.get();
    EXPECT_EQ(r.status, c.status) << r.err;
    // Answered, not let through by the filter's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // The answered question leaves, and with it the notification.
    ASSERT_TRUE(spinUntil([&] { return fw->asks().empty() && server.calls("CloseNotification").size() > 0; }));
  }
  fw.reset();
}

// The same road through the app itself: `sarnvpn` offscreen with only its panel open (no main
// window, so nothing holds the notifications back), on the world's shared directory.
TEST(AskNotificationsWithFilterd, TheAppPostsTheQuestionAndItsActionAnswersIt) {
  SARN_NEED_PRIVATE_BUS();
  if (const auto why = filter::testing::worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
  FilterWorld world;
  const auto program = world.app("curl-app-asked");
  ASSERT_NO_FATAL_FAILURE(startEnforcing(world));

  // The installed bundle list with the world's group.
  std::stringstream plist;
  plist << std::ifstream(SARN_TEST_INFO_PLIST).rdbuf();
  std::string text = plist.str();
  const std::string installedGroup = "<key>BrandAppGroup</key>";
  const auto at = text.find(installedGroup);
  ASSERT_NE(at, std::string::npos);
  const auto open = text.find("<string>", at) + 8;
  text.replace(open, text.find("</string>", open) - open, FilterWorld::kGroup);
  const auto home = world.root() / "home";
  std::filesystem::create_directories(home / "run");
  std::ofstream(world.root() / "app-Info.plist") << text;

  TestNotifyServer server(world.root() / "app-notify-calls", "actions,body");
  platform::testing::ChildProcess app(
      {SARNVPN_BINARY, "--panel"}, platform::testing::ChildProcess::OutputFile{world.root() / "sarnvpn.log"},
      {{"QT_QPA_PLATFORM", "offscreen"},
       {"SARNVPN_INFO_PLIST", (world.root() / "app-Info.plist").string()},
       {"SARNVPN_SHARED_ROOT", (world.root() / "shared").string()},
       {"HOME", home.string()},
       {"XDG_RUNTIME_DIR", (home / "run").string()}});
  const auto log = [&] {
    std::stringstream out;
    out << std::ifstream(world.root() / "sarnvpn.log").rdbuf();
    return out.str();
  };

  for (const auto& [action, status] : {std::pair{"allow-once", 0}, std::pair{"block-once", kCurlCouldNotConnect}}) {
    SCOPED_TRACE(action);
    const auto before = server.calls("Notify").size();
    auto curl = std::async(std::launch::async, [&] { return world.curl(program, "http://198.51.100.2:8080/"); });
    ASSERT_TRUE(server.waitForCalls("Notify", before + 1, 20s)) << log();
    const auto n = server.calls("Notify").back();
    EXPECT_EQ(n["summary"].get<std::string>().rfind("curl-app-asked wants to reach ", 0), 0u) << n.dump();
    EXPECT_EQ(n["hints"]["urgency"], 2);
    // The app learns the server's id from the reply to its call, which may still be on its way: an
    // action it cannot place yet is dropped, so the click is repeated, as a user would (a click on
    // an answered question answers nothing).
    const auto began = std::chrono::steady_clock::now();
    for (int click = 0; click < 20 && curl.wait_for(0s) != std::future_status::ready; ++click) {
      ASSERT_TRUE(server.command("action " + std::to_string(n["id"].get<int>()) + " " + action));
      curl.wait_for(500ms);
    }
    ASSERT_EQ(curl.wait_for(30s), std::future_status::ready);
    const auto r = curl.get();
    EXPECT_EQ(r.status, status) << r.err << log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
}

}  // namespace
}  // namespace sarn::app
