// The Protection page for real: offscreen, software renderer, over the live source on the
// in-memory VPN service, the refusal-log double and the user rules in the settings store, on
// manual time. The header on and off; Blocked, Noticed and Allowed rows with "Blocked only" on and
// off; both overlays; Traffic; each sheet open; arriving from the home page's traffic link; in
// light and dark.
#include "guardian/protection_page_state.hpp"
#include "guardian_live_rig.hpp"

#include "guardian/guardian_rules_state.hpp"

#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/navigation.hpp>

#include <SarnVPNKit/guardian/message.hpp>

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>

namespace sarn::app {
namespace {

using testing::find;

constexpr const char* kGroup = "guardian";

// A row's time is set backwards from the moment of the call, so a larger agoSecs means an older
// entry. The defaults make a refused malware row, and a row that was only noticed passes refused
// as false.
GuardStore::Row row(std::string host, std::int64_t port, double agoSecs, bool refused = true, std::string reason = "malware") {
  GuardStore::Row r;
  r.host = std::move(host);
  r.port = port;
  r.ts = platform::Date::now().adding(-agoSecs);
  r.refused = refused;
  r.reason = std::move(reason);
  return r;
}

// Opens the page in a window of its own and reaches into it by object name. Call show() first,
// then wait until state() is non-null, because the helpers that read rows use it without a check.
struct PageRig : testing::GuardianLiveRig {
  explicit PageRig(bool connected = true) : GuardianLiveRig({.connected = connected, .refusedToday = 5, .liveCenter = true}) {}
  void show() {
    // The page is loaded through its entry in Pages rather than by type, so the route to it is
    // exercised as well. The Loader has a name of its own and the page inside is looked up as
    // "protectionPage".
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Shell
      import SarnVPN.Style
      Window {
        width: 980; height: 640
        color: Theme.pageBackground
        Loader { objectName: "page"; anchors.fill: parent; source: Pages.source("protection") }
      })");
    ASSERT_TRUE(window);
  }
  // Looked up afresh on each call and null while the page does not exist yet, which is why the
  // waits below test it before they count rows.
  ProtectionPageState* state() {
    auto* page = find<QQuickItem>(window.get(), "protectionPage");
    return page ? qobject_cast<ProtectionPageState*>(page->property("pageState").value<QObject*>()) : nullptr;
  }
  QQuickItem* pageItem() { return find<QQuickItem>(window.get(), "protectionPage"); }
  // The table lays out a changed model over a few frames: the shots wait for it to settle.
  void screenshots(const std::string& name) {
    // The message is built only when the wait has failed. It looks at the faults again and tests
    // for an empty list before taking the first, since the layout may have settled in the
    // meantime.
    EXPECT_TRUE(until([&] { return testing::layoutFaults(window->contentItem()).empty(); }))
        << name << ": " << (testing::layoutFaults(window->contentItem()).empty() ? "" : testing::layoutFaults(window->contentItem())[0]);
    // Named with its class because the one-argument function here hides the inherited ones.
    GuardianLiveRig::screenshots(kGroup, name);
  }
  // The sheet window the page opened (by its object name), once visible.
  QQuickWindow* sheet(const char* name) {
    QQuickWindow* found = nullptr;
    until([&] {
      for (auto* w : QGuiApplication::topLevelWindows())
        if (auto* q = qobject_cast<QQuickWindow*>(w); q && q != window.get() && q->isVisible() && q->objectName() == name)
          found = q;
      return found != nullptr;
    });
    return found;
  }
  // What a view would read from the model, row by row. Together with hostsOfThePage(), which reads
  // the groups behind it, this shows whether the model has drifted from its source.
  std::vector<QString> hostsShown() {
    std::vector<QString> out;
    for (int i = 0; i < state()->rowCount(); ++i) out.push_back(state()->data(state()->index(i, 0), Qt::DisplayRole).toString());
    return out;
  }
  std::vector<QString> hostsOfThePage() {
    std::vector<QString> out;
    for (const auto& g : state()->page()->groups()) out.push_back(QString::fromStdString(g.host));
    return out;
  }
};

TEST(ProtectionPage, BlockedRowsFiltersAllowAndOverlays) {
  PageRig rig;
  kit::GuardianSnapshot snap;
  snap.enabled = true;
  // The temporary stream closes at the end of this statement, so the snapshot is completely on
  // disk before the page is shown.
  std::ofstream(rig.fixtures / "guardian-get") << snap.toJSON().dump();
  // Five log rows but four hosts: the two for ads.tracker.example fold into one, and quiet.example
  // was not refused. With "Blocked only" on, that leaves the three rows awaited below.
  rig.log->loaded = {row("ads.tracker.example", 443, 30), row("ads.tracker.example", 80, 90),
                     row("Example.COM", 443, 400), row("quiet.example", 443, 20, false, "phishing"),
                     row("<b>bold</b>.example", 8443, 4000)};
  // The header's "5 blocked today" is this figure and not a count of the log, which holds only
  // four refused rows. The "3 destinations" beside it matches the rows listed.
  rig.shell->context().guardian().setBlockedToday(5);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->rowCount() == 3; }));
  auto* st = rig.state();
  EXPECT_EQ(rig.text("titleLine"), QString::fromUtf8("Shield+ \u00B7 On"));
  EXPECT_EQ(rig.text("countsLine"), QString::fromUtf8("5 blocked today \u00B7 3 destinations listed"));
  EXPECT_EQ(st->data(st->index(0, 0), Qt::DisplayRole).toString(), "ads.tracker.example");
  // The newer entry has port 443 and the older one port 80, yet the ports read in ascending order.
  // The next column counts the two log entries folded into this row.
  EXPECT_EQ(st->data(st->index(0, 2), Qt::DisplayRole).toString(), "80, 443");
  EXPECT_EQ(st->data(st->index(0, 3), Qt::DisplayRole).toString(), "2");
  EXPECT_EQ(st->data(st->index(0, 5), Qt::DisplayRole).toString(), "Blocked");

  // Allow: stored normalised, sent, and the row then reads "Allowed".
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "allow.Example.COM") != nullptr; }));
  // The button keeps the host's spelling from the log while the rule is stored as "example.com".
  // The row turns to allowed only if the page matches the two regardless of case.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "allow.Example.COM")));
  ASSERT_TRUE(rig.until([&] { return st->data(st->index(1, 6), ProtectionPageState::AllowedRole).toBool(); }));
  EXPECT_EQ(userRules(rig.shell->context().settings().store().get()).allow, std::vector<std::string>{"example.com"});
  EXPECT_EQ(rig.vpn->messageCount("guardian-rule:allow:example.com"), 1u);
  EXPECT_EQ(st->data(st->index(1, 6), Qt::DisplayRole).toString(), "Allowed");

  // "Blocked only" off: the noticed host joins.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "onlyBlocked")));
  ASSERT_TRUE(rig.until([&] { return st->rowCount() == 4; }));
  // The noticed host was seen 20 seconds ago and the first blocked one 30, so it enters at the top
  // and pushes the others down.
  EXPECT_EQ(st->data(st->index(0, 5), Qt::DisplayRole).toString(), "Noticed");
  rig.screenshots("protection-blocked");

  // Keystrokes change only the rows they hide or show: the model stays consistent, follows the
  // page's groups, and a row that stays keeps its delegate.
  QAbstractItemModelTester tester(st, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The pointer becomes null when the delegate is destroyed, which is how a row made again would
  // show.
  QPointer<QQuickItem> kept = find<QQuickItem>(rig.window.get(), "row.ads.tracker.example");
  ASSERT_TRUE(kept);
  // The steps narrow, jump to another word, clear, and try padding and capitals. No expected hosts
  // are written down here: each step only requires the model and the page's groups to agree.
  for (const char* filter : {"e", "ex", "exa", "tracker", "", "  PHISH ", "b", "", "example"}) {
    SCOPED_TRACE(filter);
    st->setFilter(filter);
    EXPECT_EQ(rig.hostsShown(), rig.hostsOfThePage());
  }
  st->setFilter("tracker");
  ASSERT_EQ(rig.hostsShown(), std::vector<QString>{"ads.tracker.example"});
  EXPECT_TRUE(kept) << "the row's delegate was made again";
  // A delegate may survive and yet be reused for another host, so its name is checked too. The
  // null test is needed because the expectation before it does not end the test.
  EXPECT_EQ(kept ? kept->objectName() : QString(), "row.ads.tracker.example");

  st->setFilter("nothing like it");
  ASSERT_TRUE(rig.until([&] { return rig.shown("emptyOverlay"); }));
  EXPECT_EQ(rig.text("emptyText"), "Nothing matches.");
  rig.screenshots("protection-nothing-matches");
}

