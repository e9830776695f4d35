// The home card's feed for real: offscreen, software renderer, the card of the home page over the
// context's first-party-filtered live source on the in-memory VPN service (answering from Guardian
// fixture files and logging every message), a score cache in the fixture's shared directory and
// the refusal-log double, all on manual time. Three notices and none, in light and dark; hiding the
// card stops its polls.
#include "guardian_card_rig.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;
using testing::find;

constexpr const char* kGroup = "guardian";

struct FeedRig : testing::GuardianCardRig {
  void showCard() { GuardianCardRig::showCard(true, 3); }
  std::size_t count() { return state()->model()->feed().notices().size(); }
  // Every "guardian-flows": the feed's refreshes and, once per start of the card's task, the
  // reachability probe of the block-list refresh that comes first.
  std::size_t flowRequests() const { return sent("guardian-flows"); }
  void screenshots(const std::string& name) { GuardianLiveRig::screenshots(kGroup, name); }
};

TEST(GuardianFeedCard, ThreeNoticesNewestFirstAndPollsOnlyWhileShown) {
  FeedRig rig;
  rig.writeFlows(kit::GuardianFlows{60, {testing::noticeFlow("tracker.example", 40, true, 12), testing::noticeFlow("phish.example", 5, false, 2),
                                         testing::noticeFlow("calm.example", 1, false, 1),
                                         testing::noticeFlow("a-very-long-host-name.cdn.region-7.example-network.net", 90, true, 3)}});
  kit::GuardianScoreCache cache;
  kit::GuardianScore bad;
  bad.host = "phish.example";
  bad.verdict = "blocked";
  bad.label = "Known phishing site";
  bad.expires = platform::Date::now().adding(3600);
  bad.used = platform::Date::now();
  cache.entries.emplace(bad.host, bad);
  rig.writeScores(cache);
  GuardStoreRow row;
  row.host = "malware.example";
  row.reason = "malware";
  row.ts = platform::Date::now().adding(-20);
  rig.log->loaded = {row};

  rig.showCard();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.count() == 4; }));
  EXPECT_EQ(rig.flowRequests(), 2u) << "the probe, then one refresh";
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "guardianNotice2") != nullptr; }));
  EXPECT_FALSE(find<QQuickItem>(rig.window.get(), "guardianNotice3")) << "three shown";
  const auto notices = rig.state()->rows();
  ASSERT_EQ(notices.size(), 3);
  EXPECT_EQ(notices[0].toMap()["title"], "Flagged · phish.example");
  EXPECT_EQ(notices[0].toMap()["detail"], "· Known phishing site");
  EXPECT_EQ(notices[1].toMap()["title"], "Blocked · malware.example");
  EXPECT_EQ(notices[1].toMap()["detail"], "· Malware");
  EXPECT_EQ(notices[2].toMap()["title"], "Unusual · tracker.example");
  EXPECT_EQ(notices[2].toMap()["detail"], "· 12 connections");
  rig.screenshots("home-card-notices");
  for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;

  // Every 5 seconds while shown.
  rig.queue->advance(5s);
  ASSERT_TRUE(rig.until([&] { return rig.flowRequests() == 3; }));
  rig.queue->advance(5s);
  ASSERT_TRUE(rig.until([&] { return rig.flowRequests() == 4; }));

  // Hidden: the wait is cancelled and no poll follows, however long.
  rig.card()->setVisible(false);
  ASSERT_TRUE(rig.until([&] { return !rig.state()->refreshing(); }));
  rig.queue->advance(60s);
  rig.queue->drain();
  EXPECT_EQ(rig.flowRequests(), 4u);

  // Shown again: the task starts over at once (the probe, then a refresh).
  rig.card()->setVisible(true);
  ASSERT_TRUE(rig.until([&] { return rig.flowRequests() == 6; }));
}

TEST(GuardianFeedCard, NoNoticesLeavesTheCardAsItWas) {
  FeedRig rig;
  rig.writeFlows(kit::GuardianFlows{60, {testing::noticeFlow("calm.example", 1, false, 1)}});
  rig.showCard();
  ASSERT_TRUE(rig.until([&] { return rig.flowRequests() == 2 && !rig.log->limits.empty(); }));
  rig.queue->drain();
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_FALSE(find<QQuickItem>(rig.window.get(), "guardianNotice0"));
  EXPECT_TRUE(rig.state()->refreshing()) << "waiting for the next poll";
  rig.screenshots("home-card-no-notices");
}

}  // namespace
}  // namespace sarn::app
