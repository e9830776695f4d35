// The desktop notification client against the test notification server, on the test's private
// session bus: what it sends, to whom, and which signals it takes.
#include <platform/qt/desktop_notifier.hpp>

#include <notify_server/test_notify_server.hpp>
#include <platform/testing/private_bus.hpp>
#include <platform/testing/qt_event_loop.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace sarn::platform::qt {
namespace {

using sarn::testing::TestNotifyServer;
using testing::TempDir;
using namespace std::chrono_literals;

using testing::coreApplication;
using testing::spinUntil;

// The category and the user info are the same for every post made here; tests look for the first
// among the hints and for the second in the action signal.
DesktopNotifier::Post post(const char* requestId, std::string title = "Title", std::string body = "Body") {
  DesktopNotifier::Post p;
  p.requestId = requestId;
  p.content.title = std::move(title);
  p.content.body = std::move(body);
  p.content.categoryIdentifier = "shield.blocked";
  p.content.userInfo = {{"shieldHost", "h.example"}};
  return p;
}

class DesktopNotifierTest : public ::testing::Test {
 protected:
  // The private bus has to be there before a test first asks Qt for the session bus, because Qt
  // keeps that connection for later calls.
  void SetUp() override {
    SARN_NEED_PRIVATE_BUS();
    coreApplication();
  }

  // Notifiers made here share Qt's one session bus connection. The three options come back in the
  // recorded calls as app_name, app_icon and the desktop-entry hint.
  std::unique_ptr<DesktopNotifier> makeNotifier() {
    return std::make_unique<DesktopNotifier>(
        QDBusConnection::sessionBus(),
        DesktopNotifier::Options{.appName = "SarnVPN", .appIcon = "sarnvpn", .desktopEntry = "sarnvpn"});
  }

  // Posts and waits for the completion; gives the error text ("" when posted).
  static std::optional<QString> send(DesktopNotifier& n, DesktopNotifier::Post p) {
    // Shared with the callback, so a completion that comes after the wait has given up still
    // writes to live memory.
    auto result = std::make_shared<std::optional<QString>>();
    n.notify(std::move(p), [result](const QString& error) { *result = error; });
    // Three results are possible: nullopt when no completion came in time, an empty text when
    // posted, and otherwise the error.
    if (!spinUntil([&] { return result->has_value(); })) return std::nullopt;
    return **result;
  }

