/*
 * Drives LiveGuardianCenter by hand with snapshots and note texts, and checks what it publishes,
 * what it sends to the log and what it posts as notifications. A snapshot sets the protection
 * state at once, while its events go to the store as rows and the day's count comes back later
 * through the queue. Notes are handled at once and become the current notice plus a post where
 * allowed. A refresh chains the two: snapshot first, then notes. Since replies wait in the manual
 * queue, a test must drain it to see them, and can drop the centre or the source in between.
 */
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/recording_app_notifications.hpp>
#include <sarnvpn/testing/scripted_guardian_source.hpp>

#include <SarnVPNKit/guardian/records.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace sarn::app {
namespace {

using platform::Date;
using testing::ManualMainQueue;
using testing::RecordingAppNotifications;
using testing::RecordingGuardStore;
using testing::ScriptedGuardianSource;
using Notice = GuardianCenter::Notice;
using ProtectionInfo = GuardianCenter::ProtectionInfo;
using A = AppNotifications::Authorization;

const Date kNow = Date::fromUnix(1710072000);

// The age is relative: the centre turns secsAgo into a timestamp using the time passed to apply.
// Without a reason the row falls back to the category.
kit::GuardianEvent event(std::string host, std::int64_t secsAgo, std::optional<std::string> reason = std::nullopt) {
  kit::GuardianEvent e;
  e.host = std::move(host);
  e.port = 443;
  e.category = "malware";
  e.secsAgo = secsAgo;
  e.reason = std::move(reason);
  e.bits = 6;
  e.refused = true;
  return e;
}

// The centre gets a pointer to notifications and shares the store, so both are declared before it.
// The subscription comes after the centre and is released first. The store is set up to report a
// count of 5 whatever rows it receives.
class GuardianCenterTest : public ::testing::Test {
 protected:
  GuardianCenterTest() {
    sub = center->changed().connect([this] { ++changes; });
  }
  ManualMainQueue queue;
  std::shared_ptr<RecordingGuardStore> store = std::make_shared<RecordingGuardStore>(queue, 5);
  RecordingAppNotifications notifications;
  std::unique_ptr<LiveGuardianCenter> center = std::make_unique<LiveGuardianCenter>(
      LiveGuardianCenter::Services{.store = store, .notifications = &notifications, .now = [] { return kNow; }});
  int changes = 0;
  Signal::Subscription sub;
};

TEST_F(GuardianCenterTest, ASnapshotSetsProtectionAndAcknowledgementOnEveryCall) {
  struct Case {
    const char* what;
    std::optional<bool> caps, enabled;
    std::optional<std::string> version, feed;
    bool acknowledged;
    std::optional<ProtectionInfo> protection;
  } cases[] = {
      {"on and acknowledged", true, true, "v7", "2026-12-01", true, ProtectionInfo{true, "v7", "2026-12-01"}},
      {"caps without protection", true, std::nullopt, "v7", std::nullopt, false, std::nullopt},
      {"disabled without version", true, false, std::nullopt, std::nullopt, false, ProtectionInfo{false, "", ""}},
      {"enabled, caps absent", std::nullopt, true, std::nullopt, "f", false, ProtectionInfo{true, "", "f"}},
      {"enabled, caps false", false, true, "v", std::nullopt, false, ProtectionInfo{true, "v", ""}},
  };
  // The same centre goes through all the cases, so each snapshot must also clear what the one
  // before it set: the second case has to remove the protection info of the first.
  for (const auto& c : cases) {
    kit::GuardianSnapshot s;
    s.capsAcknowledged = c.caps;
    s.protectionEnabled = c.enabled;
    s.protectionListVersion = c.version;
    s.protectionFeedDate = c.feed;
    center->apply(s, kNow);
    queue.drain();
    EXPECT_EQ(center->acknowledged(), c.acknowledged) << c.what;
    EXPECT_EQ(center->protection(), c.protection) << c.what;
  }
  // Empty `recent`: the log is never called; the count and the revision stay.
  EXPECT_TRUE(store->appended.empty());
  EXPECT_EQ(center->blockedToday(), 0);
  EXPECT_EQ(center->revision(), 0);
}

TEST_F(GuardianCenterTest, EventsBecomeRowsAndTheLogsCountComesBack) {
  kit::GuardianSnapshot s;
  // The last three ages are the edge cases: negative, the smallest 64-bit value, whose negation
  // would overflow, and the largest. Negative ages are treated as zero, so the first two land on
  // the current time.
  s.recent = {event("a.example", 90), event("b.example", 0, "phishing"), event("c.example", -30),
              event("d.example", std::numeric_limits<std::int64_t>::min()),
              event("e.example", std::numeric_limits<std::int64_t>::max())};
  s.recent[1].refused = false;
  // Above the highest valid port, 65535, and expected to reach the row unchanged.
  s.recent[1].port = 70000;
  center->apply(s, kNow);
  // The rows are handed over during apply itself; only the count waits for the queue.
  ASSERT_EQ(store->appended.size(), 1u);
  const auto& [rows, at] = store->appended[0];
  EXPECT_EQ(at, kNow);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].host, "a.example");
  EXPECT_EQ(rows[0].ts, kNow.adding(-90));
  EXPECT_EQ(rows[0].reason, "malware");  // no reason: the category
  EXPECT_EQ(rows[0].port, 443);
  EXPECT_EQ(rows[0].bits, 6);
  EXPECT_TRUE(rows[0].refused);
  EXPECT_FALSE(rows[0].ctx);
  EXPECT_EQ(rows[1].reason, "phishing");
  EXPECT_FALSE(rows[1].refused);
  EXPECT_EQ(rows[1].port, 70000);
  EXPECT_EQ(rows[2].ts, kNow);  // a future event counts as happening now
  EXPECT_EQ(rows[3].ts, kNow);
  // The largest age, about 9.22e18 seconds, still gives a time far in the past and does not wrap
  // round into the future.
  EXPECT_LT(rows[4].ts.sinceReference, -9e18);
  EXPECT_EQ(center->blockedToday(), 0);  // not before the log answers
  queue.drain();
  // This is the store's number and not a tally of the rows: only four of the five were refused.
  EXPECT_EQ(center->blockedToday(), 5);
  EXPECT_EQ(center->revision(), 1);
  // The same count again: only the revision moves.
  center->apply(s, kNow);
  queue.drain();
  EXPECT_EQ(center->blockedToday(), 5);
  EXPECT_EQ(center->revision(), 2);
  // A new total replaces the old one and is not added to it, so 5 becomes 9 and not 14.
  store->count = 9;
  center->apply(s, kNow);
  queue.drain();
  EXPECT_EQ(center->blockedToday(), 9);
  EXPECT_EQ(center->revision(), 3);
}

