// The Guardian notifier over the in-memory notification centre, a real settings store in a
// temporary directory, an injected clock and a fixed time zone.
#include <SarnVPNKit/guardian/notifier.hpp>

#include "../test_support.hpp"

#include <platform/testing/memory_user_notification_center.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::kit {
namespace {

using platform::testing::MemoryUserNotificationCenter;
using platform::testing::TempDir;
using Status = platform::UserNotificationCenter::AuthorizationStatus;
using Kind = GuardianNotifier::Kind;
using test::utc;

// The body is derived from the host, so "x.example" gets "body of x.example"; tests that check
// wording spell their items out instead.
std::vector<GuardianNotifier::AlertItem> items(std::initializer_list<const char*> hosts) {
  std::vector<GuardianNotifier::AlertItem> out;
  for (const char* h : hosts) out.push_back({h, std::string("body of ") + h});
  return out;
}

// The notifier reads the clock and the store through callbacks into this fixture, so a test can
// change now or withStore between two calls and the same notifier sees it. The calendar is handed
// over by value when the options are built, so another time zone needs a second notifier.
class GuardianNotifierTest : public ::testing::Test {
 protected:
  // The notifier is created in the body because options() uses the centre, the directory and this,
  // which are all initialised by then. The strings directory starts out empty, so titles are
  // English until a test puts a table there.
  GuardianNotifierTest() {
    std::filesystem::create_directories(tmp / "strings");
    store = SharedDefaults::create(tmp.path(), "group.test");
    notifier.emplace(options(Calendar::fixedOffset(0)));
  }

  // The callbacks capture this, so a notifier built from these options must not outlive the
  // fixture. A null store stands for an app without shared settings.
  GuardianNotifier::Options options(Calendar calendar) {
    GuardianNotifier::Options o{.center = center, .calendar = calendar};
    o.store = [this]() -> std::shared_ptr<SharedDefaults> { return withStore ? store : nullptr; };
    o.now = [this] { return now; };
    o.stringsDirectory = tmp / "strings";
    return o;
  }

  // Reads the fixture's store directly, past withStore, so it can also show that nothing was
  // written. A value of the wrong type appears as "<not text>" and fails the comparison instead of
  // vanishing; a missing dictionary gives an empty map.
  std::map<std::string, std::string> marks() {
    std::map<std::string, std::string> out;
    if (auto d = store->dictionaryForKey(GuardianNotifier::notifiedKey))
      for (const auto& [k, v] : *d) out.emplace(k, v.get<std::string>() ? *v.get<std::string>() : "<not text>");
    return out;
  }
  // Replaces the whole dictionary, so marks from earlier in the test are gone afterwards. Keys are
  // kind and host joined by "|", values are the day, as in "flagged|x.example" and "2024-05-02".
  void storeMarks(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Object::Dictionary d;
    for (const auto& [k, v] : entries) d.emplace(k, Object(v));
    store->setObject(Object(std::move(d)), GuardianNotifier::notifiedKey);
  }
  std::vector<std::string> posted() { return center->identifiers(); }

  // Members are destroyed in reverse order: the notifier goes first and the directory last, after
  // the store that lives in it.
  TempDir tmp{"sarn-notifier"};
  std::shared_ptr<SharedDefaults> store;
  bool withStore = true;
  std::shared_ptr<MemoryUserNotificationCenter> center = std::make_shared<MemoryUserNotificationCenter>();
  // Noon leaves room to move the clock by an hour or so without changing the day that the marks
  // carry.
  Date now = utc(2024, 5, 2, 12);
  std::optional<GuardianNotifier> notifier;
};

// Five hosts meet a limit of three. The two left over must get no mark, or they would be silenced
// for the rest of the day without having been shown.
TEST_F(GuardianNotifierTest, AtMostThreePerCallAndTheRestStayEligible) {
  notifier->notify(Kind::flagged, items({"a.example", "b.example", "c.example", "d.example", "e.example"}), "Shield");
  EXPECT_EQ(posted(), (std::vector<std::string>{"guardian-flagged-a.example", "guardian-flagged-b.example",
                                                "guardian-flagged-c.example"}));
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"flagged|a.example", "2024-05-02"},
                                                          {"flagged|b.example", "2024-05-02"},
                                                          {"flagged|c.example", "2024-05-02"}}));
  center->clearRequests();
  // 13:00 on the same day, so the mark for a.example still holds and it is skipped, while
  // d.example and e.example go out.
  now = now.adding(3600);
  notifier->notify(Kind::flagged, items({"a.example", "d.example", "e.example"}), "Shield");
  EXPECT_EQ(posted(), (std::vector<std::string>{"guardian-flagged-d.example", "guardian-flagged-e.example"}));
  // Three marks from the first call and two from the second: writing new marks adds to today's and
  // does not replace them.
  EXPECT_EQ(marks().size(), 5u);
}

