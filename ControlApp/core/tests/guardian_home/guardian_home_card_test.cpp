// The home card on manual time over a real settings store, a traffic source whose answers the test
// releases, held profile refreshes and a tunnel that records its messages: every state of the
// header, the latest notices, the switch, "See all", and the task that keeps the feed fresh.
#include <sarnvpn/guardian_home/guardian_home_card_model.hpp>

#include "../guardian/rules_test_support.hpp"
#include "guardian_home_test_support.hpp"

#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_guardian_source.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>

#include <gtest/gtest.h>

namespace guardian_home_card_test {

using namespace sarn::app;
using namespace std::chrono_literals;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianFlows;
using sarn::platform::Date;
using sarn::app::testing::englishTexts;
using sarn::app::testing::HeldGuardianTrafficSource;
using sarn::app::testing::HeldProfiles;
using sarn::app::testing::ManualMainQueue;
using sarn::app::testing::RecordingTunnel;
using sarn::app::testing::RulesBrand;

// Drives the home card through a rig in which nothing moves until the test says so. Once the card
// is both connected and shown, its task asks for a list refresh, then for the flows, and pauses
// before the next round; the test releases the first, answers the second, and drains or advances
// the queue before it reads the card. Two clocks are separate: the card's date stays at this
// constant, so the age of a notice comes from the flow alone, while the pause between rounds
// follows the queue's manual time.
constexpr double kNow = 800000000;

// A flow that becomes a notice without any score. Its date is the fixed now minus secsAgo, and the
// four connections are what the row's detail text reports.
GuardianFlow unusual(std::string host, std::int64_t secsAgo) {
  GuardianFlow f;
  f.host = std::move(host);
  f.lastSecsAgo = secsAgo;
  f.unusual = true;
  f.connections = 4;
  return f;
}

// Owns everything the card points to. The card is declared last and so destroyed first, while the
// queue, the formats and the counters its callbacks reach through this are still alive. The
// callbacks also tie the rig to its address; RulesBrand cannot be copied, which keeps the rig from
// being copied or moved.
struct Rig {
  RulesBrand brand;
  ManualMainQueue queue;
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
  std::shared_ptr<HeldGuardianTrafficSource> traffic = std::make_shared<HeldGuardianTrafficSource>(queue);
  std::shared_ptr<HeldProfiles> profiles = std::make_shared<HeldProfiles>();
  sarn::kit::LocaleFormats formats{"en_US"};
  bool scoring = true;
  int switchPosts = 0, showTraffic = 0, seeAll = 0;
  // Handed over when make() runs, so a test changes it before that call. The scoring flag is
  // different: the card asks for it through a callback.
  std::optional<std::string> protectionName = "Shield+";
  std::unique_ptr<GuardianHomeCardModel> card;