TEST_F(GuardianCenterTest, ACountArrivingAfterTheCentreWentChangesNothing) {
  kit::GuardianSnapshot s;
  s.recent = {event("a.example", 1)};
  center->apply(s, kNow);
  center.reset();
  EXPECT_EQ(queue.drain(), 1);  // the completion ran and touched nothing
}

TEST_F(GuardianCenterTest, NotesThatAreNotAnArrayOfObjectsAreIgnored) {
  // Nested 100,000 levels deep, so parsing it must not use up the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // One element that is not an object voids the whole text, even with a good notice ahead of it. A
  // wrong type, a missing or non-object payload, and a title and body that are not strings leave
  // nothing to show either.
  for (const std::string& text : std::vector<std::string>
       {"", "garbage", "[]", "{}", R"({"type":"notice","payload":{"title":"t"}})", "[1]",
        R"([{"type":"notice","payload":{"title":"t"}}, 2])", deep,
        R"([{"type":"notices","payload":{"title":"t"}}])", R"([{"type":"notice","payload":{"title":5,"body":["b"]}}])",
        R"([{"type":"notice"}])", R"([{"type":"notice","payload":"title"}])", R"([{"payload":{"title":"t"}}])"}) {
    center->handleNotes(text);
    EXPECT_FALSE(center->notice()) << text.substr(0, 80);
  }
  EXPECT_TRUE(notifications.posts.empty());
  // Ignored notes don't raise the changed signal either, so listeners are not woken for nothing.
  EXPECT_EQ(changes, 0);
}

