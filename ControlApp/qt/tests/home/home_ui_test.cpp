// The home page in the main window over a fake tunnel controller: every phase in both appearances
// and brand styles, the session panel, plain error texts, the buttons and tiles, and that a rate
// update changes only the rates line.
#include "home/home_state.hpp"

#include <SarnVPNKit/shared_keys.hpp>
#include "ui_harness.hpp"

#include <sarnvpn/testing/fake_home_policy.hpp>
#include <sarnvpn/testing/fake_services.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

namespace sarn::app {
namespace {

using testing::FakeGuardianCenter;
using testing::FakeHomePolicy;
using testing::FakeMacFirewall;
using testing::FrameCounter;
using testing::ManualMainQueue;
using testing::ShellFixture;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;

// Builds the app shell over fakes and drives the main window by item names. Construct it, call
// open(), then use the other helpers, since they look things up through main. The raw pointers
// reach into objects that shell owns, so they are valid only while shell lives.
struct HomeShell {
  FakeGuardianCenter* guardian = nullptr;
  FakeMacFirewall* firewall = nullptr;
  FakeHomePolicy* policy = nullptr;
  // Set only when the test asks for manual time. settled() also reads it as the sign that the
  // clock stands still.
  ManualMainQueue* queue = nullptr;
  std::unique_ptr<ShellFixture> shell;
  QQuickWindow* main = nullptr;

