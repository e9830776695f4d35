// The question notifications end to end in the process: LiveAskNotifier, DesktopAppNotifications
// and the process's DesktopNotifier against the test notification server on a private session bus,
// with a firewall whose questions the test sets.
#include "shell/desktop_app_notifications.hpp"
#include "shell/qt_main_queue.hpp"

#include <sarnvpn/firewall/ask_notifier.hpp>
#include <sarnvpn/testing/recording_app_notifications.hpp>

#include <notify_server/test_notify_server.hpp>
#include <platform/qt/desktop_notifier.hpp>
#include <platform/testing/private_bus.hpp>
#include <platform/testing/qt_event_loop.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <chrono>
#include <memory>

namespace sarn::app {
namespace {

using firewall::FWAnswer;
using firewall::FWAsk;
using firewall::FWVerdict;
using sarn::testing::TestNotifyServer;
using namespace std::chrono_literals;

using platform::testing::coreApplication;
using platform::testing::spinUntil;

// Only the id, time, host and app vary between questions. The default app matters: questions built
// without a fourth argument belong to one app and so share one notification, keyed
// "firewall-ask-path:/usr/bin/curl", while another app gets its own.
FWAsk ask(std::string id, double at, std::string host, std::string app = "path:/usr/bin/curl") {
  return {.id = std::move(id), .at = at, .app = std::move(app), .pid = 9, .host = std::move(host),
          .address = "192.0.2.3", .port = 443, .udp = false};
}

// Holds the questions the test sets and records the answers it is given. Answering does not take a
// question out of the state, so the test has to play the controller and hand over the questions
// that are left.
class QuestionsFirewall final : public MacFirewall {
 public:
  struct Answer {
    std::vector<std::string> ids;
    FWVerdict verdict;
    FWAnswer::Scope scope;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  void setAsks(std::vector<FWAsk> asks) { assign(&State::asks, std::move(asks)); }
  // Keeps only the ids, in the order given, so a test can compare which questions one click
  // covered along with the verdict and scope.
  void answer(const std::vector<FWAsk>& asks, FWVerdict verdict, FWAnswer::Scope scope) override {
    Answer a{{}, verdict, scope};
    for (const auto& x : asks) a.ids.push_back(x.id);
    answers.push_back(a);
  }
  // Every app gets the same name, and that name carries tags, so a summary shows whether markup in
  // an app name stays plain text.
  AppIdentity appIdentity(const std::string&) override { return {"curl <i>copy</i>", std::nullopt}; }
  std::vector<Answer> answers;
};

// The notifier, the notifications and the queue are built on raw pointers to other members, so the
// members are made from the server upwards and taken down in the opposite order. Each test starts
// with its own server, and the presence double leaves the notifications free to show.
class AskNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SARN_NEED_PRIVATE_BUS();
    coreApplication();
    server = std::make_unique<TestNotifyServer>(tmp / "first", "actions,body,body-markup");
    client = std::make_unique<platform::qt::DesktopNotifier>(
        QDBusConnection::sessionBus(),
        platform::qt::DesktopNotifier::Options{.appName = "SarnVPN", .appIcon = "sarnvpn", .desktopEntry = "sarnvpn"});
    notifications = std::make_unique<DesktopAppNotifications>(client.get());
    queue = std::make_unique<QtMainQueue>(client.get());
    // The firewall is passed as a function that is called when needed, not as a pointer fixed at
    // construction.
    notifier = std::make_unique<LiveAskNotifier>(LiveAskNotifier::Services{
        .queue = queue.get(), .notifications = notifications.get(), .presence = &presence, .navigation = &navigation,
        .firewall = [this] { return &fw; }, .texts = {}});
  }
  void TearDown() override {
    // The notifier goes first because it points at the queue and the notifications, and the client
    // last because both of those were built on it. Resetting an empty pointer does nothing, so
    // this also holds when SetUp stopped early.
    notifier.reset();
    notifications.reset();
    queue.reset();
    client.reset();
  }
  // Stands in for the controller: the firewall and the notifier get the same list before
  // reconcile() brings the notifications in line with it. An empty list withdraws what is shown.
  void hand(std::vector<FWAsk> asks) {
    fw.setAsks(asks);
    notifier->setAsks(std::move(asks));
    notifier->reconcile();
  }

