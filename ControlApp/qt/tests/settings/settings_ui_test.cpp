// The settings window for real: offscreen, software renderer, the shell's scenes over fakes, a
// login item in a temporary autostart folder, the log in the fixture's shared directory.
#include "shell/desktop_services_qt.hpp"

#include <SarnVPNKit/shared_keys.hpp>
#include "settings/settings_states.hpp"
#include "style/theme.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/testing/fake_app_services.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>

#include <platform/testing/temp_dir.hpp>
#include <platform/testing/thread_capabilities.hpp>

#include <gtest/gtest.h>

#include <set>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <sys/stat.h>

#include <fstream>

namespace sarn::app {
namespace {

namespace fs = std::filesystem;
using testing::ShellFixture;
using testing::click;
using testing::find;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;

// Drives the settings window offscreen with real clicks, then checks what it shows, what it stores
// and which fakes it calls. The SettingsWindow tests build a SettingsRig, which puts the shell
// together over fakes and opens the window; they then find items by name and read their QML
// properties. Changes come in by click, by a value written to the shared settings or log, or by a
// call on a fake, and many checks wait on a condition because the effect arrives through the event
// loop. The rig's raw pointers lead to objects the shell holds, so they serve only while the rig
// lives. The last test has no window and runs the desktop settings opener against recording
// scripts.
constexpr const char* kGroup = "settings";

// Reads the whole file in binary, so comparisons are byte for byte. A file that can't be opened
// gives an empty string, which lets a wait poll a file that a started program has yet to write.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shell with the settings window open, its fakes at hand.
struct SettingsRig {
  // `prepare` runs before the window is made (to leave files where it reads them).
  explicit SettingsRig(ShellFixture::Keys keys = {}, const std::function<void(SettingsRig&)>& prepare = {}) {
    // The members are initialized before the constructor's body runs, so `prepare` can use
    // `config` and `autostart`. The pointers to the fakes, `shell` and `window` are still null
    // then.
    if (prepare) prepare(*this);
    // Puts test parts in place of the context's own. The raw pointer to each fake is taken before
    // the move, because the unique_ptr is empty after it.
    shell = std::make_unique<ShellFixture>(keys, [this](AppContext::Parts& parts) {
      auto notifier = std::make_unique<testing::FakeAskNotifier>();
      asks = notifier.get();
      parts.askNotifier = std::move(notifier);
      auto fw = std::make_unique<testing::FakeFirewall>();
      firewall = fw.get();
      parts.firewall = std::move(fw);
      auto desktop = std::make_unique<testing::RecordingDesktopSettings>();
      desktopSettings = desktop.get();
      parts.desktopSettings = std::move(desktop);
      // A real login item on the rig's temporary folder, so the tests can look at the file it
      // writes. The first identity string names the entry file and the last becomes its Exec line.
      parts.loginItem = std::make_unique<LoginItem>(autostart, LoginItem::Identity{"com.sarnvpn.app", "SarnVPN", "/usr/bin/sarnvpn"});
    });
    shell->scenes().openSettings();
    window = shell->scenes().settingsWindow();
    // EXPECT and not ASSERT: googletest's fatal checks return from the function, which a
    // constructor doesn't allow. The wait is there because clicks and grabs need a window that is
    // really on screen.
    EXPECT_TRUE(window && waitFor([&] { return window->isExposed(); }));
  }
  // Null when the window has no such item, which is how the tests check that a tab is absent.
  QQuickItem* item(const char* name) { return find<QQuickItem>(window, name); }
  GeneralSettingsState* general() {
    return qobject_cast<GeneralSettingsState*>(item("generalSettings")->property("settingsState").value<QObject*>());
  }
  // Clicks the tab's button, then waits for the pages to follow. A failed ASSERT in here returns
  // from this helper only; the calling test records the failure and goes on.
  void showTab(const char* id) {
    ASSERT_TRUE(click(item((std::string("tab.") + id).c_str()))) << id;
    // The positions are fixed: general 0, protection 1, diagnostics 2, and an id that is neither
    // of the two named here counts as 1. Diagnostics is expected at 2 by rigs without a
    // BrandProtectionName as well.
    const int index = std::string(id) == "general" ? 0 : std::string(id) == "diagnostics" ? 2 : 1;
    ASSERT_TRUE(waitFor([&] { return item("tabs")->property("currentIndex").toInt() == index; }));
  }
  // Scrolls the General form so that `name` is on screen.
  void reveal(const char* name) {
    auto* form = item("generalSettings");
    QQuickItem* target = item(name);
    ASSERT_TRUE(form && target) << name;
    // Maps the item's top into the form's contentItem. Those coordinates don't move with
    // scrolling, so the result holds wherever the form stands now.
    const qreal y = target->mapToItem(form->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
    // Zero when the content is shorter than the form. A negative value would give std::clamp an
    // upper bound below its lower one, which is undefined.
    const qreal maxY = std::max<qreal>(0, form->property("contentHeight").toReal() - form->height());
    // Leaves 40 pixels above the item but stays in the scroll range. With content 900 high in a
    // form 500 high, maxY is 400: an item at 300 scrolls to 260, one at 10 to 0 and one at 800 to
    // 400.
    form->setProperty("contentY", std::clamp<qreal>(y - 40, 0, maxY));
    // Handles the events already pending, so that the click or grab that follows meets the
    // scrolled form.
    QCoreApplication::processEvents();
  }
  // `fraction` is a share of the distance that can be scrolled, not of the content's height: 0 is
  // the top and 1 the very end. For content of 900 in a form of 500, 1 sets contentY to 400.
  void scrollGeneral(qreal fraction) {
    auto* form = item("generalSettings");
    const qreal maxY = std::max<qreal>(0, form->property("contentHeight").toReal() - form->height());
    form->setProperty("contentY", maxY * fraction);
    QCoreApplication::processEvents();
  }

  // The order of these members matters. `autostart` is built from `config`, and destruction runs
  // backwards, so the shell with its login item goes before the folder they work in.
  platform::testing::TempDir config{"sarn-settings-ui"};
  fs::path autostart = config.path() / "autostart";
  testing::FakeAskNotifier* asks = nullptr;
  testing::FakeFirewall* firewall = nullptr;
  testing::RecordingDesktopSettings* desktopSettings = nullptr;
  std::unique_ptr<ShellFixture> shell;
  QQuickWindow* window = nullptr;
};

// A null item reads as "<missing>", so an absent item fails the comparison with a readable text
// instead of crashing the test. An item without a `text` property reads as empty.
QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString("<missing>"); }

// Runs the same checks for a brand that names its protection and for one that doesn't;
// `protection` tells which parts must be there. The theme is switched while the form is scrolled
// to its end, so the screenshots go light top, light end, dark end, dark top.
TEST(SettingsWindow, GeneralShowsTheTextsOfTheBrandInLightAndDark) {
  const struct {
    const char* name;
    ShellFixture::Keys keys;
    bool protection;
  } cases[] = {
      {"protection", {{"BrandProtectionName", "Shield+"}, {"BrandDisplayName", "Sarn VPN"}}, true},
      {"plain", {{"BrandDisplayName", "Sarn VPN"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig rig(c.keys);
    // Size, minimum and maximum are all the same, which means that the user can't resize the
    // window.
    EXPECT_EQ(rig.window->size(), QSize(520, 600));
    EXPECT_EQ(rig.window->minimumSize(), QSize(520, 600));
    EXPECT_EQ(rig.window->maximumSize(), QSize(520, 600));
    EXPECT_NE(rig.item("tab.general"), nullptr);
    EXPECT_NE(rig.item("tab.diagnostics"), nullptr);
    // The tab must be absent altogether for the plain brand, whereas `protectOnly` stays in the
    // form and is just hidden. That is why this is a null check and the one below a visibility
    // check.
    EXPECT_EQ(rig.item("tab.protection") != nullptr, c.protection);
    EXPECT_EQ(textOf(rig.item("openAtLogin")), "Open at login");
    EXPECT_EQ(textOf(rig.item("connectOnLaunch")), "Connect when Sarn VPN opens");
    EXPECT_FALSE(rig.item("loginError")->isVisible());
    EXPECT_EQ(textOf(rig.item("route.all")), "Whole computer through the VPN");
    EXPECT_EQ(textOf(rig.item("route.apps")), "Only the apps I choose");
    EXPECT_TRUE(rig.item("route.all")->property("selected").toBool()) << "no key: the whole computer";
    EXPECT_EQ(rig.item("protectOnly")->isVisible(), c.protection);
    if (c.protection) {
      EXPECT_EQ(textOf(rig.item("protectOnly")), "Shield+ only, without the VPN");
      EXPECT_TRUE(textOf(rig.item("protectOnlyCaption")).contains("so Sarn VPN sees your real IP address"));
    }
    EXPECT_EQ(textOf(rig.item("notificationStatus")), "Not asked yet");
    EXPECT_EQ(textOf(rig.item("notificationAction")), "Allow…");
    EXPECT_TRUE(rig.item("segment.system")->property("chosen").toBool());
    auto* keys = rig.item("keyboard.1");
    ASSERT_NE(keys, nullptr);
    // Each keyboard row has its own `label` and `value`, so the search starts at the row and not
    // at the window.
    EXPECT_EQ(textOf(find<QQuickItem>(rig.item("keyboard.0"), "value")), "Ctrl+K");
    // Without a brand name for it the page is called "Protection". The list has seven pages either
    // way, which is why the shortcut range below is the same for both brands.
    EXPECT_EQ(textOf(find<QQuickItem>(keys, "label")),
              c.protection ? "Home · Shield+ · Apps · Map · Timeline · eSIM · Account"
                           : "Home · Protection · Apps · Map · Timeline · eSIM · Account");
    EXPECT_EQ(textOf(find<QQuickItem>(keys, "value")), "Ctrl+1 – Ctrl+7");

    saveScreenshot(rig.window, kGroup, std::string("general-") + c.name + "-light");
    rig.scrollGeneral(1);
    saveScreenshot(rig.window, kGroup, std::string("general-") + c.name + "-light-end");
    rig.shell->writeSetting("theme", "dark");
    ASSERT_TRUE(waitFor([&] { return rig.item("segment.dark")->property("chosen").toBool(); }))
        << "a choice made by another process shows";
    // The chosen segment and the appearance are waited for one after the other: the first shows
    // the stored choice, the second that the dark colors apply, and the screenshot needs both.
    ASSERT_TRUE(waitFor([&] { return rig.shell->context().appearance().dark(); }));
    saveScreenshot(rig.window, kGroup, std::string("general-") + c.name + "-dark-end");
    rig.scrollGeneral(0);
    saveScreenshot(rig.window, kGroup, std::string("general-") + c.name + "-dark");
  }
}

// The keyboard row's list of pages wraps between items: each item whole on one line with its
// separator after it, no text over another or past the form.
TEST(SettingsWindow, TheShortcutsListWrapsBetweenItems) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // The long name is what pushes the list past one line; the count of lines further down proves
    // that it did.
    SettingsRig rig(ShellFixture::Keys{{"BrandProtectionName", "Shield+ Family Protection"}});
    if (dark) {
      rig.shell->writeSetting("theme", "dark");
      ASSERT_TRUE(waitFor([&] { return rig.shell->context().appearance().dark(); }));
    }
    rig.scrollGeneral(1);
    auto* keys = rig.item("keyboard.1");
    ASSERT_NE(keys, nullptr);
    const QStringList items = {"Home", "Shield+ Family Protection", "Apps", "Map", "Timeline", "eSIM", "Account"};
    std::set<int> lines;
    // Waits for the last of the seven pieces, index 6, before the loop looks at any of them.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(keys, "item.6") != nullptr; }));
    for (int i = 0; i < items.size(); ++i) {
      auto* piece = find<QQuickItem>(keys, ("item." + std::to_string(i)).c_str());
      ASSERT_NE(piece, nullptr) << i;
      // The separator is part of the item before it: the first piece reads "Home ·" and the last
      // just "Account". With each piece kept on one line, no line can start with a dot.
      EXPECT_EQ(textOf(piece), i + 1 < items.size() ? items[i] + " \u00b7" : items[i]) << "whole, dot after it";
      EXPECT_EQ(piece->property("lineCount").toInt(), 1) << textOf(piece).toStdString();
      EXPECT_FALSE(piece->property("truncated").toBool()) << textOf(piece).toStdString();
      // The set keeps each distinct top once, cut to whole pixels, so its size is the number of
      // lines. Five pieces at 500 and two at 520 give 2.
      lines.insert(int(piece->mapToScene(QPointF(0, 0)).y()));
    }
    EXPECT_GE(lines.size(), 2u) << "the list wraps at this width";
    // Compared with an empty list rather than tested for emptiness, so a failure prints the faults
    // found.
    EXPECT_EQ(testing::layoutFaults(keys, rig.item("generalSettings")), std::vector<std::string>{});
    saveScreenshot(rig.window, kGroup, std::string("general-long-name-") + (dark ? "dark" : "light") + "-end");
  }
}

TEST(SettingsWindow, ChoicesAreStoredAtOnceAndDarkTurnsEveryWindow) {
  SettingsRig rig(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}});
  // A second store on the same directory and group. It shows what another reader would find there,
  // independent of what the window believes.
  auto store = kit::SharedDefaults::create(rig.shell->sharedDirectory(), "group.com.sarnvpn");
  ASSERT_TRUE(click(rig.item("route.apps")));
  ASSERT_TRUE(waitFor([&] { return store->stringForKey(kit::SharedKeys::routeMode.name) == "apps"; }));
  EXPECT_TRUE(rig.item("route.apps")->property("selected").toBool());
  // Choosing one route must also clear the other, so both rows are checked.
  EXPECT_FALSE(rig.item("route.all")->property("selected").toBool());
  ASSERT_TRUE(click(rig.item("connectOnLaunch")));
  ASSERT_TRUE(waitFor([&] { return store->boolForKey("macConnectOnLaunch"); }));
  EXPECT_TRUE(rig.item("connectOnLaunch")->property("on").toBool());
  rig.reveal("protectOnly");
  ASSERT_TRUE(click(rig.item("protectOnly")));
  // Checked without a wait: the firewall must have been asked by the time the click returns, and
  // just once.
  EXPECT_EQ(rig.firewall->protectOnlyWrites, 1);
  ASSERT_TRUE(waitFor([&] { return rig.item("protectOnly")->property("on").toBool(); }));

