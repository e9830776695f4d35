// The main window's sidebar and status line, the tray panel and the tray icon's pictures, offscreen
// over fakes: both brand variants in light and dark, badges, clipped plain errors, the panel in
// every state, its keys and buttons, and the panel's path without a tray.
#include "windows/tray_icon.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/testing/fake_home_policy.hpp>
#include <sarnvpn/testing/fake_services.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include <QPainter>
#include <QPointer>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

namespace sarn::app {
namespace {

using testing::FakeGuardianCenter;
using testing::FakeHomePolicy;
using testing::FakeMacFirewall;
using testing::ShellFixture;
using testing::find;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;
using Kind = VpnState::Kind;

// The shell over fakes for the guardian, the firewall and the home policy. The raw pointers are
// borrowed from objects the shell's parts take over, and they let a test change counts while the
// windows are open.
struct Windows {
  FakeGuardianCenter* guardian = nullptr;
  FakeMacFirewall* firewall = nullptr;
  std::unique_ptr<ShellFixture> shell;

  explicit Windows(ShellFixture::Keys keys = {}) {
    shell = std::make_unique<ShellFixture>(std::move(keys), [&](AppContext::Parts& parts) {
      auto g = std::make_unique<FakeGuardianCenter>();
      guardian = g.get();
      parts.guardian = std::move(g);
      auto f = std::make_unique<FakeMacFirewall>();
      firewall = f.get();
      parts.firewall = std::move(f);
      auto p = std::make_unique<FakeHomePolicy>();
      // Tests rely on this list: "de" reads as Germany, while "xx" is absent and shows how an
      // unknown region is drawn.
      p->regions = {{"de", "Germany"}, {"nl", "Netherlands"}};
      parts.homePolicy = std::move(p);
    });
  }
  Navigation& nav() { return shell->context().navigation(); }
  QQuickWindow* openMain() {
    shell->scenes().openMain();
    QQuickWindow* w = shell->scenes().mainWindow();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller still gets the pointer, which may be null.
    EXPECT_TRUE(w && waitFor([&] { return w->isExposed(); }));
    return w;
  }
  // Waits for the panel's content as well as its exposure, since callers look up rows straight
  // away. Calling it again shows the panel once more, which the tests do after a row has opened
  // another window.
  QQuickWindow* openPanel() {
    shell->scenes().showPanel();
    QQuickWindow* w = shell->scenes().panelWindow();
    EXPECT_TRUE(w && waitFor([&] { return w->isExposed() && find(w, "menuBarPanel"); }));
    return w;
  }
  void dark(bool on) {
    shell->writeSetting("theme", on ? "dark" : "light");
    ASSERT_TRUE(waitFor([&] { return shell->context().appearance().dark() == on; }));
  }
};

// A missing object yields its name in angle brackets, so a failed comparison says which one was
// not found.
QString textOf(QObject* root, const char* name) {
  QObject* o = find(root, name);
  return o ? o->property("text").toString() : QString("<missing %1>").arg(name);
}

// Missing and hidden both count as not shown, and an item inside a hidden parent is hidden too.
// Where the difference matters, tests ask find() for null instead.
bool shown(QObject* root, const char* name) {
  auto* item = find<QQuickItem>(root, name);
  return item && item->isVisible();
}

// Sends the click to the window at the item's centre rather than to the item, so Qt's own hit
// testing decides who gets it and a disabled button is tested as a user would meet it.
void click(QQuickWindow* window, QQuickItem* target) {
  ASSERT_NE(target, nullptr);
  QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
}

// The badge a sidebar row draws, or "" when it draws none.
QString badgeOf(QQuickWindow* main, const std::string& page) {
  // The results keep the cases apart: "<no row>" when the brand hides the page, "" when no badge
  // is drawn, and "?" for a badge with nothing in it. Otherwise the text of the badge's first
  // child is returned.
  QObject* row = find(main, ("row." + page).c_str());
  if (!row) return "<no row>";
  auto* badge = find<QQuickItem>(row, "badge");
  if (!badge || !badge->isVisible()) return "";
  return badge->childItems().isEmpty() ? "?" : badge->childItems().front()->property("text").toString();
}

// The home page shown in the detail has finished moving to the current phase.
bool homeSettled(QQuickWindow* main) {
  // Without a home view this is false, so shot() suits only a window whose detail shows home. A
  // missing dial counts as settled, while a headline still leaving does not.
  QObject* home = find(main, "home");
  auto* dial = find<QQuickItem>(main, "dial");
  return home && !home->property("springing").toBool() && !find(main, "headlineLeaving") &&
         (!dial || !dial->property("animating").toBool());
}

void shot(QQuickWindow* window, const std::string& name) {
  // Animations must end first, or the picture would show a state between two phases. A timeout is
  // recorded and the screenshot is still taken.
  EXPECT_TRUE(waitFor([&] { return homeSettled(window); }, std::chrono::seconds(4))) << "the detail settles";
  saveScreenshot(window, "windows", name);
}

QColor qcolor(const Color& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b)); }