  platform::testing::TempDir tmp{"sarn-ask-notifications"};
  std::unique_ptr<TestNotifyServer> server;
  std::unique_ptr<platform::qt::DesktopNotifier> client;
  std::unique_ptr<DesktopAppNotifications> notifications;
  std::unique_ptr<QtMainQueue> queue;
  testing::FakeWindowPresence presence;
  Navigation navigation;
  QuestionsFirewall fw;
  std::unique_ptr<LiveAskNotifier> notifier;
};

TEST_F(AskNotificationsTest, PostsReplacesWithdrawsAndTakesTheOwnersActionsOnly) {
  // The questions are set on the firewall alone, without hand(), so the notification after start()
  // has to come from what the firewall already holds. Both belong to curl: the older one (10)
  // makes the summary and the other (11) goes into the body.
  fw.setAsks({ask("1", 10, "<b>a</b>.example"), ask("2", 11, "b.example\nforged line")});
  notifier->start();
  EXPECT_EQ(notifier->authorization(), MacAskNotifier::Authorization::authorized);
  ASSERT_TRUE(spinUntil([&] { return server->calls("Notify").size() >= 1u; }));
  auto n = server->calls("Notify")[0];
  EXPECT_EQ(n["summary"], "curl <i>copy</i> wants to reach <b>a</b>.example");
  // The line break in the host arrives as U+FFFD (bytes EF BF BD), so a host name cannot start a
  // line of its own in the body. The literal is split because a hex escape would otherwise take
  // the "f" of "forged" as another digit.
  EXPECT_EQ(n["body"], "And 1 more: b.example\xef\xbf\xbd" "forged line. Allowed if nobody answers in time.");
  // Keys and labels alternate in one flat list. The "default" key stands for a click on the
  // notification itself and needs no label.
  EXPECT_EQ(n["actions"], (nlohmann::json{"allow-once", "Allow", "block-once", "Block", "allow-app", "Always allow this app",
                                          "block-app", "Always block this app", "default", ""}));
  // In the desktop notification specification, urgency 2 is critical.
  EXPECT_EQ(n["hints"]["urgency"], 2);
  EXPECT_EQ(n["hints"]["x-sarnvpn-category"], "firewall-ask");
  EXPECT_FALSE(n["hints"].contains("suppress-sound"));
  const int first = n["id"].get<int>();
  // The server has it; the client takes its id with the reply, and only then knows its actions.
  ASSERT_TRUE(spinUntil([&] { return client->shows("firewall-ask-path:/usr/bin/curl"); }));

  // A third question replaces the notification.
  hand({ask("1", 10, "<b>a</b>.example"), ask("2", 11, "b.example"), ask("3", 12, "c.example")});
  // The server's list of calls keeps growing, so each wait names a running total and the newest
  // call is found by its position.
  ASSERT_TRUE(spinUntil([&] { return server->calls("Notify").size() >= 2u; }));
  EXPECT_EQ(server->calls("Notify")[1]["replaces_id"], first);
  EXPECT_EQ(server->calls("Notify")[1]["body"], "And 2 more: b.example, c.example. Allowed if nobody answers in time.");

  // Someone who does not own the name cannot answer; the owner can.
  ASSERT_TRUE(server->command("impostor-action " + std::to_string(first) + " allow-app"));
  // Sent after the impostor's "allow-app" on the same id: had that one been taken, an allow would
  // stand in the answers and the comparison below would fail.
  ASSERT_TRUE(server->command("action " + std::to_string(first) + " block-app"));
  ASSERT_TRUE(spinUntil([&] { return !fw.answers.empty(); }));
  // Gives a second, unwanted answer the chance to arrive before the list is compared.
  QCoreApplication::processEvents();
  // One click answers all three questions of the app, including the two named only in the body.
  EXPECT_EQ(fw.answers, (std::vector<QuestionsFirewall::Answer>{{{"1", "2", "3"}, FWVerdict::block, FWAnswer::Scope::app}}));

  // The controller hands over the questions left: none, so the notification goes.
  hand({});
  ASSERT_TRUE(spinUntil([&] { return server->calls("CloseNotification").size() >= 1u; }));
  EXPECT_EQ(server->calls("CloseNotification")[0]["id"], first);

  // A click on the body of a notification of another app opens the Apps page.
  int opened = 0;
  navigation.setOpenWindowAction([&](std::string_view) { ++opened; });
  hand({ask("9", 20, "d.example", "org.example.Web")});
  ASSERT_TRUE(spinUntil([&] { return server->calls("Notify").size() >= 3u; }));
  const auto third = server->calls("Notify")[2]["id"].get<int>();
  ASSERT_TRUE(spinUntil([&] { return client->shows("firewall-ask-org.example.Web"); }));
  ASSERT_TRUE(server->command("action " + std::to_string(third) + " default"));
  ASSERT_TRUE(spinUntil([&] { return opened == 1; }));
  EXPECT_EQ(navigation.page(), Page::apps);
  // Still the one answer from before: opening the page decides nothing about question 9.
  EXPECT_EQ(fw.answers.size(), 1u);
}

TEST_F(AskNotificationsTest, AServerThatGoesDeniesAndTheNextOneGetsEveryQuestionAgain) {
  notifier->start();
  // Two apps, so two notifications, where two questions of one app would have made only one.
  hand({ask("1", 10, "a.example"), ask("2", 11, "b.example", "org.example.Web")});
  ASSERT_TRUE(spinUntil([&] { return server->calls("Notify").size() >= 2u; }));
  ASSERT_TRUE(server->command("release"));
  ASSERT_TRUE(spinUntil([&] { return notifier->authorization() == MacAskNotifier::Authorization::denied; }));
  // Question 3 comes while nobody can show it. The first server's count stays at 2, as the last
  // check confirms.
  hand({ask("1", 10, "a.example"), ask("2", 11, "b.example", "org.example.Web"), ask("3", 12, "c.example")});
  TestNotifyServer next(tmp / "next", "actions,body");
  ASSERT_TRUE(spinUntil([&] { return notifier->authorization() == MacAskNotifier::Authorization::authorized; }));
  // Three questions but two notifications, since 1 and 3 both belong to curl.
  ASSERT_TRUE(spinUntil([&] { return next.calls("Notify").size() >= 2u; }));
  const auto notifies = next.calls("Notify");
  EXPECT_EQ(notifies[0]["summary"], "curl <i>copy</i> wants to reach a.example");
  // Zero asks for a new notification: the ids the first server gave out mean nothing to the next
  // one.
  EXPECT_EQ(notifies[0]["replaces_id"], 0);
  EXPECT_EQ(notifies[1]["summary"], "curl <i>copy</i> wants to reach b.example");
  EXPECT_EQ(server->calls("Notify").size(), 2u);
}

TEST(AskNotificationsWithoutABus, NoClientIsDenied) {
  DesktopAppNotifications none(nullptr);
  EXPECT_EQ(none.authorization(), MacAskNotifier::Authorization::denied);
  // The tab and the delete character (7F) each become one U+FFFD, and the letters around them
  // stay.
  EXPECT_EQ(DesktopAppNotifications::printable("a\tb\x7f" "c"), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c");
}

}  // namespace
}  // namespace sarn::app
