// The question notifications: what the plan posts and withdraws, their texts, and the notifier over
// recording notifications, a window the test shows and hides, and a firewall whose questions the
// test sets.
#include <sarnvpn/firewall/ask_notifier.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/recording_app_notifications.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using firewall::FWAnswer;
using firewall::FWAsk;
using firewall::FWVerdict;
using Scope = FWAnswer::Scope;
using Plan = AskNotificationPlan;
using Authorization = MacAskNotifier::Authorization;
using testing::FakeWindowPresence;
using testing::ManualMainQueue;
using testing::RecordingAppNotifications;

// Port 443 over TCP is the default, and pid and address are fixed, so the questions in a table
// differ just in the arguments a case spells out. The time `at` is a plain number here: the plan
// compares these times with each other, and the tests set no clock.
FWAsk ask(std::string id, double at, std::string app, std::string host, std::int64_t port = 443, bool udp = false) {
  return {.id = std::move(id), .at = at, .app = std::move(app), .pid = 7, .host = std::move(host),
          .address = "192.0.2.1", .port = port, .udp = udp};
}

// Keeps the order of the list, so a comparison of ids checks the order of the questions as well as
// which ones are there.
std::vector<std::string> idsOf(const std::vector<FWAsk>& asks) {
  std::vector<std::string> out;
  for (const auto& a : asks) out.push_back(a.id);
  return out;
}

// `dir` has to stay declared before `texts`, because members are initialised in that order and the
// localizer is built from the directory's path. The tests put nothing in the directory, so the
// English wording they expect does not come from a string file there.
struct Texts {
  platform::testing::TempDir dir{"sarn-ask-strings"};
  std::shared_ptr<const kit::Localizer> texts = std::make_shared<kit::Localizer>(dir.path(), std::vector<std::string>{"en"});
};