// The object must exist, as the result of find() is used without a check.
QColor colorOf(QObject* root, const char* name) { return find(root, name)->property("color").value<QColor>(); }

TEST(MainWindow, BothBrandsInLightAndDarkWithBadgesAndTheStatusLine) {
  // The first brand names its protection feature and so has a protection row. The second does not,
  // and the row must then be missing altogether, not just empty.
  const struct {
    const char* name;
    ShellFixture::Keys keys;
  } brands[] = {
      {"classic", {{"BrandProtectionName", "Shield+"}, {"BrandFeatureESIM", "YES"}}},
      {"rings", {{"BrandStyle", "rings"}}},
  };
  for (const auto& b : brands) {
    SCOPED_TRACE(b.name);
    Windows w(b.keys);
    QQuickWindow* main = w.openMain();
    ASSERT_NE(find(main, "statusLine"), nullptr);
    auto* sidebar = find<QQuickItem>(main, "sidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->width(), 200) << "the sidebar's ideal width";
    EXPECT_EQ(textOf(main, "statusCaption"), "Not connected");
    EXPECT_FALSE(shown(main, "statusError"));
    EXPECT_EQ(badgeOf(main, "apps"), "") << "0 is not drawn";
    const bool named = b.keys.contains("BrandProtectionName");
    // Disconnected: the tunnel's blocked count is not shown, Protect Mode's is.
    w.guardian->setBlockedToday(42);
    w.firewall->setPendingAsks(3);
    // The blocked count was changed before the pending asks. Waiting for this later change lets
    // the earlier one take effect before the protection badge is expected to be empty.
    ASSERT_TRUE(waitFor([&] { return badgeOf(main, "apps") == "3"; }));
    if (named) {
      EXPECT_EQ(badgeOf(main, "protection"), "");
      // Protect Mode's own count, 7, is drawn while the tunnel is down. Once connected below, the
      // badge must read 42, the tunnel's count, and neither 7 nor the sum 49.
      w.firewall->set(true, 7);
      ASSERT_TRUE(waitFor([&] { return badgeOf(main, "protection") == "7"; }));
    } else {
      EXPECT_EQ(find(main, "row.protection"), nullptr);
    }
    w.shell->tunnel().setState(VpnState::connected());
    ASSERT_TRUE(waitFor([&] { return textOf(main, "statusCaption") == "Connected"; }));
    if (named) {
      EXPECT_TRUE(waitFor([&] { return badgeOf(main, "protection") == "42"; }));
    }
    EXPECT_EQ(badgeOf(main, "map"), "");
    EXPECT_EQ(rgb(colorOf(main, "statusDot")), rgb(qcolor(Palette::green)));
    shot(main, std::string("main-") + b.name + "-light");
    w.dark(true);
    shot(main, std::string("main-") + b.name + "-dark");
    for (Kind k : {Kind::connecting, Kind::disconnecting}) {
      // The colour is read without waiting, so the dot has to follow the state at once. The dark
      // theme is on by now, and the expected orange is the palette's single value.
      w.shell->tunnel().setState(VpnState{k, {}});
      EXPECT_EQ(rgb(colorOf(main, "statusDot")), rgb(qcolor(Palette::orange))) << VpnState::name(k);
    }
  }
}

TEST(MainWindow, ErrorsArePlainClippedToFourLinesAndHiddenWithoutText) {
  Windows w;
  QQuickWindow* main = w.openMain();
  // Markup and six lines in one text: the tags must appear as typed, and the text property keeps
  // all six lines although only four are laid out.
  const QString sixLines = "<b>one</b>\ntwo\nthree\nfour\nfive\nsix";
  w.shell->tunnel().setState(VpnState::error(sixLines.toStdString()));
  ASSERT_TRUE(waitFor([&] { return shown(main, "statusError"); }));
  EXPECT_EQ(textOf(main, "statusCaption"), "Connection failed");
  auto* error = find<QQuickItem>(main, "statusError");
  EXPECT_EQ(error->property("text").toString(), sixLines) << "verbatim";
  EXPECT_EQ(error->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_EQ(error->property("lineCount").toInt(), 4);
  EXPECT_TRUE(error->property("truncated").toBool());
  // Kept for the comparison below: losing the error's text must not change the dot's colour.
  const QColor errorColour = colorOf(main, "statusDot");
  shot(main, "main-error-six-lines");
  // An error without a text shows only the caption.
  TunnelFields f = w.shell->tunnel().fields();
  f.lastError.reset();
  w.shell->tunnel().set(f);
  ASSERT_TRUE(waitFor([&] { return !shown(main, "statusError"); }));
  EXPECT_EQ(textOf(main, "statusCaption"), "Connection failed");
  EXPECT_EQ(colorOf(main, "statusDot"), errorColour);
  // Leaving the error state hides a kept last error.
  w.shell->tunnel().setState(VpnState::error("x"));
  ASSERT_TRUE(waitFor([&] { return shown(main, "statusError"); }));
  w.shell->tunnel().setState(VpnState::disconnected());
  ASSERT_TRUE(waitFor([&] { return !shown(main, "statusError"); }));
}

// A failed connect stays in the status line and the panel until the user dismisses it.
TEST(MainWindow, AFailureStaysUntilDismissedInTheStatusLineAndThePanel) {
  const std::string why = "The tunnel service is not installed. Install the SarnVPN package, then connect again.";
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // A new shell for each theme, so the dismissal counts start from zero: 1 after the status
    // line's button and 2 after the panel's.
    Windows w;
    if (dark) w.dark(true);
    QQuickWindow* main = w.openMain();
    w.shell->tunnel().setState(VpnState::error(why));
    ASSERT_TRUE(waitFor([&] { return shown(main, "statusError") && shown(main, "statusDismiss"); }));
    EXPECT_EQ(textOf(main, "statusError"), QString::fromStdString(why));
    EXPECT_FALSE(find(main, "statusError")->property("truncated").toBool()) << "the whole sentence fits";
    const auto statusFaults = [&] {
      return testing::layoutFaults(find<QQuickItem>(main, "statusLine"), find<QQuickItem>(main, "sidebar"));
    };
    // The result is ignored on purpose. If the faults do not clear in time, the EXPECT below fails
    // with the list of them rather than a bare false.
    waitFor([&] { return statusFaults().empty(); }, std::chrono::seconds(2));  // laid out at the next frame
    EXPECT_EQ(statusFaults(), std::vector<std::string>{});
    shot(main, std::string("main-error-dismiss-") + (dark ? "dark" : "light"));
    click(main, find<QQuickItem>(main, "statusDismiss"));
    EXPECT_EQ(w.shell->tunnel().dismissals, 1);
    ASSERT_TRUE(waitFor([&] { return textOf(main, "statusCaption") == "Not connected"; }));
    EXPECT_FALSE(shown(main, "statusError"));
    EXPECT_FALSE(shown(main, "statusDismiss"));

    QQuickWindow* panel = w.openPanel();
    // The same failure is raised again, because dismissing it in the main window has already
    // cleared it for both windows.
    w.shell->tunnel().setState(VpnState::error(why));
    ASSERT_TRUE(waitFor([&] { return shown(panel, "panelError") && shown(panel, "dismissError"); }));
    ASSERT_TRUE(waitFor([&] {
      auto* content = find<QQuickItem>(panel, "menuBarPanel");
      // The window is the content's height rounded up plus two: content of 300.4 gives 301 + 2 =
      // 303.
      return panel->height() == int(std::ceil(content->implicitHeight())) + 2;
    }));
    waitFor([&] { return testing::layoutFaults(panel->contentItem()).empty(); }, std::chrono::seconds(2));
    EXPECT_EQ(testing::layoutFaults(panel->contentItem()), std::vector<std::string>{});
    saveScreenshot(panel, "windows", std::string("panel-error-dismiss-") + (dark ? "dark" : "light"));
    click(panel, find<QQuickItem>(panel, "dismissError"));
    EXPECT_EQ(w.shell->tunnel().dismissals, 2);
    ASSERT_TRUE(waitFor([&] { return textOf(panel, "panelStatus") == "Not connected"; }));
    EXPECT_FALSE(shown(panel, "panelError"));
  }
}

TEST(MainWindow, TheSidebarSetsThePageAndFollowsIt) {
  Windows w;  // no protection name, no eSIM
  QQuickWindow* main = w.openMain();
  ASSERT_TRUE(waitFor([&] { return find(main, "home") != nullptr; }));
  // The page changes with the click and is checked directly. The detail view may follow later and
  // is waited for.
  click(main, find<QQuickItem>(main, "row.apps"));
  EXPECT_EQ(w.nav().page(), Page::apps);
  ASSERT_TRUE(waitFor([&] { return find(main, "appsPage") != nullptr; }));
  EXPECT_TRUE(find(main, "row.apps")->property("selected").toBool());
  // A page the brand does not show: its detail, no row highlighted.
  w.nav().setPage(Page::protection);
  ASSERT_TRUE(waitFor([&] { return find(main, "protectionPage") != nullptr; }));
  for (const char* row : {"row.home", "row.apps", "row.map", "row.timeline", "row.account"})
    EXPECT_FALSE(find(main, row)->property("selected").toBool()) << row;
  // Home again: a fresh view.
  w.nav().setPage(Page::home);
  ASSERT_TRUE(waitFor([&] { return find(main, "home") != nullptr; }));
  // A QPointer turns null when its object is deleted. A plain pointer could match a new view
  // created at the old address and fail the check below wrongly.
  QPointer<QObject> firstHome = find(main, "home");
  click(main, find<QQuickItem>(main, "row.map"));
  click(main, find<QQuickItem>(main, "row.home"));
  ASSERT_TRUE(waitFor([&] { return find(main, "home") != nullptr; }));
  EXPECT_TRUE(firstHome.isNull() || find(main, "home") != firstHome.data()) << "the page view is rebuilt";
}

TEST(MenuBarPanel, EveryStateInLightAndDark) {
  // For each state: the status text, the button's title and whether it can be pressed. Connecting
  // can be cancelled, while disconnecting cannot be interrupted and is the only disabled case.
  const struct {
    Kind kind;
    const char* status;
    const char* button;
    bool enabled;
  } states[] = {
      {Kind::disconnected, "Not connected", "Connect", true},
      {Kind::connecting, "Connecting…", "Cancel", true},
      {Kind::connected, "Connected", "Disconnect", true},
      {Kind::disconnecting, "Disconnecting…", "Disconnecting…", false},
      {Kind::error, "Connection failed", "Connect", true},
  };
  Windows w(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}});
  // Set once and left alone, so the protection row switching between "42 blocked today" and "Off"
  // depends on the tunnel's state alone.
  w.guardian->setBlockedToday(42);
  w.firewall->setPendingAsks(2);
  w.shell->writeSetting("selectedRegion", "de");
  QQuickWindow* panel = w.openPanel();
  ASSERT_TRUE(waitFor([&] { return textOf(find(panel, "regionRow"), "value") == "Germany"; }));
  EXPECT_EQ(panel->width(), 320);
  for (bool dark : {false, true}) {
    w.dark(dark);
    // One panel passes through all ten combinations without being reopened, so it must shrink as
    // well as grow when the timer, the rates or the error come and go.
    for (const auto& s : states) {
      SCOPED_TRACE(::testing::Message() << VpnState::name(s.kind) << (dark ? " dark" : " light"));
      TunnelFields f;
      f.state = s.kind == Kind::error ? VpnState::error("The server did not answer.\nCheck your network.") : VpnState{s.kind, {}};
      // The fields are built by hand here, so lastError has to be filled in as well as the state's
      // own text.
      if (s.kind == Kind::error) f.lastError = f.state.errorText;
      if (s.kind == Kind::connected) {
        // Connected 75 seconds ago, which reads 1:15. The pattern below accepts 1:15 to 1:19,
        // leaving a few seconds for a slow run.
        f.connectedSince = platform::Date{platform::Date::now().sinceReference - 75};
        f.downRate = "1.4 MB/s";
      }
      w.shell->tunnel().set(f);
      ASSERT_TRUE(waitFor([&] { return textOf(panel, "panelStatus") == s.status; }));
      auto* button = find<QQuickItem>(panel, "connectButton");
      EXPECT_EQ(button->property("text").toString(), s.button);
      EXPECT_EQ(button->isEnabled(), s.enabled);
      {
        // The button's title stays readable, disabled too: 3:1 at least on what it is drawn on.
        const auto colour = [](QObject* o) {
          const QColor c = o->property("color").value<QColor>();
          // The ratio is computed from red, green and blue alone. A faded item would look paler
          // than its colour says, so its opacity must be exactly 1.
          EXPECT_EQ(o->property("opacity").toReal(), 1.0) << "no fading that the ratio would not see";
          return Color{c.redF(), c.greenF(), c.blueF()};
        };
        const double ratio = Palette::contrastRatio(colour(find(panel, "connectTitle")), colour(find(panel, "connectFill")));
        EXPECT_GE(ratio, 3.0) << "connect button title";
      }
      EXPECT_EQ(shown(panel, "timer"), s.kind == Kind::connected);
      EXPECT_EQ(shown(panel, "panelError"), s.kind == Kind::error);
      // The rate is looked up with find() rather than shown(): outside the connected state the
      // item must not exist at all.
      EXPECT_EQ(find(panel, "rate.arrow.down") != nullptr, s.kind == Kind::connected);
      EXPECT_EQ(textOf(find(panel, "protectionRow"), "value"), s.kind == Kind::connected ? "42 blocked today" : "Off");
      EXPECT_EQ(textOf(find(panel, "asksRow"), "title"), "2 connections waiting");
      if (s.kind == Kind::connected) {
        EXPECT_TRUE(waitFor([&] { return textOf(panel, "timer").contains(QRegularExpression("^1:1[5-9]$")); }))
            << textOf(panel, "timer").toStdString();
        EXPECT_EQ(textOf(find(panel, "rate.arrow.down"), "value"), "1.4 MB/s");
        // Only downRate was set above, so the upward rate has no text and shows an en dash.
        EXPECT_EQ(textOf(find(panel, "rate.arrow.up"), "value"), "\u2013") << "no sample yet";
      }
      ASSERT_TRUE(waitFor([&] {
        // Laid out, and the window as tall as the rows: the footer ends 14 above its bottom edge.
        auto* content = find<QQuickItem>(panel, "menuBarPanel");
        auto* footer = find<QQuickItem>(panel, "footer");
        const qreal footerBottom = footer->mapToScene(QPointF(0, footer->height())).y();
        // Both must hold in the same pass. A window 303 high needs the footer to end near 288,
        // that is 303 less 14 and 1, with under 1.5 pixels to spare for rounding.
        return panel->height() == int(std::ceil(content->implicitHeight())) + 2 &&
               std::abs(footerBottom + 14 + 1 - panel->height()) < 1.5;
      })) << "the panel fits its rows";
      // The grab has the size last drawn, which can lag behind the height just set. Checking it
      // here keeps the screenshot from showing the previous state's size.
      ASSERT_TRUE(waitFor([&] { return panel->grabWindow().height() == panel->height(); })) << "drawn at its new size";
      EXPECT_EQ(testing::layoutFaults(panel->contentItem()), std::vector<std::string>{});
      saveScreenshot(panel, "windows", std::string("panel-") + std::string(VpnState::name(s.kind)) + (dark ? "-dark" : "-light"));
    }
  }
}