  TempDir tmp{"sarn-desktop-notifier"};
};

TEST_F(DesktopNotifierTest, PostsWithItsHintsAndEscapesBodiesOnlyForServersThatReadMarkup) {
  struct Case {
    const char* capabilities;
    const char* body;
  };
  // The same body goes to both servers. Without "body-markup" it travels as written; with it, <, >
  // and & are escaped and the quotes stay.
  const Case cases[] = {{"body,actions", "<b>Ads</b> & \"more\""},
                        {"body,body-markup", "&lt;b&gt;Ads&lt;/b&gt; &amp; \"more\""}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    // Each round has its own server and its own call record, calls0 and then calls1, so the counts
    // below start from nothing.
    TestNotifyServer server(tmp / ("calls" + std::to_string(run++)), c.capabilities);
    auto notifier = makeNotifier();
    // Posted at once: it waits for the capabilities.
    ASSERT_EQ(send(*notifier, post("r1", "<i>Shield</i> blocked a.example", "<b>Ads</b> & \"more\"")), "");
    const auto calls = server.calls();
    // Exactly two calls: the question about capabilities, then the post that waited for its
    // answer.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["call"], "GetCapabilities");
    const auto& n = calls[1];
    EXPECT_EQ(n["call"], "Notify");
    EXPECT_EQ(n["app_name"], "SarnVPN");
    EXPECT_EQ(n["app_icon"], "sarnvpn");
    // Zero asks for a new notification; a server gives out ids above zero.
    EXPECT_EQ(n["replaces_id"], 0);
    EXPECT_EQ(n["summary"], "<i>Shield</i> blocked a.example");  // a summary is never markup
    EXPECT_EQ(n["body"], c.body);
    EXPECT_EQ(n["actions"], nlohmann::json::array());
    // Minus one leaves the time on screen to the server.
    EXPECT_EQ(n["expire_timeout"], -1);
    // The hints are compared as a whole, so one hint too many fails as well. The post asks for no
    // sound, which is why suppress-sound is there.
    EXPECT_EQ(n["hints"], (nlohmann::json{{"desktop-entry", "sarnvpn"},
                                          {"suppress-sound", true},
                                          {"x-sarnvpn-category", "shield.blocked"}}));
  }
}

TEST_F(DesktopNotifierTest, ARequestPostedAgainReplacesItsNotificationUntilItIsClosed) {
  TestNotifyServer server(tmp / "calls");
  auto notifier = makeNotifier();
  std::vector<QString> closed;
  QObject::connect(notifier.get(), &DesktopNotifier::closed, [&](const QString& id, uint) { closed.push_back(id); });
  // The third post repeats the first request id, with another request in between to show that ids
  // are kept per request.
  for (const char* id : {"r1", "r2", "r1"}) ASSERT_EQ(send(*notifier, post(id)), "") << id;
  auto notifies = server.calls("Notify");
  ASSERT_EQ(notifies.size(), 3u);
  const auto first = notifies[0]["id"].get<int>();
  EXPECT_EQ(notifies[1]["replaces_id"], 0);
  EXPECT_EQ(notifies[2]["replaces_id"], first);
  // A replaced notification keeps its id, so r1 can be replaced again by the same number.
  EXPECT_EQ(notifies[2]["id"], first);

  // Closed by the user (reason 2): the next post of r1 is a new notification.
  ASSERT_TRUE(server.command("close " + std::to_string(first) + " 2"));
  ASSERT_TRUE(spinUntil([&] { return !closed.empty(); }));
  EXPECT_EQ(closed, std::vector<QString>{"r1"});
  // After the close signal the old id must be forgotten: this post carries 0 again, where the
  // third one carried the first id.
  ASSERT_EQ(send(*notifier, post("r1")), "");
  notifies = server.calls("Notify");
  ASSERT_EQ(notifies.size(), 4u);
  EXPECT_EQ(notifies[3]["replaces_id"], 0);

  // Withdrawn by the app: the server is asked to close it.
  notifier->close("r2");
  ASSERT_TRUE(server.waitForCalls("CloseNotification", 1));
  // The second recorded post is r2, so its id is the one that must be closed.
  EXPECT_EQ(server.calls("CloseNotification")[0]["id"], notifies[1]["id"]);
}

TEST_F(DesktopNotifierTest, SignalsCountOnlyFromTheNamesCurrentOwner) {
  TestNotifyServer server(tmp / "calls");
  auto notifier = makeNotifier();
  std::vector<std::pair<QString, QString>> actions;
  std::vector<QVariantMap> infos;
  std::vector<std::pair<QString, uint>> closed;
  QObject::connect(notifier.get(), &DesktopNotifier::actionInvoked,
                   [&](const QString& id, const QString& key, const QVariantMap& info) {
                     actions.emplace_back(id, key);
                     // The info is kept apart from the id and key so that it can be compared on
                     // its own below.
                     infos.push_back(info);
                   });
  QObject::connect(notifier.get(), &DesktopNotifier::closed, [&](const QString& id, uint reason) {
    closed.emplace_back(id, reason);
  });
  auto p = post("ask-1");
  p.actions = {{"default", "Open"}, {"shield.block", "Block"}};
  ASSERT_EQ(send(*notifier, p), "");
  const std::string id = std::to_string(server.calls("Notify")[0]["id"].get<int>());
  // On the bus the actions are one flat list of key, label, key, label, so two actions make four
  // strings.
  EXPECT_EQ(server.calls("Notify")[0]["actions"], (nlohmann::json{"default", "Open", "shield.block", "Block"}));

  // Each impostor signal leaves the bus before the owner's, so it would arrive first.
  ASSERT_TRUE(server.command("impostor-action " + id + " shield.trust"));
  ASSERT_TRUE(server.command("action " + id + " shield.block"));
  // One wait is enough: had the impostor's "shield.trust" been taken, it would be in the list by
  // now, ahead of the real action.
  ASSERT_TRUE(spinUntil([&] { return !actions.empty(); }));
  // No request belongs to id 999, so no action may be reported. The list is compared after the
  // later close has arrived, which leaves this signal time to show up.
  ASSERT_TRUE(server.command("action 999 default"));  // not this client's notification
  ASSERT_TRUE(server.command("impostor-close " + id + " 1"));
  ASSERT_TRUE(server.command("close " + id + " 1"));
  ASSERT_TRUE(spinUntil([&] { return !closed.empty(); }));
  EXPECT_EQ(actions, (std::vector<std::pair<QString, QString>>{{"ask-1", "shield.block"}}));
  // The user info given with the post comes back with its action, so the receiver need not look
  // the request up.
  EXPECT_EQ(infos[0], (QVariantMap{{"shieldHost", "h.example"}}));
  EXPECT_EQ(closed, (std::vector<std::pair<QString, uint>>{{"ask-1", 1u}}));
}

TEST_F(DesktopNotifierTest, AnUrgencyOtherThanNormalTravelsAsAHint) {
  TestNotifyServer server(tmp / "calls");
  auto notifier = makeNotifier();
  for (const uchar urgency : {uchar{0}, uchar{1}, uchar{2}}) {
    // Different request ids keep these three separate notifications, none replacing another.
    auto p = post(("u" + std::to_string(urgency)).c_str());
    p.urgency = urgency;
    ASSERT_EQ(send(*notifier, p), "");
  }
  const auto notifies = server.calls("Notify");
  ASSERT_EQ(notifies.size(), 3u);
  EXPECT_EQ(notifies[0]["hints"]["urgency"], 0);
  EXPECT_FALSE(notifies[1]["hints"].contains("urgency"));  // normal: the server's default
  EXPECT_EQ(notifies[2]["hints"]["urgency"], 2);
}

TEST_F(DesktopNotifierTest, FollowsTheNameFromOneServerToTheNext) {
  // The two servers differ in "body-markup", so the body shows whose capabilities were used: "a &
  // b" at the first, "a &amp; b" at the second.
  auto first = std::make_unique<TestNotifyServer>(tmp / "first", "body");
  auto notifier = makeNotifier();
  std::vector<bool> changes;
  QObject::connect(notifier.get(), &DesktopNotifier::serverChanged, [&](bool present) { changes.push_back(present); });
  ASSERT_TRUE(notifier->serverPresent());
  ASSERT_EQ(send(*notifier, post("r1", "T", "a & b")), "");
  EXPECT_EQ(first->calls("Notify")[0]["body"], "a & b");

  ASSERT_TRUE(first->command("release"));
  // The loss of the name is learned from the bus, so the event loop has to run before it is
  // noticed.
  ASSERT_TRUE(spinUntil([&] { return !notifier->serverPresent(); }));
  const auto without = send(*notifier, post("r1"));
  // A timeout gives nullopt and a success gives an empty text; the two checks together accept only
  // a reported error.
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->isEmpty()) << "a post without a server must fail, not wait";

