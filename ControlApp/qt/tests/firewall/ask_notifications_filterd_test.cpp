// A held connection answered from a desktop notification: the real sarn-filterd in enforce mode
// holds a curl copy (uid 65534) in a network namespace; the controller hands the question to the
// notifier, which posts it to the test notification server on a private session bus; the server's
// action answers it.
#include "shell/desktop_app_notifications.hpp"
#include "shell/qt_main_queue.hpp"

#include <sarnvpn/firewall/ask_notifier.hpp>
#include <sarnvpn/firewall/live_mac_firewall.hpp>
#include <sarnvpn/testing/recording_notifications.hpp>

#include <notify_server/test_notify_server.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/qt/desktop_notifier.hpp>
#include <platform/testing/private_bus.hpp>
#include <platform/testing/qt_event_loop.hpp>
#include <support/filterd_world.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <future>

namespace sarn::app {
namespace {

using filter::testing::FilterWorld;
using sarn::testing::TestNotifyServer;
using namespace std::chrono_literals;

constexpr int kCurlCouldNotConnect = 7;

using platform::testing::coreApplication;
using platform::testing::spinUntil;

TEST(AskNotificationsWithFilterd, AHeldFlowIsAnsweredFromTheNotification) {
  SARN_NEED_PRIVATE_BUS();
  if (const auto why = filter::testing::worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
  coreApplication();
  FilterWorld world;
  ASSERT_EQ(world.failure(), "");
  const auto program = world.app("curl-noticed");
  firewall::FWRules enforce;
  enforce.mode = firewall::FWRules::Mode::enforce;
  world.writeRules(enforce);
  std::string why;
  ASSERT_TRUE(world.startDaemon(why)) << why;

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

}  // namespace
}  // namespace sarn::app
