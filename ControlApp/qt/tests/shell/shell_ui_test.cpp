// The shell's windows for real: offscreen, software renderer, fakes behind them.
#include "ui_harness.hpp"

#include <sarnvpn/style/palette.hpp>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

namespace sarn::app {
namespace {

using testing::ShellFixture;
using testing::find;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;

// Drives the shell's main, settings and panel windows through a fresh ShellFixture for each
// scenario. Input goes in as scene calls, synthetic key clicks, fake tunnel states and written
// settings; results are read back from item properties, grabbed pixels, the fake's counters and
// the navigation state. Much of this travels through the event loop, so tests poll with waitFor,
// usually until a window is exposed, before they send keys or read pixels. The constant here is
// the group under which this file's screenshots are saved.
constexpr const char* kGroup = "shell";

// Rounds to whole 0-255 channels, the same form pixelAt returns, so the two can be compared for
// exact equality.
std::array<int, 3> rgbOf(const Color& c) { return c.rounded255(); }

// The colour a window shows at a point of its own background (the corner under no control).
std::array<int, 3> pixelAt(QQuickWindow* window, QPoint p) { return rgb(window->grabWindow().pixelColor(p)); }

// The brand keys decide which pages exist, and the sidebar and the View menu must agree on them.
// Protection disappears when its name key is absent, whereas the second case turns eSIM off with
// an explicit NO.
TEST(ShellWindows, MainIsTitledSizedAndShowsTheBrandsPages) {
  const struct {
    const char* name;
    ShellFixture::Keys keys;
    // Raw page names; each is looked up twice, as "row." plus the name in the sidebar and as
    // "viewItem." plus the name in the View menu.
    std::vector<std::string> rows;
  } cases[] = {
      {"all-pages", {{"BrandProtectionName", "Shield+"}, {"BrandFeatureESIM", "YES"}},
       {"home", "protection", "apps", "map", "timeline", "esim", "account"}},
      {"no-protection-no-esim", {{"BrandFeatureESIM", "NO"}}, {"home", "apps", "map", "timeline", "account"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps the counters separate, so startsPerformed is 1 in both passes.
    ShellFixture shell(c.keys);
    shell.scenes().openMain();
    QQuickWindow* main = shell.scenes().mainWindow();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitFor([&] { return main->isExposed(); }));
    EXPECT_EQ(main->objectName(), "main");
    EXPECT_EQ(main->title(), "SarnVPN");
    EXPECT_EQ(main->size(), QSize(1040, 760));
    EXPECT_EQ(main->minimumSize(), QSize(860, 620));
    for (const auto& page : c.rows) EXPECT_NE(find(main, ("row." + page).c_str()), nullptr) << page;
    EXPECT_EQ(find(main, "row.protection") != nullptr, c.keys.contains("BrandProtectionName"));
    EXPECT_NE(find(main, "home"), nullptr) << "the detail shows the home page at start";
    EXPECT_EQ(shell.tunnel().startsPerformed, 1) << "the window's appearance starts the controller";
    saveScreenshot(main, kGroup, std::string("main-") + c.name + "-light");
    // The View menu lists the same pages with their fixed digits.
    QObject* viewMenu = find(main, "viewMenu");
    ASSERT_NE(viewMenu, nullptr);
    QMetaObject::invokeMethod(viewMenu, "open");
    ASSERT_TRUE(waitFor([&] { return viewMenu->property("opened").toBool(); }));
    for (const auto& page : c.rows) {
      QObject* item = find(main, ("viewItem." + page).c_str());
      ASSERT_NE(item, nullptr) << page;
      // The digit follows the page's fixed position, not its place among the visible rows. In the
      // second case apps is the second row but keeps Ctrl+3, because protection's slot is left
      // empty rather than closed up.
      const int digit = position(*pageFromRaw(page)) + 1;
      EXPECT_EQ(item->property("shortcutText").toString(), QString("Ctrl+%1").arg(digit)) << page;
    }
    EXPECT_EQ(find(main, "viewItem.protection") != nullptr, c.keys.contains("BrandProtectionName"));
    saveScreenshot(main, kGroup, std::string("main-") + c.name + "-view-menu");
    QMetaObject::invokeMethod(viewMenu, "close");
    // Waits on visible rather than opened, because a popup can still be on screen while it is
    // closing and would then end up in the dark screenshot of the bare window.
    ASSERT_TRUE(waitFor([&] { return !viewMenu->property("visible").toBool(); }));
    shell.writeSetting("theme", "dark");
    ASSERT_TRUE(waitFor([&] { return shell.context().appearance().dark(); }));
    saveScreenshot(main, kGroup, std::string("main-") + c.name + "-dark");
    QMetaObject::invokeMethod(viewMenu, "open");
    ASSERT_TRUE(waitFor([&] { return viewMenu->property("opened").toBool(); }));
    saveScreenshot(main, kGroup, std::string("main-") + c.name + "-view-menu-dark");
  }
}

// The keys go to the settings window throughout, which shows that page shortcuts work outside the
// main window and act on the shared navigation.
TEST(ShellWindows, APageShortcutOpensAHiddenMainWindowOnThatPage) {
  ShellFixture shell;  // no protection name: Ctrl+2 belongs to no page
  shell.scenes().openSettings();
  QQuickWindow* settings = shell.scenes().settingsWindow();
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(waitFor([&] { return settings->isExposed(); }));
  EXPECT_EQ(shell.scenes().mainWindow(), nullptr) << "no main window yet";

  QTest::keyClick(settings, Qt::Key_2, Qt::ControlModifier);
  // Nothing should happen here, so there is no condition to wait for; one pass of the event loop
  // gives a wrongly queued window the chance to appear before the checks.
  QCoreApplication::processEvents();
  EXPECT_EQ(shell.scenes().mainWindow(), nullptr) << "a hidden page has no shortcut";
  EXPECT_EQ(shell.context().navigation().page(), Page::home);

  QTest::keyClick(settings, Qt::Key_3, Qt::ControlModifier);
  // mainWindow() is still null until the shortcut creates the window, so the null test has to come
  // first.
  ASSERT_TRUE(waitFor([&] { return shell.scenes().mainWindow() && shell.scenes().mainWindow()->isVisible(); }));
  EXPECT_EQ(shell.context().navigation().page(), Page::apps);
  QQuickWindow* main = shell.scenes().mainWindow();
  // The navigation state can change before the page's item exists, so the item is awaited
  // separately before the screenshot.
  ASSERT_TRUE(waitFor([&] { return find(main, "appsPage") != nullptr; }));
  saveScreenshot(main, kGroup, "main-apps-by-shortcut");

  // Hidden again, Ctrl+7 from the settings window brings the same window back on Account.
  main->close();
  ASSERT_TRUE(waitFor([&] { return !main->isVisible(); }));
  settings->requestActivate();
  QTest::keyClick(settings, Qt::Key_7, Qt::ControlModifier);
  ASSERT_TRUE(waitFor([&] { return main->isVisible(); }));
  EXPECT_EQ(shell.scenes().mainWindow(), main) << "the main window is brought back, not duplicated";
  EXPECT_EQ(shell.context().navigation().page(), Page::account);
  // The window has appeared twice, first through Ctrl+3 and then through Ctrl+7. Both appearances
  // call start, but only the first call performs one.
  EXPECT_EQ(shell.tunnel().startsPerformed, 1);
  EXPECT_EQ(shell.tunnel().startCalls, 2) << "each appearance calls start again";
}

// The menu text is read straight after each setState without a wait, so the item has to follow the
// tunnel's state synchronously.
TEST(ShellWindows, ConnectionShortcutAndMenuFollowTheTunnel) {
  ShellFixture shell;
  shell.scenes().openMain();
  QQuickWindow* main = shell.scenes().mainWindow();
  ASSERT_TRUE(waitFor([&] { return main->isExposed(); }));
  QObject* item = find(main, "connectionItem");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->property("text").toString(), "Connect");
  shell.tunnel().setState(VpnState::connected());
  EXPECT_EQ(item->property("text").toString(), "Disconnect");
  // The label already offers Connect while the tunnel is still going down; it does not wait for
  // the disconnected state.
  shell.tunnel().setState(VpnState::disconnecting());
  EXPECT_EQ(item->property("text").toString(), "Connect");
  QTest::keyClick(main, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(shell.tunnel().toggles, 1);
  // The fixture counts the quit request instead of ending the process, so the test can go on to
  // check that the toggle count is unchanged.
  QTest::keyClick(main, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(shell.quitRequests(), 1);
  EXPECT_EQ(shell.tunnel().toggles, 1) << "quitting does not touch the tunnel";
}

TEST(ShellWindows, ClosingEveryWindowKeepsTheAppRunning) {
  ShellFixture shell;
  // Attached before the first window opens, so a quit triggered by any of the closes below would
  // be counted.
  QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
  shell.scenes().openMain();
  shell.scenes().openSettings();
  shell.scenes().showPanel();
  for (QQuickWindow* w : {shell.scenes().mainWindow(), shell.scenes().settingsWindow(), shell.scenes().panelWindow()}) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(waitFor([&] { return w->isExposed(); }));
    w->close();
  }
  // Closing only hides these windows: the scenes still hand out the same three afterwards, and
  // they are dereferenced here without a null check.
  ASSERT_TRUE(waitFor([&] {
    return !shell.scenes().mainWindow()->isVisible() && !shell.scenes().settingsWindow()->isVisible() &&
           !shell.scenes().panelWindow()->isVisible();
  }));
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  bool ran = false;
  shell.context().queue().post([&] { ran = true; });
  ASSERT_TRUE(waitFor([&] { return ran; })) << "the main queue still runs with no window open";
  EXPECT_EQ(quitting.count(), 0);
  // The reopen path brings a main window back.
  shell.context().navigation().setOpenWindowAction(nullptr);
  // With the open-window action cleared just above, navigation must still get the main window
  // shown again.
  shell.context().navigation().openMain();
  ASSERT_TRUE(waitFor([&] { return shell.scenes().mainWindow()->isVisible(); }));
}

TEST(ShellWindows, ThemeTurnsEveryWindowAtOnce) {
  ShellFixture shell;
  shell.scenes().openMain();
  shell.scenes().openSettings();
  shell.scenes().showPanel();
  QQuickWindow* windows[] = {shell.scenes().mainWindow(), shell.scenes().settingsWindow(), shell.scenes().panelWindow()};
  // names, windows and probes share one index order: main, settings, panel. A window added to one
  // array has to be added to the others and to the loop bounds.
  const char* names[] = {"main", "settings", "panel"};
  for (QQuickWindow* w : windows) ASSERT_TRUE(waitFor([&] { return w && w->isExposed(); }));
  const Palette palette(BrandStyle::classic);
  // A point on each window's own background: below the main window's menu bar, right of its
  // sidebar; in the settings window's margin left of its form; the panel's top margin.
  const QPoint probes[] = {QPoint(1000, 700), QPoint(6, 560), QPoint(160, 6)};
  // The light colour is checked first, so that the dark match later proves a change.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pixelAt(windows[i], probes[i]), rgbOf(palette.appBackground().light)) << names[i];
  for (int i = 0; i < 3; ++i) saveScreenshot(windows[i], kGroup, std::string(names[i]) + "-light");

  // Another process writes the setting: every window turns dark without being reopened.
  shell.writeSetting("theme", "dark");
  ASSERT_TRUE(waitFor([&] { return shell.context().appearance().dark(); })) << "the store's change was not noticed";
  for (int i = 0; i < 3; ++i) {
    // The appearance flag flips before the windows have necessarily repainted, so each window is
    // polled, with a new grab on every try.
    ASSERT_TRUE(waitFor([&] { return pixelAt(windows[i], probes[i]) == rgbOf(palette.appBackground().dark); }))
        << names[i] << " did not turn dark";
    saveScreenshot(windows[i], kGroup, std::string(names[i]) + "-dark");
  }
  // A value that forces nothing falls back to the desktop's (light, offscreen) look.
  shell.writeSetting("theme", "Dark");
  // The value is case-sensitive: "dark" forced the dark look above, while "Dark" counts as no
  // choice, so dark() goes back to false.
  ASSERT_TRUE(waitFor([&] { return !shell.context().appearance().dark(); }));
  EXPECT_TRUE(waitFor([&] { return pixelAt(windows[0], probes[0]) == rgbOf(palette.appBackground().light); }));
}

TEST(ShellWindows, PanelHidesOnEscapeAndWhenItLosesFocus) {
  ShellFixture shell;
  shell.scenes().showPanel();
  QQuickWindow* panel = shell.scenes().panelWindow();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(waitFor([&] { return panel->isExposed(); }));
  EXPECT_EQ(panel->width(), 320);
  EXPECT_TRUE(panel->flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(panel->flags().testFlag(Qt::Tool));
  // The panel must really hold focus first, both for Escape to reach it and for the later hiding
  // to be a reaction to losing focus.
  ASSERT_TRUE(waitFor([&] { return panel->isActive(); }));
  QTest::keyClick(panel, Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); }));