TEST_F(GuardianCenterTest, NoticesArePublishedAndPostedWithSafeURLsOnly) {
  const std::string longURL = "https://example.com/" + std::string(64 * 1024, 'a');
  struct Case {
    std::string url;
    std::optional<std::string> kept;
  } cases[] = {
      {"https://example.com/x", "https://example.com/x"},
      {"HTTPS://Example.com/x", "HTTPS://Example.com/x"},
      {"http://example.com/x", std::nullopt},
      {"https:///x", std::nullopt},
      {"https:/x.example/", std::nullopt},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"not a url", std::nullopt},
      {longURL, longURL},
  };
  for (const auto& c : cases) {
    // Built with json::array so that the text is a list with one object; the inner pairs become
    // that object's keys.
    const nlohmann::json notes = nlohmann::json::array(
        {{{"type", "notice"}, {"payload", {{"title", "Title"}, {"body", "Body"}, {"url", c.url}}}}});
    center->handleNotes(notes.dump());
    // A rejected link costs the notice its link, not its publication.
    ASSERT_TRUE(center->notice()) << c.url.substr(0, 40);
    EXPECT_EQ(center->notice()->url, c.kept) << c.url.substr(0, 40);
  }
  // A wrong-typed url is no url.
  center->handleNotes(R"([{"type":"notice","payload":{"title":"T","url":7}}])");
  EXPECT_EQ(center->notice(), (Notice{"T", "", std::nullopt}));
}

TEST_F(GuardianCenterTest, EveryNoticeOfATextIsPostedAndARepeatKeepsItsId) {
  // Of the four entries two are posted. An unknown type and a notice with neither title nor body
  // are skipped without voiding the rest, and the last valid notice becomes the current one.
  center->handleNotes(R"([{"type":"notice","payload":{"body":"Only a body"}},
                          {"type":"other"},
                          {"type":"notice","payload":{"title":"","body":""}},
                          {"type":"notice","payload":{"title":"Second","body":"<b>two</b>","url":"https://x.example/"}}])");
  ASSERT_EQ(notifications.posts.size(), 2u);
  EXPECT_EQ(center->notice(), (Notice{"Second", "<b>two</b>", "https://x.example/"}));
  // A copy, because later notes add to the posts while this one is still being compared.
  const auto first = notifications.posts[0];
  EXPECT_EQ(first.content.title, "");
  EXPECT_EQ(first.content.body, "Only a body");
  EXPECT_TRUE(first.actions.empty());
  EXPECT_FALSE(first.sound);
  EXPECT_EQ(first.urgency, AppNotifications::Urgency::normal);
  EXPECT_TRUE(first.content.userInfo.empty());
  EXPECT_EQ(notifications.posts[1].content.body, "<b>two</b>");  // plain text; the client escapes it
  EXPECT_EQ(first.requestId, LiveGuardianCenter::noticeRequestId(Notice{"", "Only a body", std::nullopt}));
  EXPECT_EQ(first.requestId.rfind("notice-", 0), 0u);
  EXPECT_NE(first.requestId, notifications.posts[1].requestId);
  // A later poll with the same notice: the same id, so the shown one is replaced.
  center->handleNotes(R"([{"type":"notice","payload":{"body":"Only a body","url":"https://other.example/"}}])");
  ASSERT_EQ(notifications.posts.size(), 3u);
  EXPECT_EQ(notifications.posts[2].requestId, first.requestId);
  // Title and body both enter the id.
  EXPECT_NE(LiveGuardianCenter::noticeRequestId({"a", "b", std::nullopt}), LiveGuardianCenter::noticeRequestId({"b", "a", std::nullopt}));
}