TEST(ProtectionPage, OffWithAnEmptyLogThenTrafficAndTheSheets) {
  PageRig rig(false);
  // With no request for Traffic pending, the page opens on its Blocked segment.
  rig.shell->context().navigation().setProtectionTraffic(false);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.shown("emptyOverlay"); }));
  EXPECT_EQ(rig.text("emptyText"), "Nothing blocked yet.");
  EXPECT_EQ(rig.text("titleLine"), QString::fromUtf8("Shield+ \u00B7 Off"));
  rig.screenshots("protection-off-empty");

  // Traffic: the panel, embedded.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "segment.traffic")));
  ASSERT_TRUE(rig.until([&] { return rig.shown("guardianPanel"); }));
  EXPECT_TRUE(find<QQuickItem>(rig.window.get(), "guardianPanel")->property("inline").toBool());
  rig.screenshots("protection-traffic");
  // By hand, Blocked then Traffic again: a fresh panel, the counter as it was.
  QPointer<QQuickItem> first = find<QQuickItem>(rig.window.get(), "guardianPanel");
  const int identity = rig.state()->trafficIdentity();
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "segment.blocked")));
  ASSERT_TRUE(rig.until([&] { return rig.shown("emptyOverlay"); }));
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "segment.traffic")));
  // Both halves matter: the old panel must be gone and a new one visible. The counter compared
  // next moves for a request from navigation, as the last test shows, and must not move for a
  // switch by hand.
  ASSERT_TRUE(rig.until([&] { return !first && rig.shown("guardianPanel"); }));
  EXPECT_EQ(rig.state()->trafficIdentity(), identity);

  // For each sheet: the button that opens it, the object name of its window, and the page property
  // that holds it open.
  const struct {
    const char* button;
    const char* window;
    const char* flag;
  } sheets[] = {{"rulesButton", "rulesSheet", "showRules"},
                {"profilesButton", "profilesSheet", "showProfiles"},
                {"askButton", "askSheetWindow", "showAsk"}};
  for (const auto& c : sheets) {
    SCOPED_TRACE(c.button);
    ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), c.button)));
    QQuickWindow* sheet = rig.sheet(c.window);
    ASSERT_TRUE(sheet);
    EXPECT_GE(sheet->width(), 560);
    EXPECT_GE(sheet->height(), 540);
    EXPECT_EQ(sheet->modality(), Qt::WindowModal);
    rig.GuardianLiveRig::screenshots(sheet, kGroup, std::string("protection-sheet-") + c.window);
    sheet->close();
    // The window is closed directly, not through the page, so this checks that the closing reaches
    // the page's own flag before the next sheet is opened.
    ASSERT_TRUE(rig.until([&] { return !rig.pageItem()->property(c.flag).toBool(); }));
  }
}

