// The Guardian centre end to end: the real tunnel controller polls sarn-fake-tunneld over the
// control socket, the events land in a real guard-events.json whose count comes back, and the
// tunnel's notice reaches the test notification server on a private session bus.
#include "shell/desktop_app_notifications.hpp"

#include <sarnvpn/connection/child_process_activator.hpp>
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <notify_server/test_notify_server.hpp>
#include <platform/qt/desktop_notifier.hpp>
#include <platform/testing/private_bus.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <QCoreApplication>
#include <QDBusConnection>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <unistd.h>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using sarn::testing::TestNotifyServer;
using testing::ManualMainQueue;

// The daemon's command line, the live source and the controller are all given this one id, so they
// speak of the same tunnel.
constexpr const char* kBundle = "com.sarnvpn.test.tunnel.sysext";

// Qt allows one application object per process, and it keeps references to argc and argv.
// Function-local statics give both tests the same instance and keep its arguments alive as long as
// it lives. Each test calls this before it touches the session bus.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "guardian_notices_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// The stream is a temporary, so it is flushed and closed when the statement ends. The text is
// therefore complete on disk before a process started later can read it.
void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(GuardianNotices, NotificationsAreAllowedOnlyWhileAServerOwnsTheName) {
  SARN_NEED_PRIVATE_BUS();
  app();
  using A = AppNotifications::Authorization;
  TempDir dir("sarn-guardian-notices");
  DesktopAppNotifications notifications;
  int changes = 0;
  auto sub = notifications.changed().connect([&] { ++changes; });
  EXPECT_EQ(notifications.authorization(), A::notDetermined);  // no client yet
  notifications.attach(nullptr);
  EXPECT_EQ(notifications.authorization(), A::denied);  // no bus: none was started
  platform::qt::DesktopNotifier notifier(QDBusConnection::sessionBus(), {.appName = "SarnVPN"});
  notifications.attach(&notifier);
  EXPECT_EQ(notifications.authorization(), A::denied);  // no server on the bus
  // Nothing is posted meanwhile, and nothing fails.
  notifications.post("notice-1", {.title = "T", .body = "B"}, {}, false, AppNotifications::Urgency::normal);
  // Taken after both attach() calls, so changes they may have announced do not count. The later
  // check asks for more than this number, not for an exact one.
  const int before = changes;
  auto server = std::make_unique<TestNotifyServer>(dir / "calls");
  // The bus reports a new name owner through the Qt event loop, and nothing else runs that loop in
  // this test. Each probe therefore processes events before it looks.
  ASSERT_TRUE(sarn::testing::eventually([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return notifications.authorization() == A::authorized;
  }, 10s));
  EXPECT_GT(changes, before);
  server.reset();
  ASSERT_TRUE(sarn::testing::eventually([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return notifications.authorization() == A::denied;
  }, 10s));
}

