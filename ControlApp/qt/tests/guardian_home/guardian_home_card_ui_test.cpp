// The protection card and its notice detail for real: offscreen, software renderer, over the
// context's first-party-filtered live source on the in-memory VPN service (answering Guardian
// messages from fixture files and logging each), the real settings store of the shell's shared
// directory and a home policy the test sets, on manual time. Every state of the card, the detail
// with each pill colour, trusted and blocked, and its host beside the pill, in light and dark.
#include "guardian_home/guardian_notice_detail_state.hpp"
#include "guardian_card_rig.hpp"

#include <sarnvpn/guardian/guardian_rules.hpp>

#include <SarnVPNKit/guardian/message.hpp>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>

namespace sarn::app {
namespace guardian_home_card_ui {

using namespace std::chrono_literals;
using testing::find;

// Both the card's and the detail page's screenshots go into this one group, so a name must be
// unique across the two; the card- and detail- prefixes keep them apart.
constexpr const char* kGroup = "guardian_home";

using testing::noticeFlow;

// The card's rig with a layout check tied to each screenshot, so a test that takes one cannot pass
// with a layout fault in that state.
struct CardRig : testing::GuardianCardRig {
  // Hides the base method of the same name and fills in the group. It reads `window`, so showCard
  // must have run first.
  void screenshots(const std::string& name) {
    GuardianLiveRig::screenshots(kGroup, name);
    // Faults are added as non-fatal failures under the screenshot's name: all of them get
    // reported, and the test goes on to its later steps.
    for (const auto& fault : testing::layoutFaults(window->contentItem())) ADD_FAILURE() << name << ": " << fault;
  }
};

// The card without a connection: its texts are those of the off state and it must leave the tunnel
// alone. The flows hold one unusual host on purpose, so the absence of notices comes from the
// missing connection and not from empty data.
TEST(GuardianHomeCardUi, NotConnected) {
  CardRig rig;
  rig.writeFlows(kit::GuardianFlows{60, {noticeFlow("a.example", 5)}});
  rig.showCard(false);
  // The status text is waited for because the card fills in after the window is made; the checks
  // below read the finished state without waiting again.
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.text("guardianCardStatus") == "Connect to turn Shield+ on"; }));
  EXPECT_EQ(rig.item("guardianCardSymbol")->property("name"), "shield.slash");
  EXPECT_FALSE(rig.shown("guardianCardCountBlock"));
  EXPECT_FALSE(rig.item("guardianSwitch")->isEnabled());
  EXPECT_FALSE(rig.shown("guardianNotices"));
  // Thirty seconds of manual time would cover six of the feed's 5 second polls. Draining the queue
  // afterwards runs what is already due, so a count of zero cannot mean that a request was merely
  // still waiting.
  rig.queue->advance(30s);
  rig.queue->drain();
  EXPECT_EQ(rig.sent("guardian-flows"), 0u) << "no refresh loop";
  rig.screenshots("card-not-connected");
}

// Connected, but with scoring switched off by the home policy. The card then looks off, yet
// differs from the unconnected one: the switch can be used, the notices area stays, and the feed
// still polls.
TEST(GuardianHomeCardUi, ConnectedWithScoringOff) {
  CardRig rig;
  // `policy` points at the double that the rig handed to the shell while building it. It is set
  // before showCard so that the card finds scoring off from its first reading.
  rig.policy->scoring = false;
  rig.writeFlows(kit::GuardianFlows{60, {}});
  rig.showCard(true);
  // The list refresh's reachability probe, then the feed's refresh.
  ASSERT_TRUE(rig.until([&] { return rig.sent("guardian-flows") == 2 && !rig.log->limits.empty(); }));
  EXPECT_EQ(rig.text("guardianCardStatus"), "Off. Only your own Block rules apply.");
  EXPECT_EQ(rig.item("guardianCardSymbol")->property("name"), "shield.slash");
  EXPECT_FALSE(rig.shown("guardianCardCountBlock"));
  // Only the missing connection disables the switch; scoring being off leaves it usable.
  EXPECT_TRUE(rig.item("guardianSwitch")->isEnabled());
  EXPECT_TRUE(rig.shown("guardianNotices")) << "shown whether or not active";
  EXPECT_TRUE(rig.shown("guardianAsk"));
  EXPECT_FALSE(rig.shown("guardianLatest")) << "no notices: only Ask";
  EXPECT_FALSE(rig.shown("seeAll"));
  EXPECT_EQ(rig.text("guardianAsk"), "Ask SarnVPN");
  rig.screenshots("card-scoring-off");

  // Ask opens the assistant's sheet over the card's window; closing it clears the flag.
  ASSERT_TRUE(testing::click(rig.item("guardianAsk")));
  // The sheet is a top-level window of its own, so a search through the card window's items would
  // not find it. It is looked up by object name among the application's windows, and only counts
  // once visible.
  QWindow* ask = nullptr;
  ASSERT_TRUE(rig.until([&] {
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->objectName() == "askSheetWindow" && w->isVisible()) ask = w;
    return ask != nullptr;
  }));
  // The transient parent ties the sheet to the card's window, which is what makes the window
  // system keep it above that window.
  EXPECT_EQ(ask->transientParent(), rig.window.get());
  ask->close();
  ASSERT_TRUE(rig.until([&] { return !rig.card()->property("asking").toBool(); }));
}