// A mark belongs to the pair of kind and host, so a blocked alert does not hold back an unusual
// one for the same host. Repeats inside a single list are dropped as well: x, x, y gives two
// notifications.
TEST_F(GuardianNotifierTest, OncePerHostKindAndDay) {
  struct Case {
    const char* name;
    // Runs inside the loop and not while the table is built, so the marks it leaves come after the
    // reset at the top of the iteration.
    std::function<void()> before;  // what happened earlier today
    Kind kind;
    std::vector<GuardianNotifier::AlertItem> items;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one host twice in a list", [] {}, Kind::blocked, items({"x.example", "x.example", "y.example"}),
       {"guardian-blocked-x.example", "guardian-blocked-y.example"}},
      {"blocked today, unusual still allowed",
       [&] { notifier->notify(Kind::blocked, items({"x.example"}), "Shield"); }, Kind::unusual,
       items({"x.example"}), {"guardian-unusual-x.example"}},
      {"blocked today, blocked again suppressed",
       [&] { notifier->notify(Kind::blocked, items({"x.example"}), "Shield"); }, Kind::blocked,
       items({"x.example"}), {}},
      {"cleared marks allow the host again",
       [&] {
         notifier->notify(Kind::flagged, items({"x.example"}), "Shield");
         notifier->clear();
       },
       Kind::flagged, items({"x.example"}), {"guardian-flagged-x.example"}},
      {"an empty list posts nothing", [] {}, Kind::flagged, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: old marks go first, then the earlier events run, then their notifications
    // are discarded. What remains is their marks, so posted() shows just what the call under test
    // added.
    store->removeObjectForKey(GuardianNotifier::notifiedKey);
    c.before();
    center->clearRequests();
    notifier->notify(c.kind, c.items, "Shield");
    EXPECT_EQ(posted(), c.expected);
  }
}

// Today is 2 May, so the mark of 1 May no longer holds old.example back, while kept.example stays
// silent. The write then gives old.example today's date and carries kept.example over.
TEST_F(GuardianNotifierTest, EarlierDaysMarksNeitherCountNorSurviveTheNextWrite) {
  storeMarks({{"flagged|old.example", "2024-05-01"}, {"flagged|kept.example", "2024-05-02"}});
  notifier->notify(Kind::flagged, items({"old.example", "kept.example"}), "Shield");
  EXPECT_EQ(posted(), std::vector<std::string>{"guardian-flagged-old.example"});
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"flagged|old.example", "2024-05-02"},
                                                          {"flagged|kept.example", "2024-05-02"}}));

  // A stored value that is not a dictionary of texts counts as empty and is replaced.
  store->setObject(Object(Object::Dictionary{{"flagged|n.example", Object(std::int64_t{7})}}), GuardianNotifier::notifiedKey);
  center->clearRequests();
  // The host old.example was marked today further up, but the setObject call replaced the whole
  // dictionary, so it is eligible again. The number 7 under n.example does not count as a mark
  // either.
  notifier->notify(Kind::flagged, items({"n.example", "old.example"}), "Shield");
  EXPECT_EQ(posted(), (std::vector<std::string>{"guardian-flagged-n.example", "guardian-flagged-old.example"}));
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"flagged|n.example", "2024-05-02"},
                                                          {"flagged|old.example", "2024-05-02"}}));
}

TEST_F(GuardianNotifierTest, TheDayIsTheInjectedTimeZonesDay) {
  // 20:00 UTC on 1 May is already 2 May ten hours east.
  now = utc(2024, 5, 1, 20);
  // At offset zero the day is still 1 May, so a mark dated 2 May is not today's, although it lies
  // in the future. The host goes out and its mark is rewritten to 1 May.
  storeMarks({{"flagged|x.example", "2024-05-02"}});
  notifier->notify(Kind::flagged, items({"x.example"}), "Shield");
  EXPECT_EQ(posted(), std::vector<std::string>{"guardian-flagged-x.example"});
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"flagged|x.example", "2024-05-01"}}));

  center->clearRequests();
  storeMarks({{"flagged|x.example", "2024-05-02"}});
  // Shares the store, the centre and the clock with the first notifier and differs in its offset
  // of 36000 seconds. 20:00 plus ten hours is 06:00 on 2 May, so x.example counts as already
  // alerted and y.example goes out.
  GuardianNotifier east(options(Calendar::fixedOffset(10 * 3600)));
  east.notify(Kind::flagged, items({"x.example", "y.example"}), "Shield");
  EXPECT_EQ(posted(), std::vector<std::string>{"guardian-flagged-y.example"});

  // The shield widget counts the marks in the process's time zone.
  test::ScopedTZ tz("XXX-10");
  // In a POSIX TZ string the sign counts westwards, so "XXX-10" is ten hours east, the same day as
  // the notifier above. The stored mark for x.example and the new one for y.example make two.
  EXPECT_EQ(WidgetShieldState::flaggedToday(now, store.get()), 2);
}