  // Opens the other two windows too, so the theme change is checked in windows that had no part in
  // making it.
  rig.shell->scenes().openMain();
  rig.shell->scenes().showPanel();
  QQuickWindow* main = rig.shell->scenes().mainWindow();
  QQuickWindow* panel = rig.shell->scenes().panelWindow();
  ASSERT_TRUE(waitFor([&] { return main->isExposed() && panel->isExposed(); }));
  // This rig gets no BrandStyle key, so the expected colors are those of the classic palette.
  const Palette palette(BrandStyle::classic);
  // One point per window, in window coordinates, where bare background shows. The color must match
  // exactly, so a layout that puts text or a control there needs a new point.
  const std::pair<QQuickWindow*, QPoint> probes[] = {{main, QPoint(1000, 700)}, {rig.window, QPoint(6, 560)}, {panel, QPoint(160, 6)}};
  // The light color comes first to prove that each point really shows the background; without it a
  // dark control under the point could pass the check below.
  for (const auto& [w, p] : probes) EXPECT_EQ(rgb(w->grabWindow().pixelColor(p)), palette.appBackground().light.rounded255());

  rig.window->requestActivate();
  rig.reveal("appearance");
  ASSERT_TRUE(click(rig.item("segment.dark")));
  ASSERT_TRUE(waitFor([&] { return store->stringForKey("theme") == "dark"; }));
  for (const auto& [w, p] : probes) {
    // Named copies, because C++17 doesn't let a lambda capture structured bindings.
    QQuickWindow* window = w;
    const QPoint at = p;
    ASSERT_TRUE(waitFor([&] { return rgb(window->grabWindow().pixelColor(at)) == palette.appBackground().dark.rounded255(); }))
        << window->objectName().toStdString() << " did not turn dark";
  }
  saveScreenshot(rig.window, kGroup, "appearance-dark");
  saveScreenshot(main, kGroup, "appearance-dark-main");
  ASSERT_TRUE(click(rig.item("segment.system")));
  ASSERT_TRUE(waitFor([&] { return store->stringForKey("theme") == "system"; }));
  // Expects a desktop that reports no dark preference: "system" must then bring the light colors
  // back.
  ASSERT_TRUE(waitFor([&] { return !rig.shell->context().appearance().dark(); }));
}

// Takes one entry file through being absent, created, kept because its folder is read-only, and
// removed. After each step the switch must match the file on disk and not the last click.
TEST(SettingsWindow, OpenAtLoginShowsTheRealStateAndTheErrorUntilAChangeSucceeds) {
  SettingsRig rig;
  const fs::path entry = rig.autostart / "com.sarnvpn.app.desktop";
  auto* toggle = rig.item("openAtLogin");
  EXPECT_FALSE(toggle->property("on").toBool());
  ASSERT_TRUE(click(toggle));
  ASSERT_TRUE(waitFor([&] { return toggle->property("on").toBool(); }));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_NE(readFile(entry).find("Exec=/usr/bin/sarnvpn\n"), std::string::npos);

  // Takes the write permission from the folder. Deleting a file needs that permission on its
  // directory, not on the file, so the entry stays and the removal fails.
  ASSERT_EQ(::chmod(rig.autostart.c_str(), 0555), 0);
  {
    // A process allowed to override file modes, as root is, would delete the entry all the same,
    // so that right is given up for this scope.
    platform::testing::WithoutFileModeOverride modes;  // the clicks run on this thread
    ASSERT_TRUE(click(toggle));
    ASSERT_TRUE(waitFor([&] { return rig.item("loginError")->isVisible(); }));
  }
  EXPECT_EQ(textOf(rig.item("loginError")), QString::fromStdString("Could not remove " + entry.string() + ": Permission denied"))
      << "which file could not be changed";
  const auto faults = [&] { return testing::layoutFaults(rig.item("generalSettings"), rig.item("generalSettings")); };
  // The result of this wait is ignored on purpose: a fault still there after two seconds is
  // reported by the next comparison, which prints it.
  waitFor([&] { return faults().empty(); }, std::chrono::seconds(2));  // laid out at the next frame
  EXPECT_EQ(faults(), std::vector<std::string>{}) << "the longer sentence wraps inside the form";
  EXPECT_EQ(rig.item("loginError")->property("color").value<QColor>(),
            Theme::toQColor(Palette(BrandStyle::classic).error().light));
  EXPECT_TRUE(toggle->property("on").toBool()) << "the entry is still there, so the item is still on";
  EXPECT_TRUE(fs::exists(entry));
  saveScreenshot(rig.window, kGroup, "login-item-error");

  // The folder must be writable again before the next click, or the removal would fail a second
  // time.
  ASSERT_EQ(::chmod(rig.autostart.c_str(), 0755), 0);
  ASSERT_TRUE(click(toggle));
  ASSERT_TRUE(waitFor([&] { return !toggle->property("on").toBool(); }));
  EXPECT_FALSE(rig.item("loginError")->isVisible()) << "a success clears the error";
  EXPECT_FALSE(fs::exists(entry));

  // An entry the desktop hides reads as off when the window opens; a live one as on.
  for (const auto& [text, on] : {std::pair{"[Desktop Entry]\nExec=/usr/bin/sarnvpn\nHidden=true\n", false},
                                 std::pair{"[Desktop Entry]\nExec=/usr/bin/sarnvpn\n", true}}) {
    // Each case gets a rig with a temporary folder of its own and writes the entry before the
    // window exists. `text` is copied in by name, since a structured binding can't be captured
    // directly in C++17.
    SettingsRig reopened({}, [text = text](SettingsRig& r) {
      // `autostart` is just a path until someone makes the folder. Above, the login item made it
      // on the first click; here the file comes before any click.
      fs::create_directories(r.autostart);
      std::ofstream(r.autostart / "com.sarnvpn.app.desktop") << text;
    });
    EXPECT_EQ(reopened.item("openAtLogin")->property("on").toBool(), on) << text;
  }
}

TEST(SettingsWindow, TheNotificationRowFollowsThePermission) {
  SettingsRig rig;
  using A = MacAskNotifier::Authorization;
  const struct {
    A authorization;
    const char* status;
    const char* action;  // empty: no button
  } cases[] = {
      {A::notDetermined, "Not asked yet", "Allow…"},
      {A::denied, "Not allowed", "Open System Settings"},
      {A::authorized, "Allowed", ""},
      {A::provisional, "Delivered quietly", ""},
      {A::ephemeral, "Allowed", ""},
  };
  for (const auto& c : cases) {
    // The row is read straight after this call, so it must follow the permission without a turn of
    // the event loop.
    rig.asks->setAuthorization(c.authorization);
    EXPECT_EQ(textOf(rig.item("notificationStatus")), c.status);
    auto* button = rig.item("notificationAction");
    // The button stays in the window for every status and only its visibility changes, so its text
    // is checked just where it shows.
    EXPECT_EQ(button->isVisible(), *c.action != '\0') << c.status;
    if (*c.action) {
      EXPECT_EQ(textOf(button), c.action);
    }
  }
  // One button with two actions. While nothing has been asked it sends a request; once denied it
  // opens the desktop's settings and must not ask again, so `requests` stays at 1.
  rig.asks->setAuthorization(A::notDetermined);
  rig.reveal("notificationAction");
  ASSERT_TRUE(click(rig.item("notificationAction")));
  EXPECT_EQ(rig.asks->requests, 1);
  rig.asks->setAuthorization(A::denied);
  saveScreenshot(rig.window, kGroup, "notifications-denied");
  ASSERT_TRUE(click(rig.item("notificationAction")));
  EXPECT_EQ(rig.desktopSettings->opens, 1);
  EXPECT_EQ(rig.asks->requests, 1);

  // Showing the tab again reads the status again.
  const int before = rig.asks->refreshes;
  EXPECT_GE(before, 1) << "the first showing reads it";
  rig.showTab("diagnostics");
  rig.showTab("general");
  // The whole trip away and back adds one refresh: with 1 before, 2 after.
  EXPECT_EQ(rig.asks->refreshes, before + 1);
}

TEST(SettingsWindow, DiagnosticsShowsTheLogAsPlainTextAndCopiesIt) {
  SettingsRig rig(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}});
  const fs::path log = rig.shell->sharedDirectory() / "extension.log";
  rig.showTab("diagnostics");
  auto* text = rig.item("logText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(textOf(text), "No log yet.");
  // Log lines may hold markup. As plain text, the `<b>` and `&amp;` written further down must come
  // back character for character.
  EXPECT_EQ(text->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_TRUE(text->property("selectByMouse").toBool());
  ASSERT_TRUE(click(rig.item("copy")));
  // The placeholder is only shown: the clipboard gets the empty log, not "No log yet."
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "") << "an empty log is copied too";
  auto* bar = rig.item("logScrollBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible()) << "no thumb over an empty log";
  saveScreenshot(rig.window, kGroup, "diagnostics-empty");

  // The third line holds markup and is long enough to wrap. Wrapping adds no characters, so the
  // item's text must still equal the file.
  const std::string lines =
      "[2026-12-14T19:36:51Z] [SS] ok: carrier 2 (cdn-front)\n"
      "[2026-12-14T19:36:52Z] [HealthCheck] socks port 1085 answers\n"
      "[2026-12-14T19:36:53Z] [Config] <b>not bold</b> &amp; a very long line that goes on and on past the width "
      "of the window so that it has to wrap onto the next line of the view\n";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(log) << lines;
  EXPECT_EQ(textOf(text), "No log yet.") << "nothing is re-read by itself";
  ASSERT_TRUE(click(rig.item("refresh")));
  ASSERT_TRUE(waitFor([&] { return textOf(text).toStdString() == lines; }));
  EXPECT_FALSE(bar->isVisible()) << "a log that fits has no thumb either";
  ASSERT_TRUE(click(rig.item("copy")));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), lines);
  saveScreenshot(rig.window, kGroup, "diagnostics-log-light");
  rig.shell->writeSetting("theme", "dark");
  ASSERT_TRUE(waitFor([&] { return rig.shell->context().appearance().dark(); }));
  saveScreenshot(rig.window, kGroup, "diagnostics-log-dark");

  // Shown again, the tab reads the file again.
  std::ofstream(log, std::ios::app) << "[2026-12-14T19:37:00Z] [Tunnel] stopped\n";
  // Goes by way of the protection tab, which this rig has because of its BrandProtectionName, so
  // the rules page is checked on the way.
  rig.showTab("protection");
  // The rules page has replaced the placeholder.
  EXPECT_EQ(rig.item("placeholder.guardianRules"), nullptr);
  ASSERT_NE(rig.item("guardianRules"), nullptr);
  EXPECT_NE(rig.item("protectionSwitch"), nullptr);
  saveScreenshot(rig.window, kGroup, "protection-rules");
  rig.showTab("diagnostics");
  ASSERT_TRUE(waitFor([&] { return textOf(text).endsWith("[Tunnel] stopped\n"); }));

  // A log longer than the view: the bar shows, its thumb shorter than the track.
  {
    // The inner scope closes the stream, so all 200 lines are in the file before the refresh reads
    // it.
    std::ofstream more(log, std::ios::app);
    for (int i = 0; i < 200; ++i) more << "[2026-12-14T19:38:00Z] [Tunnel] line " << i << "\n";
  }
  ASSERT_TRUE(click(rig.item("refresh")));
  ASSERT_TRUE(waitFor([&] { return bar->isVisible(); })) << "a long log shows its scroll bar";
  // In a Qt Quick scroll bar `size` is the visible share of the content, from 0 to 1. Below 0.5
  // the log is more than twice as tall as the view.
  EXPECT_LT(bar->property("size").toReal(), 0.5);
  saveScreenshot(rig.window, kGroup, "diagnostics-long-log");
}