// Five unusual flows, the oldest 1500 seconds old. All are within the hour, so it is the limit of
// three that cuts the list here and not the age rule that the next test covers.
TEST(GuardianHomeCardUi, ActiveWithThreeNoticesThenSwitchedOff) {
  CardRig rig;
  rig.writeFlows(kit::GuardianFlows{60, {noticeFlow("tracker.example", 40, true, 12), noticeFlow("odd.example", 300),
                                         noticeFlow("a-very-long-host-name.cdn.region-7.example-network.net", 900),
                                         noticeFlow("fourth.example", 1200), noticeFlow("fifth.example", 1500)}});
  rig.showCard(true);
  // Rows are numbered from 0, so guardianNotice2 is the third. Once it exists the fourth can be
  // checked for absence at once.
  ASSERT_TRUE(rig.until([&] { return rig.item("guardianNotice2") != nullptr; }));
  EXPECT_FALSE(rig.item("guardianNotice3")) << "three of five";
  EXPECT_EQ(rig.text("guardianCardStatus"), "On");
  EXPECT_EQ(rig.item("guardianCardSymbol")->property("name"), "checkmark.shield.fill");
  // The number is showCard's default for blockedToday, shown as plain digits without a group
  // separator.
  EXPECT_EQ(rig.text("guardianCardCount"), "12345");
  EXPECT_EQ(rig.text("guardianCardCountCaption"), "blocked today");
  EXPECT_TRUE(rig.shown("guardianLatest"));
  EXPECT_TRUE(rig.shown("seeAll"));
  rig.screenshots("card-three-notices");

  // Switching off: stored, announced, sent; the count and the notices go at once.
  int posts = 0;
  auto sub = rig.shell->context().guardianSwitchChanged().connect([&] { ++posts; });
  ASSERT_TRUE(testing::click(rig.item("guardianSwitch")));
  // These four checks follow the click without any wait: storing, announcing and hiding must be
  // done by the time the click returns. The optional tells a stored "off" from a setting that was
  // never written, which would give an empty one.
  EXPECT_EQ(guardianEnabled(rig.shell->context().settings().store().get()), std::optional<bool>(false));
  EXPECT_EQ(posts, 1);
  EXPECT_FALSE(rig.shown("guardianCardCountBlock"));
  EXPECT_FALSE(rig.shown("guardianNotices"));
  // Only the message to the tunnel is waited for. Comparing with exactly 1 also catches a switch
  // that sends twice.
  ASSERT_TRUE(rig.until([&] { return rig.sent("guardian-enabled:0") == 1; }));
}

// The ages are 61 and 90 minutes, 3660 and 5400 seconds, so even the newest lies past the hour of
// 3600. The card then keeps just that newest one instead of filling up to three.
TEST(GuardianHomeCardUi, OneNoticeWhenTheNewestIsOverAnHourOld) {
  CardRig rig;
  rig.writeFlows(kit::GuardianFlows{60, {noticeFlow("old.example", 61 * 60), noticeFlow("older.example", 90 * 60)}});
  rig.showCard(true);
  ASSERT_TRUE(rig.until([&] { return rig.item("guardianNotice0") != nullptr; }));
  // Drained before the absence check, so that a second row still on its way would have arrived and
  // failed the test.
  rig.queue->drain();
  EXPECT_FALSE(rig.item("guardianNotice1"));
  rig.screenshots("card-one-notice");
}