TEST(GuardianNotices, ThePollFillsTheLogAndAnnouncesTheNoticeOnceAndReplacesIt) {
  SARN_NEED_PRIVATE_BUS();
  app();
  TempDir dir("sarn-guardian-notices");
  const auto folder = dir / "data" / "com.sarnvpn.test";

  const auto event = [](std::string host, std::int64_t port, std::string category, std::int64_t secsAgo,
                        std::optional<std::string> reason, bool refused) {
    kit::GuardianEvent e;
    e.host = std::move(host);
    e.port = port;
    e.category = std::move(category);
    e.secsAgo = secsAgo;
    e.reason = std::move(reason);
    e.refused = refused;
    return e;
  };
  kit::GuardianSnapshot snapshot;
  // The rows run from oldest to newest (30, 3 and 1 seconds ago), while the file is expected the
  // other way round. bad.example carries no reason, so its category "malware" must end up as the
  // reason in the file. Two of the three are refused, which gives the count of 2.
  snapshot.recent = {event("bad.example", 443, "malware", 30, std::nullopt, true),
                     event("odd.example", 80, "tracker", 3, "listed", true),
                     event("seen.example", 53, "dns", 1, std::nullopt, false)};
  snapshot.capsAcknowledged = true;
  snapshot.protectionEnabled = true;
  snapshot.protectionListVersion = "v9";
  snapshot.protectionFeedDate = "2026-12-16";
  const auto* decoded = &snapshot;
  // Both answers are written before the controller starts, since the daemon learns only their
  // paths, through its environment. The snapshot goes through the kit's own toJSON(), so the
  // fixture keeps the format the reader expects.
  writeText(dir / "get.json", decoded->toJSON().dump());
  writeText(dir / "notes.json", R"([{"type":"notice","payload":{"title":"Heads up","body":"A <b>new</b> list","url":"https://x.example/n"}}])");

  // The server is up before the notifier is attached, so the authorization can be asserted at
  // once, without a wait. The "body-markup" capability matters too: it is why the literal <b> in
  // the notice has to arrive escaped.
  TestNotifyServer server(dir / "calls", "body,body-markup");
  platform::qt::DesktopNotifier notifier(QDBusConnection::sessionBus(), {.appName = "SarnVPN", .desktopEntry = "sarnvpn"});
  DesktopAppNotifications notifications;
  notifications.attach(&notifier);
  ASSERT_EQ(notifications.authorization(), AppNotifications::Authorization::authorized);

  ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "guardian-test");
  // The client and the activator below must name the same socket path. The daemon is a child of
  // this process and runs under the same user, hence geteuid() as the expected owner. The short
  // reconnect interval keeps the wait small while the socket does not exist yet.
  auto service = DaemonTunnelService::create(
      queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = dir / "tunnel.sock",
                                                                         .daemonUid = ::geteuid(),
                                                                         .reconnectInterval = 20ms}));
  auto activator = std::make_shared<ChildProcessActivator>(
      queue, ChildProcessActivator::Options{
                 .argv = {SARN_FAKE_TUNNELD, "--dir", dir.path().string(), "--bundle", kBundle},
                 .environment = {"SARN_FAKE_TUNNELD_GUARDIAN_GET=" + (dir / "get.json").string(),
                                 "SARN_FAKE_TUNNELD_GUARDIAN_NOTES=" + (dir / "notes.json").string()},
                 .socketPath = dir / "tunnel.sock",
                 .output = dir / "daemon.log",
                 .readyTimeout = 20s,
                 .stopWithActivator = true});
  // The set is empty, so no host of the snapshot is dropped as first-party. The store and the
  // filtered source share this provider.
  const auto noFirstParty = [] { return std::make_shared<const kit::FirstPartySet>(); };
  auto store = std::make_shared<LiveGuardStore>(queue, LiveGuardStore::Options{
                                                           .folder = folder,
                                                           .scores = [] { return kit::GuardianScoreCache{}; },
                                                           .firstParty = noFirstParty});
  LiveGuardianCenter center({.store = store, .notifications = &notifications});

  // The queue and the centre are passed as plain pointers. The controller is declared after both
  // and so is destroyed before them; the centre likewise goes before the notifications it points
  // to.
  MacTunnelController::Services s;
  s.queue = &queue;
  s.preferences = service;
  s.session = service;
  s.extension = std::make_shared<TunnelExtension>(activator);
  s.tunnelBundleID = kBundle;
  s.displayName = "SarnVPN";
  s.guardStore = store;
  s.guardian = &center;
  s.guardianSource = std::make_shared<FirstPartyFiltered>(
      std::make_shared<LiveGuardianSource>(service, service, kBundle), noFirstParty);
  MacTunnelController controller(std::move(s));
  // Two loops have to turn: the manual queue for the controller's and the store's work, and Qt's
  // for the bus. Poll time is moved separately with advance(), which is what lets the checks below
  // ask for an exact revision.
  const auto until = [&](auto done) {
    return sarn::testing::eventually([&] {
      queue.drain();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      return done();
    }, 30s);
  };

  controller.start();
  ASSERT_TRUE(until([&] { return controller.adopted(); }));
  controller.toggle();
  ASSERT_TRUE(until([&] { return controller.state().is(VpnState::Kind::connected); }));
  // The log's revision and the notification arrive by different routes, so the wait covers both
  // before anything is compared.
  ASSERT_TRUE(until([&] { return center.revision() == 1 && server.calls("Notify").size() == 1; }));

  // The count is the log's: two refused rows in the file, the noticed one stored but not counted.
  EXPECT_EQ(center.blockedToday(), 2);
  std::ifstream in(folder / "guard-events.json");
  const auto file = nlohmann::json::parse(in);
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0]["host"], "seen.example");  // newest first
  EXPECT_EQ(file[2]["reason"], "malware");
  EXPECT_TRUE(center.acknowledged());
  EXPECT_EQ(center.protection(), (GuardianCenter::ProtectionInfo{true, "v9", "2026-12-16"}));
  ASSERT_TRUE(center.notice());
  EXPECT_EQ(center.notice()->url, "https://x.example/n");

  const auto first = server.calls("Notify")[0];
  EXPECT_EQ(first["summary"], "Heads up");
  EXPECT_EQ(first["body"], "A &lt;b&gt;new&lt;/b&gt; list");  // plain text on a markup server
  EXPECT_EQ(first["actions"], nlohmann::json::array());
  EXPECT_EQ(first["hints"]["suppress-sound"], true);
  EXPECT_FALSE(first["hints"].contains("urgency"));  // normal

  // The next poll brings the same events and notice: the events are repeats, the notice replaces.
  queue.advance(5s);
  // Exactly 2 of each: advancing by 5 seconds brings one further poll, not several.
  ASSERT_TRUE(until([&] { return center.revision() == 2 && server.calls("Notify").size() == 2; }));
  const auto second = server.calls("Notify")[1];
  EXPECT_EQ(second["replaces_id"], first["id"]);
  EXPECT_EQ(center.blockedToday(), 2);
  std::ifstream again(folder / "guard-events.json");
  EXPECT_EQ(nlohmann::json::parse(again).size(), 3u);

  controller.toggle();
  // Waiting for the polling to stop as well means that no late answer can fill the centre again
  // before the checks below.
  ASSERT_TRUE(until([&] { return controller.state().is(VpnState::Kind::disconnected) && !controller.guardianPolling(); }));
  EXPECT_FALSE(center.acknowledged());
  EXPECT_FALSE(center.protection());
  EXPECT_EQ(center.blockedToday(), 2);  // the day's count outlives the connection
}

}  // namespace
}  // namespace sarn::app