TEST(ProtectionPage, TheRulesSheetHoldsThePagesSnapshotAndClosingItRefreshesAllowed) {
  PageRig rig;
  kit::GuardianSnapshot snap;
  snap.enabled = true;
  snap.allow = {"kept.example"};
  std::ofstream(rig.fixtures / "guardian-get") << snap.toJSON().dump();
  auto store = rig.shell->context().settings().store();
  // The value comes first and the key second. It is stored before the page is shown, and the sheet
  // must report the same mask later.
  store->setInteger(0x0003, kit::GuardianMessage::categoriesOffKey);
  rig.log->loaded = {row("held.example", 443, 30)};
  rig.show();
  // Waits for the snapshot as well as the row, since the sheet is to be opened on a page that
  // already holds one.
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->rowCount() == 1 && rig.state()->page()->snap(); }));
  auto* st = rig.state();

  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "rulesButton")));
  QQuickWindow* sheet = rig.sheet("rulesSheet");
  ASSERT_TRUE(sheet);
  GuardianRulesState* rules = nullptr;
  // The sheet's window can be visible before its content is bound, so the view is looked up on
  // each try. Once the wait succeeds, rules is set and can be used without a check.
  ASSERT_TRUE(rig.until([&] {
    auto* view = find<QQuickItem>(sheet, "guardianRules");
    rules = view ? qobject_cast<GuardianRulesState*>(view->property("rulesState").value<QObject*>()) : nullptr;
    return rules && rules->snapshotBound();
  })) << "the sheet shows the page's snapshot";
  EXPECT_EQ(rules->offMask(), 0x0003);
  EXPECT_EQ(rules->model()->ruleLists().allow, std::vector<std::string>{"kept.example"});

  // A rule stored while the sheet is open, announced to nobody: the page reads it when the sheet
  // closes.
  ASSERT_TRUE(setUserRule(store.get(), nullptr, "held.example", kit::GuardianMessage::allow, platform::Date::now()));
  // Pending work is run first, so the row still reading as not allowed cannot be put down to a
  // refresh that was merely waiting.
  rig.queue->drain();
  EXPECT_FALSE(st->data(st->index(0, 6), ProtectionPageState::AllowedRole).toBool());
  sheet->close();
  ASSERT_TRUE(rig.until([&] { return st->data(st->index(0, 6), ProtectionPageState::AllowedRole).toBool(); }));

  // The Profiles sheet closing reads nothing.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "profilesButton")));
  QQuickWindow* profiles = rig.sheet("profilesSheet");
  ASSERT_TRUE(profiles);
  rig.queue->drain();
  // The count is taken after the queue is drained, so reads left over from the earlier steps are
  // already in it. Draining again after the close lets a late read show up before the counts are
  // compared.
  const auto reads = rig.log->limits.size();
  profiles->close();
  ASSERT_TRUE(rig.until([&] { return !rig.pageItem()->property("showProfiles").toBool(); }));
  rig.queue->drain();
  EXPECT_EQ(rig.log->limits.size(), reads);
}

TEST(ProtectionPage, ArrivingFromTheHomePagesTrafficLinkShowsTraffic) {
  PageRig rig(false);
  rig.shell->context().navigation().setProtectionTraffic(true);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.shown("guardianPanel"); }));
  EXPECT_EQ(rig.state()->segment(), "traffic");
  // The page takes the request and resets it, so setting it to true again below counts as a new
  // one.
  EXPECT_FALSE(rig.shell->context().navigation().protectionTraffic()) << "the request is cleared";
  // A new request while Traffic shows makes a fresh panel.
  QPointer<QQuickItem> before = find<QQuickItem>(rig.window.get(), "guardianPanel");
  const int identity = rig.state()->trafficIdentity();
  rig.shell->context().navigation().setProtectionTraffic(true);
  // One request moves the counter by exactly one, and the wait after it needs the old panel
  // destroyed as well as a new one found.
  ASSERT_TRUE(rig.until([&] { return rig.state()->trafficIdentity() == identity + 1; }));
  ASSERT_TRUE(rig.until([&] { return !before && find<QQuickItem>(rig.window.get(), "guardianPanel") != nullptr; }));
}

}  // namespace
}  // namespace sarn::app