// Questions the test sets; answers written down.
class AskingFirewall final : public MacFirewall {
 public:
  // The defaulted comparison lets a test compare the whole list of answers at once, including the
  // order of the ids within an answer.
  struct Answer {
    std::vector<std::string> ids;
    FWVerdict verdict;
    Scope scope;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  // Goes through the base class's `assign`, so that `asks()` returns what was set here.
  void setAsks(std::vector<FWAsk> asks) { assign(&State::asks, std::move(asks)); }
  // Records the call and leaves the questions open. A test that wants an answered question to
  // disappear has to hand over a shorter list itself.
  void answer(const std::vector<FWAsk>& asks, FWVerdict verdict, Scope scope) override {
    answers.push_back({idsOf(asks), verdict, scope});
  }
  // Any app other than curl's path gets the same display name, which contains markup characters. A
  // title that begins with "curl" therefore shows that the name came from here and not from the
  // app key.
  AppIdentity appIdentity(const std::string& app) override {
    return {app == "path:/usr/bin/curl" ? "curl" : "Browser <b>", std::nullopt};
  }
  std::vector<Answer> answers;
};

// Each case gives `plan` the open questions, what is shown now and whether posting is suppressed,
// then checks three results: posts, withdrawals and the new shown state. Posts follow the age of
// an app's oldest question, while withdrawals follow the app key, so the two orders must not be
// merged.
TEST(AskNotificationPlan, GroupsByAppInOrderOfTheOldestQuestionAndPostsOnlyWhatChanged) {
  struct Case {
    const char* what;
    std::vector<FWAsk> asks;
    Plan::Shown shown;
    bool suppressed;
    std::vector<std::pair<std::string, std::vector<std::string>>> posted;  // app, ids
    std::vector<std::string> withdrawn;
    Plan::Shown after;
  };
  // In the two-app case "early" has questions at 10 and 40 and "late" has one at 30. The oldest
  // ones decide, 10 before 30, so "early" is posted first with ids 2 and 3, although its second
  // question is the newest of all. An app counts as changed when its id list differs from the
  // shown one, as when {1, 2} becomes {1, 2, 3}.
  const Case cases[] = {
      {"two questions of one app, the older first",
       {ask("2", 20, "a", "b.example"), ask("1", 10, "a", "a.example")}, {}, false,
       {{"a", {"1", "2"}}}, {}, {{"a", {"1", "2"}}}},
      {"the same questions again post nothing",
       {ask("1", 10, "a", "a.example"), ask("2", 20, "a", "b.example")}, {{"a", {"1", "2"}}}, false,
       {}, {}, {{"a", {"1", "2"}}}},
      {"a third question posts the app again with three ids",
       {ask("1", 10, "a", "x"), ask("2", 20, "a", "y"), ask("3", 30, "a", "z")}, {{"a", {"1", "2"}}}, false,
       {{"a", {"1", "2", "3"}}}, {}, {{"a", {"1", "2", "3"}}}},
      {"two apps in the order of their oldest question",
       {ask("1", 30, "late", "x"), ask("2", 10, "early", "y"), ask("3", 40, "early", "z")}, {}, false,
       {{"early", {"2", "3"}}, {"late", {"1"}}}, {}, {{"early", {"2", "3"}}, {"late", {"1"}}}},
      {"equal times keep the list's order",
       {ask("1", 10, "b", "x"), ask("2", 10, "a", "y")}, {}, false,
       {{"b", {"1"}}, {"a", {"2"}}}, {}, {{"a", {"2"}}, {"b", {"1"}}}},
      {"an app whose last question went is withdrawn, apps in ascending order",
       {ask("3", 10, "m", "x")}, {{"z", {"9"}}, {"a", {"1"}}, {"m", {"3"}}}, false,
       {}, {"firewall-ask-a", "firewall-ask-z"}, {{"m", {"3"}}}},
      {"suppressed: everything shown is withdrawn and nothing posted",
       {ask("1", 10, "a", "x"), ask("2", 10, "b", "x")}, {{"b", {"2"}}, {"a", {"1"}}}, true,
       {}, {"firewall-ask-a", "firewall-ask-b"}, {}},
      {"nothing at all", {}, {}, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto result = Plan::plan(c.asks, c.shown, c.suppressed);
    std::vector<std::pair<std::string, std::vector<std::string>>> posted;
    // Reduces each item to its app and ids, which makes the comparison cover the order of the apps
    // and the order of the questions inside them.
    for (const auto& item : result.post) posted.emplace_back(item.app, idsOf(item.asks));
    EXPECT_EQ(posted, c.posted) << c.what;
    EXPECT_EQ(result.withdraw, c.withdrawn) << c.what;
    EXPECT_EQ(result.shown, c.after) << c.what;
  }
}

// The title takes the host of the first question. With several questions the body counts and lists
// the others, so three questions give "And 2 more", and a host asked for twice is listed twice.
// With a single question the body names the port instead, and adds the protocol for UDP but not
// for TCP.
TEST(AskNotificationPlan, TitleAndBodyNameTheOldestQuestionAndTheRestInOrder) {
  Texts t;
  struct Case {
    std::vector<FWAsk> asks;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {{ask("1", 1, "a", "a.example"), ask("2", 2, "a", "b.example")}, "Web wants to reach a.example",
       "And 1 more: b.example. Allowed if nobody answers in time."},
      {{ask("1", 1, "a", "dns.example", 53, true)}, "Web wants to reach dns.example",
       "Port 53 UDP. Allowed if nobody answers in time."},
      {{ask("1", 1, "a", "a.example", 8443)}, "Web wants to reach a.example",
       "Port 8443. Allowed if nobody answers in time."},
      {{ask("1", 1, "a", "a"), ask("2", 2, "a", "b"), ask("3", 3, "a", "b")}, "Web wants to reach a",
       "And 2 more: b, b. Allowed if nobody answers in time."},
  };
  for (const auto& c : cases) {
    // The item is built by hand with its questions already oldest first. The app key "a" does not
    // appear in the title, which uses the display name passed separately.
    const Plan::Item item{"a", c.asks};
    EXPECT_EQ(Plan::title("Web", item, *t.texts), c.title);
    EXPECT_EQ(Plan::body(item, *t.texts), c.body);
  }
}

// The ids travel as JSON text, so a quote inside an id must be escaped on the way out. Reading is
// all or nothing: ["1",2] gives an empty list and does not keep the valid "1". Text that cannot be
// read thus looks the same as "[]" to a caller of `parseIds`.
TEST(AskNotificationPlan, IdsReadBackOnlyAsAListOfStrings) {
  EXPECT_EQ(Plan::idsText({"1", "a\"b"}), R"(["1","a\"b"])");
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(["1","2"])", {"1", "2"}}, {"[]", {}}, {R"(["1",2])", {}}, {R"({"0":"1"})", {}},
      {R"("1")", {}},                {"[", {}}, {"", {}},             {R"([["1"]])", {}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(Plan::parseIds(text), ids) << text;
}

// The notifier holds pointers to the members above it, so it is declared last and destroyed first.
// Its callbacks and the navigation's capture `this`, which means a `Notifier` must stay where it
// was constructed.
struct Notifier {
  Texts t;
  ManualMainQueue queue;
  RecordingAppNotifications notifications;
  FakeWindowPresence presence;
  Navigation navigation;
  AskingFirewall fw;
  int opens = 0;
  std::unique_ptr<LiveAskNotifier> notifier;

  Notifier() {
    navigation.setOpenWindowAction([this](std::string_view) { ++opens; });
    // The firewall is passed as a function that returns the pointer, unlike the other services,
    // which are passed as plain pointers or, for the texts, as a shared pointer.
    notifier = std::make_unique<LiveAskNotifier>(LiveAskNotifier::Services{
        .queue = &queue, .notifications = &notifications, .presence = &presence, .navigation = &navigation,
        .firewall = [this] { return &fw; }, .texts = t.texts});
  }
  // What the controller does after each change of its questions.
  void hand(std::vector<FWAsk> asks) {
    // The firewall gets a copy before the list is moved into the notifier; swapping the two lines
    // would leave the firewall with a moved-from list. `reconcile` comes last, since it works from
    // the list just handed over.
    fw.setAsks(asks);
    notifier->setAsks(std::move(asks));
    notifier->reconcile();
  }
  // The request id is a fixed one that belongs to no app in these tests, so the app can be found
  // just from `info`. The drain is needed because a response is queued on the main queue and not
  // handled inside `deliver`.
  void respond(std::string key, std::map<std::string, std::string, std::less<>> info) {
    notifications.deliver({"firewall-ask-x", std::move(key), std::move(info)});
    queue.drain();
  }
};

// Two questions of one app share one notification, whose request id is the prefix plus the app
// key. The user info carries the app and the ids, which is what a later response has to work with.
TEST(LiveAskNotifier, PostsOneNotificationPerAppWithItsActionsAndIds) {
  Notifier n;
  n.notifier->start();
  n.hand({ask("1", 10, "path:/usr/bin/curl", "a.example"), ask("2", 20, "path:/usr/bin/curl", "b.example")});
  ASSERT_EQ(n.notifications.posts.size(), 1u);
  const auto& p = n.notifications.posts[0];
  EXPECT_EQ(p.requestId, "firewall-ask-path:/usr/bin/curl");
  EXPECT_EQ(p.content.title, "curl wants to reach a.example");
  EXPECT_EQ(p.content.body, "And 1 more: b.example. Allowed if nobody answers in time.");
  EXPECT_EQ(p.content.categoryIdentifier, "firewall-ask");
  EXPECT_EQ(p.content.threadIdentifier, "firewall-ask");
  EXPECT_EQ(p.content.userInfo, (decltype(p.content.userInfo){{"app", "path:/usr/bin/curl"}, {"ids", R"(["1","2"])"}}));
  // The order of the actions is part of the check. The "default" entry has an empty label and is
  // the key that arrives when the body is clicked.
  EXPECT_EQ(p.actions, (AppNotifications::Actions{{"allow-once", "Allow"},
                                                  {"block-once", "Block"},
                                                  {"allow-app", "Always allow this app"},
                                                  {"block-app", "Always block this app"},
                                                  {"default", ""}}));
  EXPECT_TRUE(p.sound);
  EXPECT_EQ(p.urgency, AppNotifications::Urgency::critical);
}

// The steps build on each other: a step starts from the state the previous one left, so they can't
// be reordered or dropped singly. While the window is in front the notifier still takes in new
// questions, which is why b comes back after hiding, although it was handed over when nothing
// could be posted.
TEST(LiveAskNotifier, FollowsTheQuestionsAndTheMainWindow) {
  Notifier n;
  n.notifier->start();
  struct Step {
    const char* what;
    std::function<void(Notifier&)> act;
    std::vector<std::string> log;
  };
  // b1, at 15, lies between a's questions at 10 and 20. App a keeps its place before b with or
  // without a2, because its oldest question stays at 10.
  const auto a1 = ask("1", 10, "a", "x"), a2 = ask("2", 20, "a", "y"), b1 = ask("3", 15, "b", "z");
  const Step steps[] = {
      {"two apps, oldest first", [&](Notifier& m) { m.hand({a1, b1}); }, {"post firewall-ask-a", "post firewall-ask-b"}},
      {"the same again: nothing, no second sound", [&](Notifier& m) { m.hand({a1, b1}); }, {}},
      {"a new question of a", [&](Notifier& m) { m.hand({a1, b1, a2}); }, {"post firewall-ask-a"}},
      {"b's last question answered", [&](Notifier& m) { m.hand({a1, a2}); }, {"close firewall-ask-b"}},
      {"main window in front: all withdrawn", [&](Notifier& m) { m.presence.set(true); }, {"close firewall-ask-a"}},
      {"questions while it is in front: nothing", [&](Notifier& m) { m.hand({a1, a2, b1}); }, {}},
      {"hidden again: all posted again", [&](Notifier& m) { m.presence.set(false); },
       {"post firewall-ask-a", "post firewall-ask-b"}},
      {"server gone: nothing to post, nothing requested",
       [&](Notifier& m) { m.notifications.setAuthorization(Authorization::denied); }, {}},
      {"a new server: everything again",
       [&](Notifier& m) { m.notifications.setAuthorization(Authorization::authorized); },
       {"post firewall-ask-a", "post firewall-ask-b"}},
  };
  for (const auto& s : steps) {
    // Empties the log first, so that the comparison below sees just what this step did.
    n.notifications.takeLog();
    s.act(n);
    EXPECT_EQ(n.notifications.takeLog(), s.log) << s.what;
  }
  // Losing the server and getting it back must not lead to a permission request; requests belong
  // to the undetermined state.
  EXPECT_EQ(n.notifications.requests, 0);
  // The third post overall is the one for a's new question: the first step made posts 0 and 1, and
  // the repeated list made none. It must carry both ids, not just the new one.
  EXPECT_EQ(n.notifications.posts[2].content.userInfo.at("ids"), R"(["1","2"])");
}

// The same list is handed over twice while posting is denied. If the app were entered in `shown`
// anyway, the reconcile after permission is granted would find nothing changed and post nothing.
TEST(LiveAskNotifier, DeniedPostsNothingAndKeepsTheAppsOutOfShown) {
  Notifier n;
  n.notifications.setAuthorization(Authorization::denied, false);
  n.notifier->start();
  EXPECT_EQ(n.notifier->authorization(), Authorization::denied);
  n.hand({ask("1", 10, "a", "x")});
  n.hand({ask("1", 10, "a", "x")});
  EXPECT_TRUE(n.notifications.posts.empty());
  EXPECT_TRUE(n.notifier->shown().empty());
  EXPECT_EQ(n.notifications.requests, 0);
  // Allowed later: the next reconcile posts it.
  n.notifications.setAuthorization(Authorization::authorized, false);
  // Reads the new state into the notifier; the reconcile after it is what the test relies on to
  // post.
  n.notifier->refreshAuthorization();
  n.notifier->reconcile();
  EXPECT_EQ(n.notifications.takeLog(), std::vector<std::string>{"post firewall-ask-a"});
}

// With permission undetermined, the reconcile sends a request and holds the post back. The app
// also stays out of `shown`, so that the reconcile after the reply still sees it as new.
TEST(LiveAskNotifier, NotDeterminedRequestsThenReadsAgainAndReconciles) {
  Notifier n;
  n.notifications.setAuthorization(Authorization::notDetermined, false);
  n.notifier->start();
  int changes = 0;
  auto sub = n.notifier->changed().connect([&] { ++changes; });
  n.hand({ask("1", 10, "a", "x")});
  EXPECT_EQ(n.notifications.requests, 1);
  EXPECT_TRUE(n.notifications.posts.empty());
  EXPECT_TRUE(n.notifier->shown().empty());
  n.notifications.setAuthorization(Authorization::authorized, false);
  ASSERT_EQ(n.notifications.pendingRequests.size(), 1u);
  // The completion takes no argument, so the notifier has to read the authorization again to learn
  // the result. It then signals one change and posts without a further call from the test.
  n.notifications.pendingRequests[0]();
  EXPECT_EQ(n.notifier->authorization(), Authorization::authorized);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(n.notifications.takeLog(), std::vector<std::string>{"post firewall-ask-a"});
}

// The question is set on the firewall and not handed to the notifier, so `start` has to fetch it.
// This covers questions that were already open at start-up, which the controller does not hand
// over.
TEST(LiveAskNotifier, StartCopiesTheControllersQuestions) {
  Notifier n;
  n.fw.setAsks({ask("1", 10, "a", "x")});
  n.notifier->start();
  EXPECT_EQ(n.notifier->asks(), n.fw.asks());
  EXPECT_EQ(n.notifications.takeLog(), std::vector<std::string>{"post firewall-ask-a"});
}

// The "app" actions answer all open questions of the app, whatever ids the notification carried.
// The "once" actions answer the carried ids that are still open. Ids that can't be read fall back
// to all of the app, but a readable list of expired ids, such as ["0"], answers nothing. That
// difference keeps an old notification from answering newer questions.
TEST(LiveAskNotifier, ActionsAnswerTheCarriedOrAllQuestionsOfTheApp) {
  struct Case {
    const char* what;
    std::string key;
    std::map<std::string, std::string, std::less<>> info;
    std::vector<AskingFirewall::Answer> answers;
    int opens = 0;
    Page page = Page::home;
  };
  const Case cases[] = {
      {"block-app with one carried id answers all three", "block-app", {{"app", "a"}, {"ids", R"(["1"])"}},
       {{{"1", "2", "3"}, FWVerdict::block, Scope::app}}},
      {"allow-once answers the carried ids only", "allow-once", {{"app", "a"}, {"ids", R"(["1","3"])"}},
       {{{"1", "3"}, FWVerdict::allow, Scope::once}}},
      {"block-once with ids that are no list answers all of the app", "block-once", {{"app", "a"}, {"ids", R"([1])"}},
       {{{"1", "2", "3"}, FWVerdict::block, Scope::once}}},
      {"allow-once after expiry answers none", "allow-once", {{"app", "a"}, {"ids", R"(["0"])"}}, {}},
      {"allow-app of an app with nothing open", "allow-app", {{"app", "gone"}, {"ids", R"(["1"])"}}, {}},
      {"no app: nothing", "block-app", {{"ids", R"(["1"])"}}, {}},
      {"a click on the body opens the Apps page", "default", {{"app", "a"}}, {}, 1, Page::apps},
      {"a dismissal does nothing", "dismiss", {{"app", "a"}}, {}},
      {"a foreign notification only completes", "default", {{"shieldHost", "h"}}, {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps recorded answers, the open count and the page from
    // carrying over.
    Notifier n;
    n.notifier->start();
    // b's question sits between a's second and third by time, so the expected {1, 2, 3} requires
    // selecting by app and not by position.
    n.hand({ask("1", 10, "a", "x"), ask("2", 11, "a", "y"), ask("b1", 12, "b", "z"), ask("3", 13, "a", "x")});
    n.respond(c.key, c.info);
    EXPECT_EQ(n.fw.answers, c.answers) << c.what;
    EXPECT_EQ(n.opens, c.opens) << c.what;
    EXPECT_EQ(n.navigation.page(), c.page) << c.what;
  }
}

// A response may still be queued when the notifier is destroyed, and running it then must not
// reach the freed object. The queue and the firewall outlive the notifier here, so the drain
// really runs what is left.
TEST(LiveAskNotifier, ResponsesRunOnTheMainQueueAndNotAfterTheNotifierIsGone) {
  Notifier n;
  n.notifier->start();
  n.hand({ask("1", 10, "a", "x")});
  n.notifications.deliver({"firewall-ask-a", "allow-once", {{"app", "a"}, {"ids", R"(["1"])"}}});
  EXPECT_TRUE(n.fw.answers.empty());
  n.queue.drain();
  EXPECT_EQ(n.fw.answers.size(), 1u);
  n.notifications.deliver({"firewall-ask-a", "allow-once", {{"app", "a"}}});
  n.notifier.reset();
  n.queue.drain();
  // Question 1 is still open, since the recording firewall does not remove it. A second answer
  // would have been recorded if the late response had been handled, so a count of one shows that
  // it was dropped.
  EXPECT_EQ(n.fw.answers.size(), 1u);
}

// The first list posts 300 notifications, one per app. The extra question belongs to app0, so the
// second list posts just that app again, 300 + 1 = 301, and the shown state still has 300 entries.
TEST(LiveAskNotifier, ThreeHundredAppsAreThreeHundredRequests) {
  Notifier n;
  n.notifier->start();
  std::vector<FWAsk> asks;
  for (int i = 0; i < 300; ++i) asks.push_back(ask(std::to_string(i), i, "app" + std::to_string(i), "h"));
  n.hand(asks);
  asks.push_back(ask("x", 400, "app0", "h2"));
  n.hand(asks);
  EXPECT_EQ(n.notifications.posts.size(), 301u);
  EXPECT_EQ(n.notifications.posts.back().requestId, "firewall-ask-app0");
  EXPECT_EQ(n.notifier->shown().size(), 300u);
}

}  // namespace
}  // namespace sarn::app