// The panel's very first frame, in a fresh process state each time: every text inside the panel,
// none over another, the region named, the footer's buttons side by side.
TEST(MenuBarPanel, TheFirstFrameIsLaidOut) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Windows w(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}});
    w.shell->writeSetting("selectedRegion", "de");
    if (dark) w.dark(true);
    ASSERT_EQ(w.shell->scenes().panelWindow(), nullptr) << "never opened before";
    // Filled in by the hook while the frame is being prepared and checked afterwards, when later
    // frames can no longer alter it.
    struct First {
      bool seen = false;
      std::vector<std::string> faults;
      QString region;
      int height = 0;
      qreal contentHeight = 0;
    } first;
    // Made and shown in one go; the first frame is looked at as it is synchronised to be drawn.
    w.shell->scenes().showPanel();
    QQuickWindow* panel = w.shell->scenes().panelWindow();
    ASSERT_NE(panel, nullptr);
    // The signal comes just before the scene is synchronised for drawing, with the GUI thread held
    // still if rendering has a thread of its own. The direct connection runs the hook at that
    // moment; a queued one would see the panel after the frame.
    const auto hook = QObject::connect(panel, &QQuickWindow::beforeSynchronizing, panel, [&] {
      if (first.seen) return;
      first.seen = true;
      auto* content = find<QQuickItem>(panel, "menuBarPanel");
      first.faults = testing::layoutFaults(panel->contentItem());
      first.region = textOf(find(panel, "regionRow"), "value");
      first.height = panel->height();
      // With no content the height check asks for -1 + 2 = 1 pixel, so a missing panel fails
      // instead of passing by chance.
      first.contentHeight = content ? content->implicitHeight() : -1;
    }, Qt::DirectConnection);
    ASSERT_TRUE(waitFor([&] { return first.seen; })) << "a first frame";
    // The hook refers to `first`, which dies before the panel does, so it is cut off as soon as
    // the frame has been seen.
    QObject::disconnect(hook);
    EXPECT_EQ(first.faults, std::vector<std::string>{}) << "first frame";
    EXPECT_EQ(first.region, "Germany");
    EXPECT_EQ(first.height, int(std::ceil(first.contentHeight)) + 2) << "as tall as its rows from the start";
    const QImage image = saveScreenshot(panel, "windows", std::string("panel-first-frame-") + (dark ? "dark" : "light"));
    EXPECT_EQ(image.width(), 320);
    auto* settings = find<QQuickItem>(panel, "settingsButton");
    auto* quit = find<QQuickItem>(panel, "quitButton");
    ASSERT_TRUE(settings && quit);
    // The right edge of the settings button may touch the left edge of the quit button but not
    // pass it.
    EXPECT_LE(settings->mapToScene(QPointF(settings->width(), 0)).x(), quit->mapToScene(QPointF(0, 0)).x());
    // The panel is 320 wide with 14 of padding, so the button must end by 306. The half pixel
    // allows for rounding.
    EXPECT_LE(quit->mapToScene(QPointF(quit->width(), 0)).x(), 320 - 14 + 0.5) << "inside the padding";
  }
}

