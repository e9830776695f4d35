// The Protection page for real: offscreen, software renderer, over the live source on the
// in-memory VPN service, the refusal-log double and the user rules in the settings store, on
// manual time. The header on and off; Blocked, Noticed and Allowed rows with "Blocked only" on and
// off; both overlays; Traffic; each sheet open; arriving from the home page's traffic link; in
// light and dark.
#include "guardian/protection_page_state.hpp"
#include "guardian_live_rig.hpp"

#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/navigation.hpp>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>

namespace sarn::app {
namespace {

using testing::find;

constexpr const char* kGroup = "guardian";

GuardStore::Row row(std::string host, std::int64_t port, double agoSecs, bool refused = true, std::string reason = "malware") {
  GuardStore::Row r;
  r.host = std::move(host);
  r.port = port;
  r.ts = platform::Date::now().adding(-agoSecs);
  r.refused = refused;
  r.reason = std::move(reason);
  return r;
}

struct PageRig : testing::GuardianLiveRig {
  explicit PageRig(bool connected = true) : GuardianLiveRig({.connected = connected, .refusedToday = 5, .liveCenter = true}) {}
  void show() {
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
  ProtectionPageState* state() {
    auto* page = find<QQuickItem>(window.get(), "protectionPage");
    return page ? qobject_cast<ProtectionPageState*>(page->property("pageState").value<QObject*>()) : nullptr;
  }
  QQuickItem* pageItem() { return find<QQuickItem>(window.get(), "protectionPage"); }
  // The table lays out a changed model over a few frames: the shots wait for it to settle.
  void screenshots(const std::string& name) {
    EXPECT_TRUE(until([&] { return testing::layoutFaults(window->contentItem()).empty(); }))
        << name << ": " << (testing::layoutFaults(window->contentItem()).empty() ? "" : testing::layoutFaults(window->contentItem())[0]);
    GuardianLiveRig::screenshots(kGroup, name);
  }
};

TEST(ProtectionPage, BlockedRowsFiltersAllowAndOverlays) {
  PageRig rig;
  kit::GuardianSnapshot snap;
  snap.enabled = true;
  std::ofstream(rig.fixtures / "guardian-get") << snap.toJSON().dump();
  rig.log->loaded = {row("ads.tracker.example", 443, 30), row("ads.tracker.example", 80, 90),
                     row("Example.COM", 443, 400), row("quiet.example", 443, 20, false, "phishing"),
                     row("<b>bold</b>.example", 8443, 4000)};
  rig.shell->context().guardian().setBlockedToday(5);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->rowCount() == 3; }));
  auto* st = rig.state();
  EXPECT_EQ(rig.text("titleLine"), QString::fromUtf8("Shield+ \u00B7 On"));
  EXPECT_EQ(rig.text("countsLine"), QString::fromUtf8("5 blocked today \u00B7 3 destinations listed"));
  EXPECT_EQ(st->data(st->index(0, 0), Qt::DisplayRole).toString(), "ads.tracker.example");
  EXPECT_EQ(st->data(st->index(0, 2), Qt::DisplayRole).toString(), "80, 443");
  EXPECT_EQ(st->data(st->index(0, 3), Qt::DisplayRole).toString(), "2");
  EXPECT_EQ(st->data(st->index(0, 5), Qt::DisplayRole).toString(), "Blocked");

  // Allow: stored normalised, sent, and the row then reads "Allowed".
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "allow.Example.COM") != nullptr; }));
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "allow.Example.COM")));
  ASSERT_TRUE(rig.until([&] { return st->data(st->index(1, 6), ProtectionPageState::AllowedRole).toBool(); }));
  EXPECT_EQ(userRules(rig.shell->context().settings().store().get()).allow, std::vector<std::string>{"example.com"});
  EXPECT_EQ(rig.vpn->messageCount("guardian-rule:allow:example.com"), 1u);
  EXPECT_EQ(st->data(st->index(1, 6), Qt::DisplayRole).toString(), "Allowed");

  // "Blocked only" off: the noticed host joins.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), "onlyBlocked")));
  ASSERT_TRUE(rig.until([&] { return st->rowCount() == 4; }));
  EXPECT_EQ(st->data(st->index(0, 5), Qt::DisplayRole).toString(), "Noticed");
  rig.screenshots("protection-blocked");

  st->setFilter("nothing like it");
  ASSERT_TRUE(rig.until([&] { return rig.shown("emptyOverlay"); }));
  EXPECT_EQ(rig.text("emptyText"), "Nothing matches.");
  rig.screenshots("protection-nothing-matches");
}

TEST(ProtectionPage, OffWithAnEmptyLogThenTrafficAndTheSheets) {
  PageRig rig(false);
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

  for (const char* button : {"rulesButton", "profilesButton"}) {
    SCOPED_TRACE(button);
    ASSERT_TRUE(testing::click(find<QQuickItem>(rig.window.get(), button)));
    QQuickWindow* sheet = nullptr;
    ASSERT_TRUE(rig.until([&] {
      for (auto* w : QGuiApplication::topLevelWindows())
        if (auto* q = qobject_cast<QQuickWindow*>(w); q && q != rig.window.get() && q->isVisible() &&
                                                      (q->objectName() == "rulesSheet" || q->objectName() == "profilesSheet"))
          sheet = q;
      return sheet != nullptr;
    }));
    EXPECT_GE(sheet->width(), 560);
    EXPECT_GE(sheet->height(), 540);
    testing::saveScreenshot(sheet, kGroup, std::string("protection-sheet-") + button + "-light");
    sheet->close();
    const char* flag = std::string(button) == "rulesButton" ? "showRules" : "showProfiles";
    ASSERT_TRUE(rig.until([&] { return !rig.pageItem()->property(flag).toBool(); }));
  }
}

TEST(ProtectionPage, ArrivingFromTheHomePagesTrafficLinkShowsTraffic) {
  PageRig rig(false);
  rig.shell->context().navigation().setProtectionTraffic(true);
  rig.show();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.shown("guardianPanel"); }));
  EXPECT_EQ(rig.state()->segment(), "traffic");
  EXPECT_FALSE(rig.shell->context().navigation().protectionTraffic()) << "the request is cleared";
  // A new request while Traffic shows makes a fresh panel.
  QPointer<QQuickItem> before = find<QQuickItem>(rig.window.get(), "guardianPanel");
  const int identity = rig.state()->trafficIdentity();
  rig.shell->context().navigation().setProtectionTraffic(true);
  ASSERT_TRUE(rig.until([&] { return rig.state()->trafficIdentity() == identity + 1; }));
  ASSERT_TRUE(rig.until([&] { return !before && find<QQuickItem>(rig.window.get(), "guardianPanel") != nullptr; }));
}

}  // namespace
}  // namespace sarn::app