  TestNotifyServer second(tmp / "second", "body,body-markup");
  ASSERT_TRUE(spinUntil([&] { return notifier->serverPresent(); }));
  EXPECT_EQ(notifier->owner().toStdString(), second.uniqueName());
  ASSERT_EQ(send(*notifier, post("r1", "T", "a & b")), "");
  const auto notifies = second.calls("Notify");
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_EQ(notifies[0]["body"], "a &amp; b");
  EXPECT_EQ(notifies[0]["replaces_id"], 0);  // the first server's ids mean nothing here
  // Still one: neither the failed post nor the one for the second server may reach the first.
  EXPECT_EQ(first->calls("Notify").size(), 1u);
  // One entry for the released name and one for the new owner. The server that was there from the
  // start gives none.
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));

  // The first server still runs but owns nothing: its signals are not taken.
  std::vector<QString> actions;
  QObject::connect(notifier.get(), &DesktopNotifier::actionInvoked,
                   [&](const QString& id, const QString&, const QVariantMap&) { actions.push_back(id); });
  // Both servers signal the same id, so the sender is the only thing that tells the two signals
  // apart. The stale one is sent first and would appear first.
  const std::string id = std::to_string(notifies[0]["id"].get<int>());
  ASSERT_TRUE(first->command("action " + id + " default"));
  ASSERT_TRUE(second.command("action " + id + " default"));
  ASSERT_TRUE(spinUntil([&] { return !actions.empty(); }));
  EXPECT_EQ(actions, std::vector<QString>{"r1"});
}