TEST(MenuBarPanel, ReturnTogglesTheDisabledButtonIgnoresClicksAndQuitLeavesTheTunnel) {
  Windows w;
  QQuickWindow* panel = w.openPanel();
  // Return reaches the panel only once it is the active window.
  ASSERT_TRUE(waitFor([&] { return panel->isActive(); }));
  QTest::keyClick(panel, Qt::Key_Return);
  EXPECT_EQ(w.shell->tunnel().toggles, 1) << "Return is the default action";
  click(panel, find<QQuickItem>(panel, "connectButton"));
  EXPECT_EQ(w.shell->tunnel().toggles, 2);

  w.shell->tunnel().setState(VpnState::disconnecting());
  // The button has to be seen disabled before the clicks are sent, or they could still land on an
  // enabled one.
  ASSERT_TRUE(waitFor([&] { return !find<QQuickItem>(panel, "connectButton")->isEnabled(); }));
  click(panel, find<QQuickItem>(panel, "connectButton"));
  QTest::keyClick(panel, Qt::Key_Return);
  EXPECT_EQ(w.shell->tunnel().toggles, 2) << "disconnecting ignores clicks and Return";

  // Connected first, so that quitting would have a tunnel to stop if it wrongly toggled it.
  w.shell->tunnel().setState(VpnState::connected());
  click(panel, find<QQuickItem>(panel, "quitButton"));
  EXPECT_EQ(w.shell->quitRequests(), 1);
  // Ctrl+Q must ask to quit just as the button does. The fixture only counts the requests, so the
  // test goes on.
  QTest::keyClick(panel, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(w.shell->quitRequests(), 2);
  EXPECT_EQ(w.shell->tunnel().toggles, 2) << "quitting stops nothing";
}

TEST(MenuBarPanel, RowsOpenTheirPagesInMainAndOpenKeepsThePage) {
  Windows w(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}});
  w.firewall->setPendingAsks(1);
  QQuickWindow* panel = w.openPanel();
  // The text for a single ask, where the state test above covers the plural.
  ASSERT_TRUE(waitFor([&] { return textOf(find(panel, "asksRow"), "title") == "1 connection waiting"; }));
  // The main window is not created until something asks for it, so the click below has to make it
  // as well as show it.
  EXPECT_EQ(w.shell->scenes().mainWindow(), nullptr);
  EXPECT_FALSE(w.nav().openWindowAction()) << "no opener before the panel opens a window";
  click(panel, find<QQuickItem>(panel, "asksRow"));
  EXPECT_EQ(w.nav().page(), Page::apps);
  QQuickWindow* main = w.shell->scenes().mainWindow();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(waitFor([&] { return main->isVisible() && main->isActive(); })) << "main shown and active";
  EXPECT_TRUE(w.nav().openWindowAction()) << "the panel handed its opener over";
  ASSERT_TRUE(waitFor([&] { return find(main, "appsPage") != nullptr; }));

  // "Open" brings main back on the page it showed last.
  w.nav().setPage(Page::timeline);
  // Closing only hides the main window. The same pointer is used again below, so the window has to
  // outlive its close.
  main->close();
  ASSERT_TRUE(waitFor([&] { return !main->isVisible(); }));
  panel = w.openPanel();
  click(panel, find<QQuickItem>(panel, "openButton"));
  ASSERT_TRUE(waitFor([&] { return main->isVisible(); }));
  EXPECT_EQ(w.nav().page(), Page::timeline);

  panel = w.openPanel();
  click(panel, find<QQuickItem>(panel, "protectionRow"));
  EXPECT_EQ(w.nav().page(), Page::protection);

  panel = w.openPanel();
  click(panel, find<QQuickItem>(panel, "settingsButton"));
  // The settings window is also made on demand, so its pointer is tested before its visibility.
  ASSERT_TRUE(waitFor([&] { return w.shell->scenes().settingsWindow() && w.shell->scenes().settingsWindow()->isVisible(); }));
}