// One button with two routes, chosen by the card's paneShown. Without the pane the state object
// emits seeAll for its owner; with the pane the context's guardianShowTraffic fires instead. Both
// counters run through the whole test, so each click must raise one and leave the other alone.
TEST(GuardianHomeCardUi, SeeAllWithAndWithoutThePane) {
  CardRig rig;
  rig.writeFlows(kit::GuardianFlows{60, {noticeFlow("a.example", 5)}});
  rig.showCard(true);
  ASSERT_TRUE(rig.until([&] { return rig.shown("seeAll"); }));
  int seeAll = 0, showTraffic = 0;
  auto conn = QObject::connect(rig.state(), &GuardianHomeCardState::seeAll, [&] { ++seeAll; });
  auto sub = rig.shell->context().guardianShowTraffic().connect([&] { ++showTraffic; });
  ASSERT_TRUE(testing::click(rig.item("seeAll")));
  EXPECT_EQ(seeAll, 1);
  EXPECT_EQ(showTraffic, 0);
  rig.card()->setProperty("paneShown", true);
  ASSERT_TRUE(testing::click(rig.item("seeAll")));
  EXPECT_EQ(seeAll, 1) << "the pane only gets the notification";
  EXPECT_EQ(showTraffic, 1);
  // The lambda refers to local counters that are destroyed before the rig, which was declared
  // first. Disconnecting here keeps a signal during the rig's teardown from writing to them.
  QObject::disconnect(conn);
}

// A notice pressed on the card opens its sheet; Trust there stores, sends and relabels.
TEST(GuardianHomeCardUi, ANoticeOpensItsDetailAndTrustApplies) {
  // The score is cached and the flow written before the card is shown, so its first refresh sees
  // both. The flow itself is marked as not unusual, which leaves the cached "suspicious" verdict
  // as the sole reason for a notice.
  CardRig rig;
  kit::GuardianScoreCache cache;
  kit::GuardianScore bad;
  bad.host = "phish.example";
  bad.verdict = "suspicious";
  bad.label = "Newly registered domain";
  bad.org = "Hoster Ltd";
  // An expiry one hour ahead keeps the cached score current for the length of the test.
  bad.expires = platform::Date::now().adding(3600);
  bad.used = platform::Date::now();
  cache.entries.emplace(bad.host, bad);
  rig.writeScores(cache);
  rig.writeFlows(kit::GuardianFlows{60, {noticeFlow("phish.example", 20, false, 2)}});
  rig.showCard(true);
  // An item exists before it is laid out. Waiting for a width as well makes sure that the click
  // has an area to land on.
  ASSERT_TRUE(rig.until([&] { return rig.item("guardianNotice0") && rig.item("guardianNotice0")->width() > 0; }));
  ASSERT_TRUE(testing::click(rig.item("guardianNotice0")));
  // The card remembers the pressed row by its index, here 0 for the first; -1 stands for no row,
  // as the end of the test checks.
  ASSERT_EQ(rig.card()->property("detailIndex").toInt(), 0);
  QQuickWindow* sheet = nullptr;
  ASSERT_TRUE(rig.until([&] {
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->objectName() == "noticeDetailWindow" && w->isVisible()) sheet = qobject_cast<QQuickWindow*>(w);
    return sheet != nullptr;
  }));
  EXPECT_GE(sheet->width(), 520);
  EXPECT_GE(sheet->height(), 560);
  EXPECT_EQ(sheet->modality(), Qt::WindowModal);
  auto* host = find<QQuickItem>(sheet, "detailHost");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->property("text"), "phish.example");
  EXPECT_EQ(find<QQuickItem>(sheet, "detailPill")->property("text"), "Suspicious");
  EXPECT_EQ(find<QQuickItem>(sheet, "detailHeadline")->property("text"), "Newly registered domain");
  auto* trust = find<QQuickItem>(sheet, "detailTrust");
  ASSERT_TRUE(testing::waitFor([&] { return trust->isVisible() && trust->width() > 0; }));
  EXPECT_EQ(trust->property("text"), "Trust");
  ASSERT_TRUE(testing::click(trust));
  ASSERT_TRUE(rig.until([&] { return trust->property("text") == "Trusted"; }));
  // Exactly one message, naming the rule and the host. The store is checked next, since the rule
  // has to be both sent to the tunnel and kept in the settings.
  EXPECT_EQ(rig.sent("guardian-rule:allow:phish.example"), 1u);
  EXPECT_EQ(userRules(rig.shell->context().settings().store().get()).allow, std::vector<std::string>{"phish.example"});
  // "Done" closes the sheet and clears the choice.
  ASSERT_TRUE(testing::click(find<QQuickItem>(sheet, "detailDone")));
  ASSERT_TRUE(rig.until([&] { return rig.card()->property("detailIndex").toInt() == -1; }));
}