  // Builds the card over the current state of the rig. The returned reference lasts until the card
  // is reset or make() is called again.
  GuardianHomeCardModel& make() {
    auto store = brand.store();
    const auto now = [] { return Date{kNow}; };
    card = std::make_unique<GuardianHomeCardModel>(
        GuardianHomeCardServices{.queue = &queue,
                                 .store = [store] { return store; },
                                 .source = tunnel,
                                 .traffic = traffic,
                                 .profiles = profiles,
                                 .scoringEnabled = [this] { return scoring; },
                                 .switchChanged = [this] { ++switchPosts; },
                                 .showTraffic = [this] { ++showTraffic; },
                                 .seeAll = [this] { ++seeAll; },
                                 .texts = &englishTexts(),
                                 .formats = &formats,
                                 .protectionName = protectionName,
                                 .displayName = "Orvalis",
                                 .now = now},
        GuardianFeedModel::Services{.log = nullptr,
                                    .firstParty = [] { return std::make_shared<const sarn::kit::FirstPartySet>(); },
                                    .categories = {},
                                    .texts = &englishTexts(),
                                    .formats = &formats,
                                    .now = now});
    return *card;
  }
  // Releases the pending list refresh and answers the pending flow request, then runs the queue.
  void refreshWith(std::vector<GuardianFlow> flows) {
    // The order matters: the flow request goes out only after the list refresh has completed, so
    // there is nothing to answer before the release.
    profiles->release();
    queue.drain();
    // A failed assertion leaves this helper, not the calling test, which goes on with a card that
    // has no new flows. The drain after it delivers the answer to the feed.
    ASSERT_TRUE(traffic->answerFlows(GuardianFlows{60, std::move(flows)}));
    queue.drain();
  }
};

TEST(GuardianHomeCard, HeaderStates) {
  // Connection is decided first and alone enables the switch. Once connected, a stored "off" and
  // missing scoring give the same status text but differ in the notices: scoring off keeps them,
  // the switch hides them. The count needs all three conditions.
  struct Case {
    const char* name;
    bool connected, stored, scoring;
    std::optional<std::string> protectionName;
    const char* icon;
    const char* status;
    bool count, notices, switchEnabled;
  } cases[] = {
      {"not connected", false, true, true, "Shield+", "shield.slash", "Connect to turn Shield+ on", false, false, false},
      {"not connected, no protection name", false, true, true, std::nullopt, "shield.slash", "Connect to turn Orvalis on",
       false, false, false},
      {"scoring off", true, true, false, "Shield+", "shield.slash", "Off. Only your own Block rules apply.", false, true,
       true},
      {"switch off", true, false, true, "Shield+", "shield.slash", "Off. Only your own Block rules apply.", false, false,
       true},
      {"active", true, true, true, "Shield+", "checkmark.shield.fill", "On", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.scoring = c.scoring;
    rig.protectionName = c.protectionName;
    rig.brand.store()->setBool(c.stored, sarn::kit::GuardianMessage::enabledKey);
    auto& card = rig.make();
    card.setArgs(c.connected, 12345);
    EXPECT_EQ(card.icon(), c.icon);
    EXPECT_EQ(card.status(), c.status);
    EXPECT_EQ(card.showsCount(), c.count);
    EXPECT_EQ(card.showsNotices(), c.notices);
    EXPECT_EQ(card.switchEnabled(), c.switchEnabled);
    // Without a protection name the title falls back to a general word, while the status falls
    // back to the brand's display name.
    EXPECT_EQ(card.title(), c.protectionName.value_or("Protection"));
    EXPECT_EQ(card.count(), "12345") << "no grouping";
  }
}

TEST(GuardianHomeCard, LatestNoticesByTheNewestOnesAge) {
  // The limit of one hour is exclusive: 3599 seconds gives three rows, 3600 gives one. Only the
  // newest notice is measured. With it at 3599, the next two are 3609 and 3619 seconds old and are
  // still shown.
  struct Case {
    const char* name;
    std::int64_t newestSecsAgo;
    std::size_t rows;
  } cases[] = {{"59 minutes", 59 * 60, 3}, {"61 minutes", 61 * 60, 1}, {"just under an hour", 3599, 3},
               {"exactly an hour", 3600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& card = rig.make();
    card.setArgs(true, 0);
    card.setShown(true);
    std::vector<GuardianFlow> five;
    // Ages ten seconds apart fix the order, with h0 as the newest and so the first row.
    for (int i = 0; i < 5; ++i) five.push_back(unusual("h" + std::to_string(i) + ".example", c.newestSecsAgo + i * 10));
    rig.refreshWith(five);
    // The feed keeps all five; the limit on rows belongs to the card.
    ASSERT_EQ(card.feed().notices().size(), 5u);
    EXPECT_EQ(card.rows().size(), c.rows);
    EXPECT_EQ(card.rows().front().title, "Unusual \u00B7 h0.example");
  }
  // A notice dated ahead counts as new; none gives no rows.
  std::vector<GuardianNotice> ahead(4, GuardianNotice{.at = Date{kNow + 7200}});
  // Two hours ahead makes the age negative, which is below the hour, and the four notices are cut
  // to three.
  EXPECT_EQ(GuardianHomeCardModel::latestCount(ahead, Date{kNow}), 3u);
  EXPECT_EQ(GuardianHomeCardModel::latestCount({}, Date{kNow}), 0u);
}

TEST(GuardianHomeCard, RowTexts) {
  Rig rig;
  sarn::kit::GuardianScore bad;
  bad.host = "phish.example";
  bad.verdict = "blocked";
  bad.label = "Phishing";
  // The score has to be in the cache before the refresh below. The flow itself is not marked
  // unusual, so the "blocked" verdict alone makes it a flagged notice, and the label becomes its
  // detail text.
  rig.traffic->cache.entries.emplace(bad.host, bad);
  auto& card = rig.make();
  card.setArgs(true, 0);
  card.setShown(true);
  GuardianFlow flagged;
  flagged.host = "phish.example";
  flagged.lastSecsAgo = 30;
  rig.refreshWith({flagged, unusual("odd.example", 600)});
  ASSERT_EQ(card.rows().size(), 2u);
  // Newest first: 30 seconds ago comes before 600.
  const auto& r0 = card.rows()[0];
  EXPECT_EQ(r0.kind, "flagged");
  EXPECT_EQ(r0.symbol, "exclamationmark.shield.fill");
  EXPECT_EQ(r0.tone, "orange");
  EXPECT_EQ(r0.title, "Flagged \u00B7 phish.example");
  EXPECT_EQ(r0.detail, "\u00B7 Phishing");
  // The expected text comes from the same formatter, so this checks which two dates are used and
  // not the wording.
  EXPECT_EQ(r0.time, rig.formats.relative(Date{kNow - 30}, Date{kNow}));
  const auto& r1 = card.rows()[1];
  EXPECT_EQ(r1.symbol, "waveform.path.ecg");
  EXPECT_EQ(r1.tone, "purple");
  EXPECT_EQ(r1.detail, "\u00B7 4 connections");
  // notice() takes the index of a row, and an index past the last row gives an empty result.
  EXPECT_EQ(card.notice(1)->host, "odd.example");
  EXPECT_FALSE(card.notice(2));
  // The detail sheet's score comes from the feed's cache.
  EXPECT_EQ(card.score("phish.example")->verdict, "blocked");
  EXPECT_FALSE(card.score("odd.example"));
  EXPECT_EQ(card.askTitle(), "Ask Orvalis");
  EXPECT_EQ(card.latestTitle(), "Latest");
  EXPECT_EQ(card.seeAllTitle(), "See all");
  EXPECT_EQ(card.countCaption(), "blocked today");
}

TEST(GuardianHomeCard, SwitchingOffWritesAnnouncesSendsAndHidesAtOnce) {
  Rig rig;
  auto& card = rig.make();
  card.setArgs(true, 7);
  card.setShown(true);
  rig.refreshWith({unusual("a.example", 5)});
  // Count and notices must be visible first, or their absence after the switch would prove
  // nothing.
  ASSERT_TRUE(card.showsCount());
  ASSERT_TRUE(card.showsNotices());
  int changes = 0;
  auto sub = card.changed().connect([&] { ++changes; });
  card.setOn(false);
  // Read through a second store over the same file, so the value must have left the card's own
  // store object.
  EXPECT_EQ(guardianEnabled(rig.brand.otherStore().get()), std::optional<bool>(false));
  EXPECT_EQ(rig.switchPosts, 1);
  EXPECT_EQ(rig.tunnel->sent, std::vector<std::string>{"guardian-enabled:0"});
  // The queue is not drained after setOn(), so the card must hide both within the call itself.
  EXPECT_FALSE(card.showsCount());
  EXPECT_FALSE(card.showsNotices());
  EXPECT_GE(changes, 1);

  // Ten quick toggles: the store and the messages end on the last value, in order.
  rig.tunnel->sent.clear();
  // Starts from off, and even steps switch on, so each of the ten calls is a real change and the
  // last, i = 9, leaves it off. With the earlier switch that makes 11 posts.
  for (int i = 0; i < 10; ++i) card.setOn(i % 2 == 0);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(i % 2 == 0 ? "guardian-enabled:1" : "guardian-enabled:0");
  EXPECT_EQ(rig.tunnel->sent, want);
  EXPECT_EQ(guardianEnabled(rig.brand.otherStore().get()), std::optional<bool>(false));
  EXPECT_EQ(rig.switchPosts, 11);
}

TEST(GuardianHomeCard, TheSwitchIsInertWhileNotConnectedAndSendsNothingWithoutATunnel) {
  Rig rig;
  auto& card = rig.make();
  card.setArgs(false, 0);
  card.setOn(false);
  // With nothing stored the switch reads as on. The ignored call must leave the store without a
  // value, not write the default into it.
  EXPECT_TRUE(card.on());
  EXPECT_EQ(guardianEnabled(rig.brand.store().get()), std::nullopt);
  EXPECT_EQ(rig.switchPosts, 0);

  // Protect-only mode: protection runs without a tunnel; the switch works and the store is the
  // filter's; the tunnel's message goes nowhere.
  rig.tunnel->gone = true;
  card.setArgs(true, 3);
  card.setOn(false);
  EXPECT_EQ(guardianEnabled(rig.brand.store().get()), std::optional<bool>(false));
  EXPECT_TRUE(rig.tunnel->sent.empty());
  card.setOn(true);
  // Being active takes the connected argument, the switch and scoring, which the rig leaves on; a
  // reachable tunnel is not among the conditions.
  EXPECT_TRUE(card.active());
  EXPECT_EQ(card.status(), "On");
}

TEST(GuardianHomeCard, SeeAllGoesToThePaneOrTheHomePagesAction) {
  Rig rig;
  auto& card = rig.make();
  card.seeAll();
  EXPECT_EQ(rig.seeAll, 1);
  EXPECT_EQ(rig.showTraffic, 0);
  // The pane changes where the same call goes. One callback fires per call, so the first counter
  // has to stay at 1.
  card.setPaneShown(true);
  card.seeAll();
  EXPECT_EQ(rig.seeAll, 1) << "only the notification with the pane";
  EXPECT_EQ(rig.showTraffic, 1);
}

TEST(GuardianHomeCard, TheTaskRefreshesListsOnceThenTheFeedEveryFiveSeconds) {
  Rig rig;
  auto& card = rig.make();
  card.setArgs(true, 0);
  EXPECT_EQ(rig.profiles->refreshCount, 0) << "not on screen";
  card.setShown(true);
  EXPECT_EQ(rig.profiles->refreshCount, 1);
  EXPECT_TRUE(rig.traffic->flowRequests.empty()) << "the lists first";
  // The completion runs inside release(), so the flow request is there without draining the queue.
  rig.profiles->release();
  ASSERT_EQ(rig.traffic->flowRequests.size(), 1u);
  // Thirty seconds would fit six rounds, but the pause is counted from the answer, not from the
  // request.
  rig.queue.advance(30s);
  EXPECT_EQ(rig.traffic->flowRequests.size(), 1u) << "one refresh at a time";
  ASSERT_TRUE(rig.traffic->answerFlows(GuardianFlows{}));
  rig.queue.drain();
  EXPECT_TRUE(card.refreshing());
  // Four seconds and then one more test the five-second pause from both sides.
  rig.queue.advance(4s);
  EXPECT_TRUE(rig.traffic->flowRequests.empty());
  rig.queue.advance(1s);
  ASSERT_EQ(rig.traffic->flowRequests.size(), 1u);
  EXPECT_EQ(rig.profiles->refreshCount, 1) << "the lists only when the task starts";

  // Disconnected while a refresh is out: no new one, nothing after it answers.
  card.setArgs(false, 0);
  // The request sent before the disconnect is still out. Answering it empties the list, so that
  // the check after 60 seconds, twelve pauses long, can show that no other request followed.
  ASSERT_TRUE(rig.traffic->answerFlows(GuardianFlows{}));
  rig.queue.drain();
  rig.queue.advance(60s);
  EXPECT_TRUE(rig.traffic->flowRequests.empty());
  EXPECT_FALSE(card.refreshing());

  // Connected again: the task restarts and reads the switch another writer stored.
  rig.brand.otherStore()->setBool(false, sarn::kit::GuardianMessage::enabledKey);
  card.setArgs(true, 0);
  EXPECT_FALSE(card.on());
  // A restarted task begins with the lists again, unlike a further round of a running one.
  EXPECT_EQ(rig.profiles->refreshCount, 2);

  // Hidden: the task stops; shown again while the old step is out, it waits for that step.
  card.setShown(false);
  // The list refresh of the run just stopped is still held here, so this run cannot begin its own
  // yet.
  card.setShown(true);
  EXPECT_EQ(rig.profiles->refreshCount, 2) << "one step at a time";
  // Ends the old step. The stopped run does not go on to ask for flows; instead the waiting run
  // begins with its own list refresh, which the second release below completes.
  rig.profiles->release();
  EXPECT_EQ(rig.profiles->refreshCount, 3) << "the new run starts once the old step ended";
  EXPECT_TRUE(rig.traffic->flowRequests.empty());
  rig.profiles->release();
  EXPECT_EQ(rig.traffic->flowRequests.size(), 1u);
}

TEST(GuardianHomeCard, GoneCardIgnoresLateAnswers) {
  Rig rig;
  auto& card = rig.make();
  card.setArgs(true, 0);
  card.setShown(true);
  // From here the local reference is dangling, so the rest reads only the rig. The rig shares
  // ownership of the profiles and the traffic source, so both outlive the card and can still be
  // released and inspected.
  rig.card.reset();
  rig.profiles->release();  // the refresh's completion reaches no card
  // Long enough for two pauses, so a timer left behind by the card would show up as a request.
  rig.queue.advance(10s);
  EXPECT_TRUE(rig.traffic->flowRequests.empty());
}

}  // namespace guardian_home_card_test