  // Toggling a hidden panel shows the same window again, so the pointer taken earlier stays valid.
  shell.scenes().togglePanel();
  ASSERT_TRUE(waitFor([&] { return panel->isVisible() && panel->isActive(); }));
  shell.scenes().openMain();  // focus moves to the main window
  ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); })) << "the panel stays up after losing focus";
}

TEST(ShellWindows, NothingIsDrawnWhileNothingChanges) {
  ShellFixture shell;
  shell.scenes().openMain();
  QQuickWindow* main = shell.scenes().mainWindow();
  testing::FrameCounter frames(main);
  ASSERT_TRUE(waitFor([&] { return frames.frames() > 0; })) << "no first frame";
  // Let start-up settle (first frames, activation), then watch a quiet stretch.
  QElapsedTimer sinceFrame;
  sinceFrame.start();
  int seen = frames.frames();
  // Every new frame restarts the timer, so this passes only after 300 ms without one. With frames
  // at 0, 120 and 350 ms it ends at about 650 ms; a window that keeps drawing runs into the 5
  // second limit.
  ASSERT_TRUE(waitFor([&] {
    if (frames.frames() != seen) {
      seen = frames.frames();
      sinceFrame.restart();
    }
    return sinceFrame.elapsed() >= 300;
  }, std::chrono::seconds(5))) << "the window never stopped rendering after start-up";
  const int settled = frames.frames();
  // qWait keeps the event loop running, so a stray timer or animation could still draw and be
  // counted; a plain sleep would block it and hide the problem.
  QTest::qWait(1000);
  EXPECT_EQ(frames.frames(), settled) << "the idle main window keeps rendering";
}

}  // namespace
}  // namespace sarn::app