// The detail page alone, with each pill colour, no score, trusted and blocked.
struct DetailRig : testing::GuardianLiveRig {
  // Opens the page with no notice set. The tests pass one in through state()->setNotice
  // afterwards, so show() has to come first.
  void show() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.GuardianHome
      Window {
        width: 520; height: 560
        GuardianNoticeDetail { anchors.fill: parent }
      })");
    ASSERT_TRUE(window);
  }
  // Reaches the page's state object through its QML property. It looks in `window` without a null
  // check and is therefore valid only after show().
  GuardianNoticeDetailState* state() {
    auto* page = find<QQuickItem>(window.get(), "noticeDetail");
    return qobject_cast<GuardianNoticeDetailState*>(page->property("detailState").value<QObject*>());
  }
  QQuickItem* item(const char* name) { return find<QQuickItem>(window.get(), name); }
};

// Runs the page once per verdict and once without a score. A null `tone` marks the case without a
// score and selects the checks for a page that has only the notice to go by.
TEST(GuardianNoticeDetailUi, PillColoursContextAndRules) {
  struct Case {
    const char* name;
    std::optional<std::string> verdict;
    const char* tone;
  } cases[] = {{"blocked", "blocked", "red"},
               {"suspicious", "suspicious", "orange"},
               {"known", "known", "blue"},
               {"rare", "rare", "green"},
               {"no-score", std::nullopt, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so no score or pill from the case before can be left on the page.
    DetailRig rig;
    rig.show();
    GuardianNotice n{.kind = GuardianNotice::Kind::flagged,
                     .host = "cdn-77.tracker.example",
                     .detail = "Flagged",
                     .at = platform::Date::now().adding(-420),
                     .ctx = std::nullopt,
                     .cc = "DE"};
    std::optional<kit::GuardianScore> score;
    // The context is attached to the score and not to the notice, whose own ctx stays empty.
    // Without a verdict the page therefore gets neither organisation, reverse name nor reason.
    if (c.verdict) {
      kit::GuardianScore s;
      s.host = n.host;
      s.verdict = *c.verdict;
      kit::GuardianContext ctx;
      ctx.org = "Example Networks GmbH";
      ctx.asn = 64500;
      ctx.rdns = "static-203-0-113-7.customer.region-west.example-networks.net";
      ctx.reason = "Known advertising tracker";
      s.ctx = ctx;
      score = s;
    }
    rig.state()->setNotice(n, score);
    ASSERT_TRUE(rig.until([&] { return rig.state()->ready(); }));
    EXPECT_EQ(rig.item("detailPill")->isVisible(), c.verdict.has_value());
    if (c.tone) {
      // The tone is compared as a std::string because comparing two char pointers would compare
      // addresses, not letters.
      const auto want = rig.shell->context().palette().named(c.tone == std::string("red")      ? NamedColor::red
                                                              : c.tone == std::string("orange") ? NamedColor::orange
                                                              : c.tone == std::string("blue")   ? NamedColor::blue
                                                                                                 : NamedColor::green);
      const auto got = rig.item("detailPill")->property("tint").value<QColor>();
      // A palette entry holds a colour for each scheme; the page is in light at this point, so the
      // light one is expected.
      EXPECT_NEAR(got.redF(), want.light.r, 0.01);
      EXPECT_NEAR(got.greenF(), want.light.g, 0.01);
      // The reason in the score's context takes the place of the notice's own detail, "Flagged",
      // which is the headline only when there is no score.
      EXPECT_EQ(rig.item("detailHeadline")->property("text"), "Known advertising tracker");
      EXPECT_TRUE(rig.item("contextRdns")->isVisible());
    } else {
      EXPECT_EQ(rig.item("detailHeadline")->property("text"), "Flagged");
      EXPECT_FALSE(rig.item("contextRdns")->isVisible()) << "no score: headline and time only";
      EXPECT_TRUE(rig.item("contextWho")->isVisible()) << "the notice's country alone";
    }
    rig.screenshots(kGroup, std::string("detail-") + c.name);
  }
}

// A host that fits stays on one line beside its pill (a width cut to whole pixels once wrapped
// the last letter); one that does not fit wraps anywhere, two lines at most.
TEST(GuardianNoticeDetailUi, HostBesideItsPill) {
  const struct {
    const char* host;
    int lines;
  } cases[] = {{"phish-login.example", 1},
               {"cdn-77.tracker.example", 1},
               {"a.example", 1},
               {"mail.wwww.example", 1},
               {"login-verify-account-secure-update.very-long-subdomain-name.phishing-campaign.example", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    DetailRig rig;
    rig.show();
    kit::GuardianScore s;
    s.host = c.host;
    s.verdict = "suspicious";
    rig.state()->setNotice({.kind = GuardianNotice::Kind::flagged,
                            .host = c.host,
                            .detail = "Flagged",
                            .at = platform::Date::now().adding(-60),
                            .ctx = std::nullopt,
                            .cc = std::nullopt},
                           s);
    // Waits for the text itself, since line count and width are worth reading only once this host
    // is in place.
    ASSERT_TRUE(rig.until([&] { return rig.item("detailHost")->property("text") == QString::fromUtf8(c.host); }));
    rig.window->grabWindow();  // lays out and draws what the text change asked for
    auto* host = rig.item("detailHost");
    auto* pill = rig.item("detailPill");
    ASSERT_TRUE(pill->isVisible());
    EXPECT_EQ(host->property("lineCount").toInt(), c.lines);
    // Guards the two-line limit from the other side: the long name has to fit into its two lines
    // whole, without being cut off.
    EXPECT_FALSE(host->property("truncated").toBool());
    // x() is relative to an item's parent, so this comparison holds only while host and pill are
    // measured from the same left edge.
    EXPECT_GE(pill->x(), host->x() + host->width()) << "the pill follows the host";
  }
}

TEST(GuardianNoticeDetailUi, TrustedAndBlocked) {
  for (const char* verdict : {"allow", "deny"}) {
    SCOPED_TRACE(verdict);
    DetailRig rig;
    // The rule is stored before the page exists and in lower case, while the notice below says
    // "Shop.Example". The page must find the rule regardless of case.
    ASSERT_TRUE(setUserRule(rig.shell->context().settings().store().get(), nullptr, "shop.example", verdict));
    rig.show();
    rig.state()->setNotice({.kind = GuardianNotice::Kind::blocked,
                            .host = "Shop.Example",
                            .detail = "Your rule",
                            .at = platform::Date::now().adding(-4000),
                            .ctx = std::nullopt,
                            .cc = std::nullopt},
                           std::nullopt);
    ASSERT_TRUE(rig.until([&] { return rig.state()->ready(); }));
    const bool allow = verdict == std::string("allow");
    // The button of the rule in force reads as done and the other one still as an offer: "allow"
    // gives Trusted and Block, "deny" gives Trust and Blocked.
    EXPECT_EQ(rig.item("detailTrust")->property("text"), allow ? "Trusted" : "Trust");
    EXPECT_EQ(rig.item("detailBlock")->property("text"), allow ? "Block" : "Blocked");
    EXPECT_EQ(rig.item("detailFooter")->property("text"),
              "Trust lets this destination through every list. Block refuses it on this computer.");
    rig.screenshots(kGroup, allow ? "detail-trusted" : "detail-blocked");
  }
}

}  // namespace guardian_home_card_ui
}  // namespace sarn::app