  // Puts the fakes in place of the context's parts through the fixture's callback. Each raw
  // pointer is taken before the move, because the local unique_ptr is empty afterwards. The two
  // regions give the region card something to offer, while the label stays "Automatic" until one
  // is chosen.
  explicit HomeShell(ShellFixture::Keys keys = {}, bool manualTime = false) {
    shell = std::make_unique<ShellFixture>(std::move(keys), [&](AppContext::Parts& parts) {
      auto g = std::make_unique<FakeGuardianCenter>();
      guardian = g.get();
      parts.guardian = std::move(g);
      auto f = std::make_unique<FakeMacFirewall>();
      firewall = f.get();
      parts.firewall = std::move(f);
      auto p = std::make_unique<FakeHomePolicy>();
      p->regions = {{"de", "Germany"}, {"nl", "Netherlands"}};
      policy = p.get();
      parts.homePolicy = std::move(p);
      if (manualTime) {
        auto q = std::make_unique<ManualMainQueue>();
        queue = q.get();
        parts.queue = std::move(q);
      }
    });
  }
  // Returns false when no window was made, or when it is not exposed with a home page in time.
  // main is set before the wait because the condition searches inside it. Tests assert the result,
  // as the helpers below would otherwise search a null window.
  bool open() {
    shell->scenes().openMain();
    main = shell->scenes().mainWindow();
    return main && waitFor([&] { return main->isExposed() && find(main, "home"); });
  }
  // Searches anew on every call, so a result follows rows and panels that are created and removed
  // between phases. Keep a pointer only to prove that an item stayed the same, or where nothing
  // replaces it.
  QQuickItem* item(const char* name) const { return find<QQuickItem>(main, name); }
  QObject* page() const { return find<QObject>(main, "home"); }
  // Dereferences the page without a check, so the home page must be showing. After navigating
  // away, wait for a home item first.
  HomeState* state() const { return page()->property("homeState").value<HomeState*>(); }
  // A missing item gives an empty string rather than a crash, so a wait that compares the text
  // simply goes on until the item appears.
  QString text(const char* name) const { return item(name) ? item(name)->property("text").toString() : QString(); }
  // Clicks the item's centre, mapped to scene coordinates because the mouse event goes to the
  // window and not to the item. The item therefore has to be in view and uncovered. The assertion
  // leaves only this function, so on a null target the test records a failure and runs on.
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(main, Qt::LeftButton, {}, target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
  }
  // No phase change is still moving the page.
  bool settled() const {
    // On manual time the dial's clock stands still, and so would its arrival pop.
    const bool dialStill = queue || !item("dial")->property("animating").toBool();
    // Still means no layout spring, no old headline on its way out and a dial at rest. The reveal
    // counts only while a panel is loaded: without one it stays at 0, and waiting for 1 would
    // never end.
    return !page()->property("springing").toBool() && !item("headlineLeaving") && dialStill &&
           (!panelShown() || page()->property("panelReveal").toReal() == 1);
  }
  // The wait is an expectation and not an assertion, so the picture is saved even when the page
  // does not settle, which shows what was still moving.
  void shot(const std::string& name) {
    EXPECT_TRUE(waitFor([&] { return settled(); }, std::chrono::seconds(4))) << "the page settles";
    saveScreenshot(main, "home", name);
  }
  // True as soon as the loader holds an item, even if the panel is still sliding in. Tests that
  // need the final layout also wait for panelReveal to reach 1.
  bool panelShown() const {
    auto* loader = item("sessionPanelLoader");
    return loader && loader->property("item").value<QObject*>() != nullptr;
  }
};

// Makes one shell for each of the four style and appearance pairs and runs the five phases through
// it in table order, so every phase after the first is reached by a change from the one before,
// not by a fresh start.
TEST(HomePage, EveryPhaseInBothAppearancesAndStyles) {
  // Taken once for all four shells, so the connected time shown later includes the time the test
  // has already run.
  const auto now = platform::Date::now();
  for (const char* style : {"classic", "rings"}) {
    for (const bool dark : {false, true}) {
      HomeShell h(ShellFixture::Keys{{"BrandStyle", style}, {"BrandFeatureESIM", "YES"}});
      // Only dark is written. The light run relies on the default, and the wait below confirms
      // either appearance before the window opens.
      if (dark) h.shell->writeSetting("theme", "dark");
      ASSERT_TRUE(waitFor([&] { return h.shell->context().appearance().dark() == dark; }));
      ASSERT_TRUE(h.open());
      const std::string suffix = std::string("-") + style + (dark ? "-dark" : "-light");
      // One row per phase: the name used in pictures, the fields given to the tunnel, and the two
      // texts expected from them. Fields left out keep their defaults, so only the connected row
      // has a start time, rates and totals.
      const struct {
        const char* name;
        TunnelFields fields;
        const char* title;
        const char* caption;
      } cases[] = {
          {"disconnected", {VpnState::disconnected()}, "Not connected", "Click to connect"},
          {"connecting", {VpnState::connecting()}, "Connecting\u2026", "route 0"},
          {"connected", {VpnState::connected(), now.adding(-3725), "1.2 MB/s", "312 KB/s", 123456789, 9876543},
           "Connected", "\u2193 1.2 MB/s   \u2191 312 KB/s"},
          {"disconnecting", {VpnState::disconnecting()}, "Disconnecting", "Stopping\u2026"},
          {"error", {VpnState::error("The tunnel service is not running.")}, "Connection Failed",
           "The tunnel service is not running."},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + suffix);
        h.shell->tunnel().set(c.fields);
        // The row's name contains the state key, so this waits for the row of the new phase and
        // for the old one to go. Reading sooner could find the title of the previous phase.
        ASSERT_TRUE(waitFor([&] { return h.item(("headlineRow." + h.state()->stateKey().toStdString()).c_str()) &&
                                         !h.item("headlineLeaving"); }));
        QQuickItem* row = h.item(("headlineRow." + h.state()->stateKey().toStdString()).c_str());
        EXPECT_EQ(find<QObject>(row, "title")->property("text").toString(), c.title);
        EXPECT_EQ(h.text("caption"), c.caption);
        EXPECT_EQ(h.text("regionCaption"), "VPN region");
        // The text property is right even when the layout leaves the label no room, so the width
        // is checked as well.
        EXPECT_GT(h.item("regionCaption")->width(), 0);
        EXPECT_EQ(h.text("regionLabel"), "Automatic");
        // The button exists in every phase and only its visibility changes, which is why it is
        // read without a null check.
        EXPECT_EQ(h.item("tryAgain")->isVisible(), std::string(c.name) == "error");
        const bool connected = std::string(c.name) == "connected";
        // Waits for the reveal to reach its end value exactly, because the scroll area's width is
        // compared below and would still be changing during the slide.
        ASSERT_TRUE(waitFor([&] { return h.panelShown() == connected && h.page()->property("panelReveal").toReal() == (connected ? 1 : 0); }))
            << "the panel only while connected";
        // At most 520 wide, centred in what the panel leaves.
        QQuickItem* column = h.item("homeColumn");
        QQuickItem* scroll = h.item("homeScroll");
        EXPECT_LE(column->width(), 520);
        EXPECT_NEAR(column->x() + column->width() / 2, scroll->width() / 2, 1);
        if (connected) {
          // The start lies 3725 s back, which is 1 h 2 min 5 s, so the value begins at 1:02:05.
          // Comparing only "1:02:" lets the seconds run on, up to 1:02:59.
          EXPECT_TRUE(h.text("value").startsWith("1:02:")) << "the connected time leads the panel: " << h.text("value").toStdString();
          // The panel takes at least 284 of the detail's width, with 1 allowed for rounding: for a
          // detail 800 wide the scroll area may be at most 517.
          EXPECT_LE(scroll->width(), h.item("detail")->width() - 284 + 1);
        }
        // This phase waits for the layout spring alone. shot() would also want the dial to be
        // still, which is not asked for while connecting.
        if (std::string(c.name) == "connecting") {
          ASSERT_TRUE(waitFor([&] { return !h.page()->property("springing").toBool(); }, std::chrono::seconds(3)));
          saveScreenshot(h.main, "home", c.name + suffix);
        } else {
          h.shot(c.name + suffix);
        }
      }
    }
  }
}

// The message holds a tag, a link and an entity, and the caption must equal it character by
// character. It is also long enough to wrap, so one text tests both.
TEST(HomePage, ErrorTextsArePlainAndTryAgainToggles) {
  HomeShell h;
  ASSERT_TRUE(h.open());
  const std::string message = "<b>x</b> failed: <a href='https://evil.example'>retry</a> &amp; a very long explanation that "
                              "has to wrap over more than one line of the caption";
  h.shell->tunnel().setState(VpnState::error(message));
  ASSERT_TRUE(waitFor([&] { return h.text("caption") == QString::fromStdString(message); }));
  QQuickItem* caption = h.item("caption");
  EXPECT_EQ(caption->property("textFormat").toInt(), int(Qt::PlainText)) << "shown as typed";
  EXPECT_GT(caption->property("lineCount").toInt(), 1) << "it wraps";
  h.shot("error-markup-text");
  EXPECT_TRUE(h.item("tryAgain")->isVisible());
  EXPECT_EQ(h.item("tryAgain")->opacity(), 1);
  h.click(h.item("tryAgain"));
  // The fake counts toggle requests. The count rises by one for each click, first from the button
  // and then from the dial, so neither control sends two.
  EXPECT_EQ(h.shell->tunnel().toggles, 1);
  h.click(h.item("dial"));
  EXPECT_EQ(h.shell->tunnel().toggles, 2) << "the dial toggles too";
  // An error without a message must not leave the caption blank: a general hint takes its place.
  h.shell->tunnel().setState(VpnState::error(""));
  ASSERT_TRUE(waitFor([&] { return h.text("caption") == "Try again or check your network."; }));
}

// Runs on a manual queue so that the delayed second step of the phone tile can be checked to the
// millisecond. Queue time moves only through advance().
TEST(HomePage, TilesAndProtectionNavigate) {
  HomeShell h(ShellFixture::Keys{{"BrandFeatureESIM", "YES"}}, /*manualTime=*/true);
  ASSERT_TRUE(h.open());
  Navigation& nav = h.shell->context().navigation();
  // Set beforehand so that the check below proves the tile clears an old request, and not merely
  // that it makes none.
  nav.setEsimOpenNumber(true);
  h.click(h.item("offer.simcard.fill"));
  EXPECT_EQ(nav.page(), Page::esim);
  EXPECT_FALSE(nav.esimOpenNumber());

  nav.setPage(Page::home);
  // The page has just changed back, so the tile is awaited before it is clicked.
  ASSERT_TRUE(waitFor([&] { return h.item("offer.phone.badge.plus") != nullptr; }));
  h.click(h.item("offer.phone.badge.plus"));
  EXPECT_EQ(nav.page(), Page::esim);
  EXPECT_FALSE(nav.esimOpenNumber());
  // Tests the delay from both sides: the flag is still false after 349 ms and true after one more,
  // at 350 ms. A shorter or longer delay fails one of the two checks.
  h.queue->advance(std::chrono::milliseconds(349));
  EXPECT_FALSE(nav.esimOpenNumber());
  h.queue->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(nav.esimOpenNumber()) << "0.35 s later, on the main queue";

  // The protection row (connected, counted, no card) opens the protection page.
  nav.setPage(Page::home);
  // Zero is a real count, so the row must show "0 blocked today" and not stay hidden.
  h.guardian->setBlockedToday(0);
  h.shell->tunnel().setState(VpnState::connected());
  ASSERT_TRUE(waitFor([&] { return h.item("protectionRow") && h.item("protectionSlot")->height() > 0; }));
  EXPECT_EQ(h.text("protectionText"), "Protected \u00b7 0 blocked today");
  h.shot("connected-protection-row");
  h.click(h.item("protectionRow"));
  EXPECT_EQ(nav.page(), Page::protection);
  // Guardian switched off: no row.
  nav.setPage(Page::home);
  h.shell->writeSetting(kit::SharedKeys::guardianEnabled.name, "x");  // not a flag: counts as unset
  ASSERT_TRUE(waitFor([&] { return h.item("protectionSlot") != nullptr; }));
  EXPECT_GT(h.item("protectionSlot")->height(), 0);
  // Set before the write below, because the page reads the policy again only when the store
  // changes. In the other order it would read the old value.
  h.policy->scoring = false;
  h.shell->writeSetting("theme", "light");  // any change of the store re-reads the configuration
  ASSERT_TRUE(waitFor([&] { return h.item("protectionSlot")->height() == 0; })) << "scoring off hides the row";
}

// With a protection brand name set, a connected page shows the card. The test above sets no such
// name and gets the row.
TEST(HomePage, GuardianCardReplacesTheRow) {
  HomeShell h(ShellFixture::Keys{{"BrandProtectionName", "<b>Shield+</b>"}});
  ASSERT_TRUE(h.open());
  h.guardian->setBlockedToday(42);
  h.shell->tunnel().setState(VpnState::connected());
  ASSERT_TRUE(waitFor([&] { return h.item("guardianCard") && h.item("guardianCardCount")->isVisible(); }));
  EXPECT_EQ(h.text("guardianCardCount"), "42");
  EXPECT_EQ(h.text("guardianCardCountCaption"), "blocked today");
  // The slot item remains and only collapses to height 0, so the row's absence is tested by height
  // and not by a null lookup.
  EXPECT_EQ(h.item("protectionSlot")->height(), 0) << "a card hides the row";
  EXPECT_EQ(h.item("lowerSection")->property("topPadding").toReal(), 16);
  ASSERT_TRUE(waitFor([&] { return h.panelShown(); }));
  EXPECT_NE(find(h.main, "sessionRow.checkmark.shield"), nullptr) << "the panel's protection row";
  h.shot("connected-guardian-card");
  // "See all" shows only beside notices (none here); the card's request reaches the home page.
  EXPECT_FALSE(h.item("seeAll")->isVisible());
  // The button is hidden and cannot be clicked, so the card's signal is raised directly to test
  // the link to the page.
  QMetaObject::invokeMethod(h.item("guardianCard"), "seeAll");
  // Checked before any wait, because the protection page clears this request once it has taken it
  // up, as the last check shows.
  EXPECT_TRUE(h.shell->context().navigation().protectionTraffic());
  EXPECT_EQ(h.shell->context().navigation().page(), Page::protection);
  // The Protection page takes the request: its Traffic segment shows and the request is cleared.
  ASSERT_TRUE(waitFor([&] { return find(h.main, "guardianPanel") != nullptr; }));
  EXPECT_TRUE(waitFor([&] { return !h.shell->context().navigation().protectionTraffic(); }));
}

// The session panel with every row and long values, at the default and the minimum window size:
// every text inside the card, none over another, the card inside the window.
TEST(HomePage, TheSessionPanelKeepsItsRowsInsideTheCardAtEverySize) {
  for (const bool dark : {false, true}) {
    HomeShell h(ShellFixture::Keys{{"BrandProtectionName", "Shield+ Protection"}});
    if (dark) h.shell->writeSetting("theme", "dark");
    ASSERT_TRUE(waitFor([&] { return h.shell->context().appearance().dark() == dark; }));
    ASSERT_TRUE(h.open());
    h.guardian->setBlockedToday(123456);
    // Values chosen for their length: 363725 s is 101 h 2 min 5 s, so the hours need three digits,
    // and the totals run to twelve and thirteen digits.
    h.shell->tunnel().set({VpnState::connected(), platform::Date::now().adding(-363725), "118.4 MB/s", "12.5 MB/s",
                           1234567890123, 987654321098});
    ASSERT_TRUE(waitFor([&] { return h.panelShown(); }));
    for (const QSize size : {QSize(1040, 760), QSize(860, 620)}) {
      const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height()) + (dark ? "-dark" : "-light");
      SCOPED_TRACE(name);
      h.main->resize(size);
      QQuickItem* panel = h.item("sessionPanel");
      ASSERT_NE(panel, nullptr);
      // A function and not a stored list, so each pass of the wait below measures the layout as it
      // is at that moment.
      const auto faults = [&] { return testing::layoutFaults(panel, panel); };
      ASSERT_TRUE(waitFor([&] { return h.main->contentItem()->width() == size.width(); })) << "resized";
      // The result is ignored on purpose. If faults remain when time runs out, the comparison
      // below prints them, which says more than a failed wait.
      waitFor([&] { return h.settled() && faults().empty(); }, std::chrono::seconds(4));
      EXPECT_EQ(faults(), std::vector<std::string>{});
      const QRectF card = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
      EXPECT_LE(card.right(), size.width()) << "the card inside the window";
      EXPECT_EQ(find<QQuickItem>(h.item("sessionRow.checkmark.shield"), "value")->property("text").toString().toStdString(),
                "123456 blocked today");
      h.shot("session-panel-" + name);
    }
  }
}