TEST_F(GuardianCenterTest, NoticesArePostedOnlyWhenNotificationsAreAllowed) {
  for (const auto& [status, posted] : {std::pair{A::notDetermined, false}, std::pair{A::denied, false},
                                      std::pair{A::authorized, true}, std::pair{A::provisional, true}}) {
    // Cleared for each status, so the count below belongs to this round alone.
    notifications.posts.clear();
    notifications.status = status;
    center->handleNotes(R"([{"type":"notice","payload":{"title":"T","body":"B"}}])");
    // The notice is published inside the app under all four statuses; the permission decides only
    // about the post.
    EXPECT_EQ(center->notice(), (Notice{"T", "B", std::nullopt}));
    EXPECT_EQ(notifications.posts.size(), posted ? 1u : 0u) << static_cast<int>(status);
  }
}

TEST_F(GuardianCenterTest, RefreshAppliesTheSnapshotThenHandlesTheNotes) {
  auto source = std::make_shared<ScriptedGuardianSource>(queue);
  kit::GuardianSnapshot s;
  s.capsAcknowledged = true;
  s.protectionEnabled = true;
  s.recent = {event("a.example", 90)};
  // One entry is used up per refresh: first both replies, then neither, then notes alone.
  source->snapshots = {s, std::nullopt, std::nullopt};
  source->noteTexts = {std::string(R"([{"type":"notice","payload":{"title":"T"}}])"), std::nullopt,
                      std::string(R"([{"type":"notice","payload":{"title":"U"}}])")};
  center->refresh(source);
  queue.drain();
  EXPECT_EQ(source->requests, (std::vector<std::string>{"guardian-get", "guardian-notes"}));
  EXPECT_TRUE(center->acknowledged());
  ASSERT_EQ(store->appended.size(), 1u);
  EXPECT_EQ(store->appended[0].first[0].ts, kNow.adding(-90));
  EXPECT_EQ(center->revision(), 1);
  EXPECT_EQ(center->notice()->title, "T");
  // Nothing back: both steps skipped, the state stays.
  center->refresh(source);
  queue.drain();
  EXPECT_TRUE(center->acknowledged());
  EXPECT_EQ(center->notice()->title, "T");
  EXPECT_EQ(store->appended.size(), 1u);
  // No snapshot, but notes.
  center->refresh(source);
  queue.drain();
  EXPECT_EQ(center->notice()->title, "U");
  // Three refreshes with two requests each: the notes are asked for even when no snapshot came
  // back.
  EXPECT_EQ(source->requests.size(), 6u);
}

TEST_F(GuardianCenterTest, RefreshEndsWithDoneUnlessTheCentreOrTheSourceWentFirst) {
  auto source = std::make_shared<ScriptedGuardianSource>(queue);
  source->snapshots = {kit::GuardianSnapshot()};
  int done = 0;
  center->refresh(source, [&] { ++done; });
  EXPECT_EQ(done, 0) << "answers come through the queue";
  queue.drain();
  EXPECT_EQ(done, 1);
  // The source goes with the snapshot's answer queued: the notes are never asked for.
  center->refresh(source, [&] { ++done; });
  // The test held the last reference, so a refresh in progress does not keep the source alive. It
  // then ends without calling done.
  source.reset();
  queue.drain();
  EXPECT_EQ(done, 1);
  // The centre goes first: the queued answer touches nothing.
  source = std::make_shared<ScriptedGuardianSource>(queue);
  source->snapshots = {kit::GuardianSnapshot()};
  center->refresh(source, [&] { ++done; });
  // Released before the centre whose signal it listens to.
  sub.reset();
  center.reset();
  queue.drain();
  EXPECT_EQ(done, 1);
  // The source is still alive here, so the absence of a notes request is due to the centre being
  // gone.
  EXPECT_EQ(source->requests, (std::vector<std::string>{"guardian-get"}));
}

}  // namespace
}  // namespace sarn::app