TEST_F(DesktopNotifierTest, AServerThatDiesLosesOnlyThePostsAtHand) {
  auto server = std::make_unique<TestNotifyServer>(tmp / "calls");
  auto notifier = makeNotifier();
  // Waits until it is posted, so the record surely holds one call before the crash. That call is
  // the one subtracted below.
  ASSERT_EQ(send(*notifier, post("before")), "");
  std::vector<QString> results;
  // The event loop does not run between these posts and the kill, so how many get through is not
  // fixed.
  for (const char* id : {"a", "b", "c"}) notifier->notify(post(id), [&](const QString& e) { results.push_back(e); });
  ASSERT_TRUE(server->process().stop(SIGKILL));
  // Each of the three must get its completion, posted or failed; one left hanging would run into
  // the timeout.
  ASSERT_TRUE(spinUntil([&] { return results.size() == 3 && !notifier->serverPresent(); }));
  // Some posts may have reached the server before it died; none is reported posted that did not.
  const auto reported = std::count(results.begin(), results.end(), QString());
  // An upper bound, as the number varies: if one of the three was recorded, the record holds two
  // calls and at most one may be reported as posted.
  EXPECT_LE(std::size_t(reported), server->calls("Notify").size() - 1);
  TestNotifyServer next(tmp / "next");
  ASSERT_TRUE(spinUntil([&] { return notifier->serverPresent(); }));
  EXPECT_EQ(send(*notifier, post("after")), "");
  // Just the new post: those that failed are not sent again to the next server.
  EXPECT_EQ(next.calls("Notify").size(), 1u);
}

TEST_F(DesktopNotifierTest, UrgencyTravelsAsAHintAndAWithdrawnPostNeverShows) {
  TestNotifyServer server(tmp / "calls");
  auto notifier = makeNotifier();
  auto p = post("asked");
  p.urgency = 2;
  // A post with sound must leave the suppress-sound hint out altogether.
  p.sound = true;
  ASSERT_EQ(send(*notifier, p), "");
  EXPECT_EQ(server.calls("Notify")[0]["hints"]["urgency"], 2);
  EXPECT_FALSE(server.calls("Notify")[0]["hints"].contains("suppress-sound"));

  // Queued behind another post, then withdrawn: it is dropped, and the one in flight is closed
  // once the server has given it an id.
  std::vector<QString> results;
  notifier->notify(post("first"), [&](const QString& e) { results.push_back("first:" + e); });
  notifier->notify(post("second"), [&](const QString& e) { results.push_back("second:" + e); });
  // The queued post is withdrawn before the one in flight, so both states are covered while
  // neither has been completed.
  notifier->close("second");
  notifier->close("first");
  ASSERT_TRUE(spinUntil([&] { return results.size() == 2; }));
  // The withdrawn post completes first, since it waits for no server. "first:" has no error text:
  // it was posted, even though its close was already asked for.
  EXPECT_EQ(results, (std::vector<QString>{"second:withdrawn", "first:"}));
  ASSERT_TRUE(server.waitForCalls("CloseNotification", 1));
  const auto notifies = server.calls("Notify");
  // "asked" and "first" only; "second" never reached the server, so index 1 below is "first".
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_EQ(server.calls("CloseNotification")[0]["id"], notifies[1]["id"]);
}

TEST_F(DesktopNotifierTest, PastTheRecordBoundTheOldestIsClosedSoARepostNeverShowsTwice) {
  TestNotifyServer server(tmp / "calls");
  auto notifier = makeNotifier();
  // One more than the bound, so exactly one record, that of r0, has to go.
  const int n = int(DesktopNotifier::kMaxRecords) + 1;
  int done = 0;
  for (int i = 0; i < n; ++i)
    notifier->notify(post(("r" + std::to_string(i)).c_str()), [&](const QString&) { ++done; });
  ASSERT_TRUE(spinUntil([&] { return done == n; }));
  ASSERT_TRUE(server.waitForCalls("CloseNotification", 1));
  const auto notifies = server.calls("Notify");
  // Merely forgetting r0 would leave its notification on screen, and a repost would then show up
  // beside it.
  EXPECT_EQ(server.calls("CloseNotification")[0]["id"], notifies[0]["id"]);
  // The newest still replaces its own notification.
  ASSERT_EQ(send(*notifier, post(("r" + std::to_string(n - 1)).c_str())), "");
  // The last post has index n - 1. Its record was kept, so the repost names that id.
  EXPECT_EQ(server.calls("Notify").back()["replaces_id"], notifies[std::size_t(n - 1)]["id"]);
}

TEST(DesktopNotifierMarkup, EscapesTheThreeMarkupCharacters) {
  EXPECT_EQ(DesktopNotifier::escapeMarkup("a<b>&c'\"\u00e9"), "a&lt;b&gt;&amp;c'\"\u00e9");
  // The input is always taken as plain text, so an & that already begins an entity is escaped
  // again. Quotes and non-ASCII letters pass unchanged.
  EXPECT_EQ(DesktopNotifier::escapeMarkup("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace sarn::platform::qt