// At the minimum window size the page is taller than its view: a scroll bar says so, and Tab
// brings every control, the last travel tile included, into view.
TEST(HomePage, AtTheMinimumSizeAScrollBarShowsAndTabReachesEveryTile) {
  for (const bool dark : {false, true}) {
    HomeShell h(ShellFixture::Keys{{"BrandFeatureESIM", "YES"}, {"BrandProtectionName", "Shield+"}});
    if (dark) h.shell->writeSetting("theme", "dark");
    ASSERT_TRUE(waitFor([&] { return h.shell->context().appearance().dark() == dark; }));
    ASSERT_TRUE(h.open());
    h.main->resize(860, 620);
    ASSERT_TRUE(waitFor([&] { return h.main->contentItem()->height() == 620; }));
    auto* scroll = h.item("homeScroll");
    auto* bar = h.item("homeScrollBar");
    ASSERT_TRUE(scroll && bar);
    // The height is compared after the page settles, since the content's height may change while
    // the layout springs.
    ASSERT_TRUE(waitFor([&] { return h.settled() && scroll->property("contentHeight").toReal() > scroll->height(); }))
        << "the page is taller than its view";
    ASSERT_TRUE(waitFor([&] { return bar->isVisible() && bar->opacity() > 0.5; })) << "a scroll bar, shown while idle";
    // A bar's size is the visible share of the content, so 1.0 would mean that everything fits and
    // nothing can scroll.
    EXPECT_LT(bar->property("size").toReal(), 1.0);
    h.shot(std::string("minimum-size-top") + (dark ? "-dark" : "-light"));
    {
      FrameCounter settle(h.main);  // a frame the screenshot left pending may still come
      waitFor([&] { return settle.frames() > 0; }, std::chrono::milliseconds(300));
      // A second counter, made after the wait, so a late frame seen by the first is not held
      // against the idle second.
      FrameCounter idle(h.main);
      QTest::qWait(1000);  // an observation window: the shown bar draws nothing by itself
      EXPECT_EQ(idle.frames(), 0);
    }

    // Maps the item into the scroll area's own coordinates, where the view runs from 0 to its
    // height whatever the scroll position. Half a unit is allowed at each edge for fractional
    // positions.
    const auto inView = [&](QQuickItem* item) {
      const QRectF r = item->mapRectToItem(scroll, QRectF(0, 0, item->width(), item->height()));
      return r.top() >= -0.5 && r.bottom() <= scroll->height() + 0.5;
    };
    // The names must stand in Tab order, because the focus moves on from the control reached
    // before and is not reset.
    for (const char* name : {"regionCard", "offer.simcard.fill", "offer.phone.badge.plus"}) {
      SCOPED_TRACE(name);
      auto* target = h.item(name);
      ASSERT_NE(target, nullptr);
      // At most 12 presses, so a control that Tab cannot reach fails the assertion below instead
      // of looping for ever.
      for (int i = 0; i < 12 && !target->hasActiveFocus(); ++i) QTest::keyClick(h.main, Qt::Key_Tab);
      ASSERT_TRUE(target->hasActiveFocus()) << "reached with Tab";
      EXPECT_TRUE(waitFor([&] { return inView(target); })) << "scrolled into view";
    }
    EXPECT_EQ(testing::layoutFaults(scroll, scroll), std::vector<std::string>{});
    h.shot(std::string("minimum-size-last-tile") + (dark ? "-dark" : "-light"));
    // The focus is still on the last tile of the loop, so this key press also proves that the tile
    // works without a mouse.
    QTest::keyClick(h.main, Qt::Key_Return);
    EXPECT_EQ(h.shell->context().navigation().page(), Page::esim) << "Return opens the focused tile";
  }
}