namespace sarn::app {
namespace {

// Whether the main window is in front, as the question notifications ask it, and the change
// signal that the window events give.
TEST(ShellWindows, TheMainWindowIsInFrontOnlyWhileShownNotMinimisedAndExposed) {
  ShellFixture shell;
  auto& presence = shell.context().windowPresence();
  int changes = 0;
  auto sub = presence.changed().connect([&] { ++changes; });
  EXPECT_FALSE(presence.mainWindowVisible());

  // Without a main window a titled window wider than 200 counts; the panel does not.
  shell.scenes().showPanel();
  ASSERT_TRUE(waitFor([&] { return shell.scenes().panelWindow()->isExposed(); }));
  // The application has to be active first; otherwise the false below could come from being in the
  // background instead of from the panel not counting.
  ASSERT_TRUE(waitFor([&] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
  EXPECT_FALSE(presence.mainWindowVisible());
  shell.scenes().openSettings();
  ASSERT_TRUE(waitFor([&] { return shell.scenes().settingsWindow()->isExposed(); }));
  EXPECT_TRUE(presence.mainWindowVisible());

  // Once a main window exists, only it counts.
  changes = 0;
  shell.scenes().openMain();
  QQuickWindow* main = shell.scenes().mainWindow();
  ASSERT_TRUE(waitFor([&] { return main->isExposed(); }));
  ASSERT_TRUE(waitFor([&] { return changes > 0; }));
  EXPECT_TRUE(presence.mainWindowVisible());
  changes = 0;
  main->showMinimized();
  // Needs both the signal and the new value: the counter was reset just before, so signals left
  // from opening the window cannot satisfy it.
  ASSERT_TRUE(waitFor([&] { return changes > 0 && !presence.mainWindowVisible(); }));
  main->showNormal();
  ASSERT_TRUE(waitFor([&] { return presence.mainWindowVisible(); }));
  changes = 0;
  main->close();
  ASSERT_TRUE(waitFor([&] { return changes > 0; }));
  EXPECT_FALSE(presence.mainWindowVisible()) << "the settings window does not count while a main window exists";
  // Confirms that the false above is not simply due to the settings window having gone away too.
  EXPECT_TRUE(shell.scenes().settingsWindow()->isVisible());
}

}  // namespace
}  // namespace sarn::app