TEST(MenuBarPanel, OpensWithoutATrayAndTicksOnlyWhileShownAndConnected) {
  Windows w;
  // Checked first, because with a tray the rest would say nothing about opening the panel without
  // one.
  ASSERT_FALSE(w.shell->scenes().hasTray());
  // The path `sarnvpn --panel` takes.
  QQuickWindow* panel = w.openPanel();
  ASSERT_NE(find(panel, "menuBarPanel"), nullptr);
  EXPECT_EQ(textOf(find(panel, "regionRow"), "value"), "Automatic");
  EXPECT_FALSE(shown(panel, "protectionRow")) << "no protection name";
  EXPECT_FALSE(shown(panel, "asksRow")) << "nothing waiting";
  QObject* tick = find(panel, "timerTick");
  ASSERT_NE(tick, nullptr);
  EXPECT_FALSE(tick->property("running").toBool());
  // A region that is not in the list falls back to its code in capitals, "XX".
  w.shell->writeSetting("selectedRegion", "xx");
  ASSERT_TRUE(waitFor([&] { return textOf(find(panel, "regionRow"), "value") == "XX"; }));
  w.shell->tunnel().set({VpnState::connected(), platform::Date::now(), "", "", 0, 0});
  ASSERT_TRUE(waitFor([&] { return tick->property("running").toBool(); }));
  // Connected as of now. Both values are accepted, since a second may pass before the text is
  // read.
  EXPECT_TRUE(waitFor([&] { return textOf(panel, "timer") == "0:00" || textOf(panel, "timer") == "0:01"; }));
  // The tunnel stays connected, so hiding the panel is the only reason for the tick to stop.
  w.shell->scenes().hidePanel();
  ASSERT_TRUE(waitFor([&] { return !tick->property("running").toBool(); })) << "no timer while hidden";
}