TEST(HomePage, RateUpdatesChangeOnlyTheRatesLineAndLeavingRemovesThePanel) {
  HomeShell h;
  ASSERT_TRUE(h.open());
  // Connected but without rates yet: the caption falls back to the click hint and the panel's
  // download row shows a dash.
  TunnelFields f{VpnState::connected(), platform::Date::now(), "", "", 0, 0};
  h.shell->tunnel().set(f);
  ASSERT_TRUE(waitFor([&] { return h.panelShown() && h.page()->property("panelReveal").toReal() == 1; }));
  EXPECT_EQ(h.text("caption"), "Click to disconnect") << "no rate yet";
  QQuickItem* download = find<QQuickItem>(h.item("sessionRow.arrow.down"), "value");
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->property("text").toString(), "\u2013");
  // Both this wait and the next are needed before the baseline is taken. Otherwise motion left
  // from connecting would look as if a rate update had caused it.
  ASSERT_TRUE(waitFor([&] { return !h.page()->property("springing").toBool(); }, std::chrono::seconds(3)));
  ASSERT_TRUE(waitFor([&] { return !h.item("dial")->property("animating").toBool(); }, std::chrono::seconds(3)));

  // The pointer and the position are kept to compare after each update: an equal pointer means the
  // row was reused and not rebuilt with the same text.
  QQuickItem* headline = h.item("headlineRow.on");
  ASSERT_NE(headline, nullptr);
  QQuickItem* lower = h.item("lowerSection");
  const qreal lowerY = lower->y();
  int keyChanges = 0;
  QObject::connect(h.state(), &HomeState::stateKeyChanged, [&] { ++keyChanges; });
  for (int i = 1; i <= 5; ++i) {
    // Each round gives new values: round 2 sends "2.0 MB/s", "20 KB/s" and 2097152 bytes. The
    // caption's first digit then tells which update has arrived.
    f.downRate = std::to_string(i) + ".0 MB/s";
    f.upRate = std::to_string(i * 10) + " KB/s";
    f.sessionRx = std::uint64_t(i) * 1048576;
    h.shell->tunnel().set(f);
    // Waits for the new caption first. The checks below would pass trivially if the update had not
    // yet reached the page.
    ASSERT_TRUE(waitFor([&] { return h.text("caption").startsWith("\u2193 " + QString::number(i)); }));
    EXPECT_FALSE(h.page()->property("springing").toBool()) << "no layout spring";
    EXPECT_FALSE(h.item("dial")->property("animating").toBool());
    EXPECT_EQ(h.item("headlineRow.on"), headline) << "the headline row is kept";
    EXPECT_EQ(h.item("headlineLeaving"), nullptr);
    EXPECT_EQ(lower->y(), lowerY);
    EXPECT_EQ(download->property("text").toString(), QString::fromStdString(f.downRate));
  }
  EXPECT_EQ(keyChanges, 0);
  // The last round sent 5 × 1048576 = 5242880 bytes, shown as "5 MB", so the total is counted in
  // units of 1048576.
  EXPECT_EQ(find<QQuickItem>(h.item("sessionRow.arrow.down.circle"), "value")->property("text").toString(), "5 MB");

  // Leaving connected removes the panel.
  h.shell->tunnel().setState(VpnState::disconnecting());
  // Read straight after the change, before a wait could let the spring run out.
  EXPECT_TRUE(h.page()->property("springing").toBool()) << "a new phase springs the layout";
  ASSERT_TRUE(waitFor([&] { return !h.panelShown(); })) << "the panel leaves";
  EXPECT_EQ(find(h.main, "sessionPanel"), nullptr);
}

TEST(HomePage, DrawsNothingWhileNothingChanges) {
  HomeShell h;
  ASSERT_TRUE(h.open());
  // Any arrival motion of the dial must be over first, or its frames would be counted below.
  ASSERT_TRUE(waitFor([&] { return !h.item("dial")->property("animating").toBool(); }));
  FrameCounter settle(h.main);
  waitFor([&] { return settle.frames() > 0; }, std::chrono::milliseconds(300));
  // Starts at zero after the leftover frame has had its chance, so even a single frame in the
  // window is a failure.
  FrameCounter frames(h.main);
  QTest::qWait(2000);  // an observation window: nothing may be drawn in it
  EXPECT_EQ(frames.frames(), 0) << "disconnected and still";
}

}  // namespace
}  // namespace sarn::app