// Works in two stages for each tab: wait until drawing has settled, then watch for one second and
// expect no further frame.
TEST(SettingsWindow, NothingIsDrawnWhileNothingChanges) {
  SettingsRig rig;
  // Gives the diagnostics tab a log to lay out instead of its placeholder.
  std::ofstream(rig.shell->sharedDirectory() / "extension.log") << "[2026-12-14T19:36:51Z] [SS] ok\n";
  for (const char* tab : {"general", "diagnostics"}) {
    SCOPED_TRACE(tab);
    rig.showTab(tab);
    testing::FrameCounter frames(rig.window);
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    int seen = frames.frames();
    // Each new frame restarts the timer, so this ends after 300 ms without one. If the last frames
    // come at 0, 100 and 250 ms, it ends at about 550 ms.
    ASSERT_TRUE(waitFor([&] {
      if (frames.frames() != seen) {
        seen = frames.frames();
        sinceFrame.restart();
      }
      return sinceFrame.elapsed() >= 300;
    })) << "the window never stopped rendering";
    const int settled = frames.frames();
    // qWait keeps the event loop running, so a timer or animation still at work would draw. A
    // plain sleep would hold it back and the check would prove nothing.
    QTest::qWait(1000);
    EXPECT_EQ(frames.frames(), settled) << "the idle settings window keeps rendering";
  }
}