TEST(TrayIcon, FiveSymbolsInTheDesktopsSchemeNotTheForcedTheme) {
  Windows w;
  const kit::Localizer& texts = w.shell->context().texts();
  const auto dir = testing::screenshotDirectory() / "tray";
  std::filesystem::create_directories(dir);
  // Connecting and disconnecting share a symbol, so only the tool tip tells them apart.
  const struct {
    VpnState state;
    const char* symbol;
    const char* tip;
  } cases[] = {
      {VpnState::disconnected(), "shield", "SarnVPN: Not connected"},
      {VpnState::connecting(), "shield.lefthalf.filled", "SarnVPN: Connecting…"},
      {VpnState::connected(), "checkmark.shield.fill", "SarnVPN: Connected"},
      {VpnState::disconnecting(), "shield.lefthalf.filled", "SarnVPN: Disconnecting…"},
      {VpnState::error("x"), "exclamationmark.shield", "SarnVPN: Connection failed"},
  };
  for (const auto& c : cases) {
    for (Appearance scheme : {Appearance::light, Appearance::dark}) {
      // The scheme is passed in by the caller, so each picture can be drawn for a light and a dark
      // desktop without touching the app's theme.
      const TrayPicture p = trayPicture(c.state, "SarnVPN", texts, scheme);
      const std::string name = std::string(VpnState::name(c.state.kind)) + (scheme == Appearance::dark ? "-dark" : "-light");
      SCOPED_TRACE(name);
      EXPECT_EQ(p.symbol, c.symbol);
      EXPECT_EQ(p.toolTip, c.tip);
      // ASSERT, because the loops below read every pixel from 0 to 63 in both directions.
      ASSERT_EQ(p.image.size(), QSize(64, 64));
      // The symbol's ink, and nothing else opaque.
      const QColor ink = qcolor(scheme == Appearance::dark ? Palette::lavenderInk : Palette::slate);
      int opaque = 0;
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
          const QColor px = p.image.pixelColor(x, y);
          // Pixels on the symbol's soft edges are partly transparent and are skipped. Only full
          // ink is compared with the expected colour.
          if (px.alpha() < 255) continue;
          ++opaque;
          EXPECT_EQ(rgb(px), rgb(ink)) << x << "," << y;
        }
      // An empty picture would pass the colour loop without a single comparison, so a minimum
      // amount of ink is required.
      EXPECT_GT(opaque, 100) << "the symbol is drawn";
      // Shown on the desktop's panel colour, for review.
      QImage sheet(96, 96, QImage::Format_ARGB32);
      sheet.fill(scheme == Appearance::dark ? QColor(40, 40, 44) : QColor(236, 236, 238));
      // Centred: 16 + 64 + 16 makes 96. The temporary painter ends with this statement, so the
      // drawing is finished before the sheet is saved.
      QPainter(&sheet).drawImage(16, 16, p.image);
      sheet.save(QString::fromStdString((dir / (name + ".png")).string()));
    }
  }
  // "theme" forces the windows' look, never the tray's.
  w.dark(true);
  // The stored theme is now dark and the app follows it, while the desktop's own scheme still
  // reads light.
  EXPECT_EQ(w.shell->context().appearance().desktopAppearance(), Appearance::light);
}

}  // namespace
}  // namespace sarn::app