// Alerts are on unless a real Boolean false is stored; a missing value, a text or a number leaves
// them on. While they are off no mark is written, so a host seen then is not used up for the day.
TEST_F(GuardianNotifierTest, TheAlertSwitch) {
  struct Case {
    const char* name;
    std::optional<Object> stored;
    bool on;
  };
  const Case cases[] = {{"absent", std::nullopt, true},
                        {"true", Object(true), true},
                        {"false", Object(false), false},
                        {"a text is no Boolean", Object("false"), true},
                        {"a number is no Boolean", Object(std::int64_t{0}), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row passes no value, which stands for a switch that has not been set. The marks
    // must go too, since the rows share one host and a mark left by one would silence the next.
    store->setObject(c.stored, GuardianNotifier::alertsKey);
    store->removeObjectForKey(GuardianNotifier::notifiedKey);
    center->clearRequests();
    EXPECT_EQ(notifier->alertsOn(), c.on);
    notifier->notify(Kind::unusual, items({"x.example"}), "Shield");
    EXPECT_EQ(posted().size(), c.on ? 1u : 0u);
    EXPECT_EQ(marks().size(), c.on ? 1u : 0u);
  }
}

// Permission decides both the posting and the mark. Provisional counts as permission; an undecided
// user gets nothing posted and nothing marked.
TEST_F(GuardianNotifierTest, OnlyAuthorizedOrProvisionalPostsAndOnlyPostsAreMarked) {
  const std::pair<Status, bool> cases[] = {{Status::notDetermined, false},
                                           {Status::denied, false},
                                           {Status::provisional, true},
                                           {Status::authorized, true}};
  for (const auto& [status, posts] : cases) {
    SCOPED_TRACE(platform::UserNotificationCenter::rawValue(status));
    store->removeObjectForKey(GuardianNotifier::notifiedKey);
    center->clearRequests();
    center->setStatus(status);
    notifier->notify(Kind::blocked, items({"x.example"}), "Shield");
    EXPECT_EQ(posted().size(), posts ? 1u : 0u);
    EXPECT_EQ(marks().size(), posts ? 1u : 0u);
  }
  // Denied first: nothing marked, so the same host goes out once permission is granted.
  store->removeObjectForKey(GuardianNotifier::notifiedKey);
  center->clearRequests();
  center->setStatus(Status::denied);
  notifier->notify(Kind::blocked, items({"x.example"}), "Shield");
  center->setStatus(Status::authorized);
  notifier->notify(Kind::blocked, items({"x.example"}), "Shield");
  EXPECT_EQ(posted(), std::vector<std::string>{"guardian-blocked-x.example"});
}

// One host is alerted once for each of the three kinds, which the daily marks allow. The calls
// follow the order of the expected table, because the requests are compared by position.
TEST_F(GuardianNotifierTest, TheNotificationsContent) {
  // A foreign key in the same store, checked at the end, shows that writing marks leaves other
  // settings alone.
  store->setObject(Object("keep"), "unrelated");
  notifier->notify(Kind::unusual, {{"h.example", "12 connections"}}, "Guardian");
  notifier->notify(Kind::blocked, {{"h.example", "Ads"}}, "Guardian");
  // An empty body does not hold the notification back; it is posted with its title alone.
  notifier->notify(Kind::flagged, {{"h.example", ""}}, "Guardian");
  const auto requests = center->requests();
  ASSERT_EQ(requests.size(), 3u);
  struct Expected {
    const char* id;
    const char* title;
    const char* body;
    const char* category;
    const char* thread;
    const char* kind;
  };
  const Expected expected[] = {
      {"guardian-unusual-h.example", "Guardian: unusual traffic to h.example", "12 connections", "shield.unusual",
       "guardian-unusual", "unusual"},
      {"guardian-blocked-h.example", "Guardian blocked h.example", "Ads", "shield.blocked", "guardian-blocked", "blocked"},
      {"guardian-flagged-h.example", "Guardian flagged h.example", "", "shield.flagged", "guardian-flagged", "flagged"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(requests[i].identifier, expected[i].id);
    const auto& c = requests[i].content;
    EXPECT_EQ(c.title, expected[i].title);
    EXPECT_EQ(c.body, expected[i].body);
    EXPECT_EQ(c.categoryIdentifier, expected[i].category);
    EXPECT_EQ(c.threadIdentifier, expected[i].thread);
    // The whole map is compared, so an extra key would fail here just like a missing one.
    EXPECT_EQ(c.userInfo, (std::map<std::string, std::string, std::less<>>{{"shieldHost", "h.example"},
                                                                           {"shieldKind", expected[i].kind}}));
  }
  EXPECT_EQ(store->stringForKey("unrelated"), "keep");
}

// This overload takes scores and posts them as flagged, whatever their verdict: the first one says
// "blocked" and is still titled "flagged". Three scores just fit the limit for one call.
TEST_F(GuardianNotifierTest, FlaggedScoresCarryTheirContextSentenceElseTheLabel) {
  GuardianScore withContext{.host = "c.example", .score = 90, .verdict = "blocked", .label = "Phishing"};
  withContext.ctx = GuardianContext{.org = "Example Net", .reason = "Known phishing host"};
  GuardianScore labelOnly{.host = "l.example", .score = 80, .verdict = "suspicious", .label = "Tracker"};
  // Neither context nor label, so there is no sentence to build; the alert still goes out, with an
  // empty body.
  GuardianScore bare{.host = "b.example", .score = 70, .verdict = "suspicious"};
  notifier->notify({withContext, labelOnly, bare}, "Shield");
  const auto requests = center->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The reason, a full stop and a space, then the organisation.
  EXPECT_EQ(requests[0].content.body, "Known phishing host. Example Net");
  EXPECT_EQ(requests[0].content.title, "Shield flagged c.example");
  // The label is the reason when there is no context, so the sentence is made of it.
  EXPECT_EQ(requests[1].content.body, "Tracker.");
  EXPECT_EQ(requests[2].content.body, "");
  EXPECT_EQ(requests[2].content.categoryIdentifier, "shield.flagged");
}

TEST_F(GuardianNotifierTest, TitlesComeFromTheBundleInTheAppsStoredLanguage) {
  // The temporary stream closes at the end of this statement, so the table is complete on disk
  // before the notifier looks for it. The positions in the title let a translation move the words
  // around: 1 is the app's name, 2 the host.
  std::ofstream(tmp / "strings" / "de.json")
      << R"({"guardian_blocked_title": "%1$@ hat %2$@ blockiert", "guardian_flow_connections": "%lld Verbindungen"})";
  notifier->notify(Kind::blocked, {{"a.example", ""}}, "Schild");
  EXPECT_EQ(notifier->localized("guardian_flow_connections", "%lld connections", {12}), "12 connections");

  // The same notifier must follow a language stored after its first use, so it may not hold on to
  // the table it began with. The hosts differ because a second blocked alert for a.example would
  // be suppressed today.
  store->setObject(Object(Object::Array{Object("de")}), GuardianNotifier::languagesKey);
  notifier->notify(Kind::blocked, {{"b.example", ""}}, "Schild");
  EXPECT_EQ(notifier->appBundle()->language(), "de");
  EXPECT_EQ(notifier->localized("guardian_flow_connections", "%lld connections", {12}), "12 Verbindungen");
  // No table for the kind: the English text.
  notifier->notify(Kind::unusual, {{"c.example", ""}}, "Schild");

  const auto requests = center->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].content.title, "Schild blocked a.example");
  EXPECT_EQ(requests[1].content.title, "Schild hat b.example blockiert");
  EXPECT_EQ(requests[2].content.title, "Schild: unusual traffic to c.example");
}