// The desktop's notification settings for real: recording programs first in PATH.
TEST(DesktopSettings, StartsTheSettingsProgramOfTheDesktop) {
  // There is no ShellFixture here, so the application object that the waits rely on is made by
  // hand.
  testing::ensureApplication();
  platform::testing::TempDir bin{"sarn-desktop-settings"};
  for (const char* program : {"gnome-control-center", "systemsettings"}) {
    const fs::path path = bin.path() / program;
    // Appends the script's own path and its arguments to `ran`. `echo` is built into the shell, so
    // the script works although PATH will hold no system folders.
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> '" << (bin.path() / "ran").string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // setenv may invalidate what getenv returned, so the text is copied below. At the end the
  // pointer only tells whether the variable was set.
  const char* oldDesktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string savedDesktop = oldDesktop ? oldDesktop : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  struct Case {
    const char* desktop;
    std::string line;
  };
  // Both programs are there in each case, so the desktop's name alone decides. That name can be a
  // list with colons: "ubuntu:GNOME" must count as GNOME.
  const Case cases[] = {
      {"ubuntu:GNOME", (bin.path() / "gnome-control-center").string() + " notifications\n"},
      {"KDE", (bin.path() / "systemsettings").string() + " kcm_notifications\n"},
  };
  for (const auto& c : cases) {
    // The scripts append, so a line left from the case before would spoil the comparison.
    fs::remove(bin.path() / "ran");
    ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    EXPECT_TRUE(ProcessDesktopSettingsOpener().openNotificationSettings()) << c.desktop;
    // The script runs as a separate process and writes in its own time, so the file is polled.
    EXPECT_TRUE(waitFor([&] { return readFile(bin.path() / "ran") == c.line; })) << readFile(bin.path() / "ran");
  }
  // PATH holds nothing but this folder, so once both scripts are gone no settings program can be
  // found.
  fs::remove(bin.path() / "gnome-control-center");
  fs::remove(bin.path() / "systemsettings");
  ::setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon", 1);
  EXPECT_FALSE(ProcessDesktopSettingsOpener().openNotificationSettings()) << "no settings program to start";
  ::setenv("PATH", oldPath.c_str(), 1);
  // A variable that was unset must become unset again; an empty value is not the same thing to a
  // program that reads it.
  if (oldDesktop) ::setenv("XDG_CURRENT_DESKTOP", savedDesktop.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace sarn::app