// With no store there is nowhere to read the switch or keep marks, so alerts count as on and the
// same host goes out twice. The fixture's own store stays empty.
TEST_F(GuardianNotifierTest, WithoutAStoreAlertsGoOutAndMayRepeat) {
  withStore = false;
  EXPECT_TRUE(notifier->alertsOn());
  notifier->notify(Kind::flagged, items({"x.example"}), "Shield");
  notifier->notify(Kind::flagged, items({"x.example"}), "Shield");
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_TRUE(marks().empty());
}

// A host is marked even when the centre refuses the notification, so it is not tried again on the
// same day.
TEST_F(GuardianNotifierTest, AFailedAddStillMarksTheHost) {
  center->setAddError("the spool is full");
  notifier->notify(Kind::flagged, items({"x.example"}), "Shield");
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"flagged|x.example", "2024-05-02"}}));
  center->clearRequests();
  notifier->notify(Kind::flagged, items({"x.example"}), "Shield");
  EXPECT_TRUE(posted().empty());
}

TEST_F(GuardianNotifierTest, OverlappingCallsAlertEachHostOnceAndKeepEachOthersMarks) {
  center->holdSettings(true);
  notifier->notify(Kind::flagged, items({"a.example", "b.example"}), "Shield");
  notifier->notify(Kind::flagged, items({"b.example", "c.example"}), "Shield");
  ASSERT_EQ(center->heldCount(), 2u);
  center->completeHeld();
  EXPECT_EQ(posted(), (std::vector<std::string>{"guardian-flagged-a.example", "guardian-flagged-b.example",
                                                "guardian-flagged-c.example"}));
  EXPECT_EQ(marks().size(), 3u);
}

}  // namespace
}  // namespace sarn::kit
