// The Apps page in an offscreen window over the live firewall controller, from a fixture shared
// directory written through FirewallStore: the service cards, the health warning, the strip, the
// list and the detail at each table layout, with screenshots in light and dark.
#include "firewall/apps_page_state.hpp"

#include <SarnVPNKit/shared_keys.hpp>
#include "ui_harness.hpp"

#include <sarnvpn/firewall/live_mac_firewall.hpp>
#include <sarnvpn/testing/memory_app_directory.hpp>

#include <FirewallModel/names.hpp>

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>
#include <QTest>

namespace sarn::app {
namespace {

using firewall::FWAppRule;
using firewall::FWFlow;
using firewall::FWFlows;
using firewall::FWProtectState;
using firewall::FWRules;
using firewall::FWVerdict;
using testing::ShellFixture;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;
using Service = MacFirewall::Service;
using Loaded = ExtensionControl::Loaded;
namespace files = firewall::files;

// The store saves in these tests and the controller's services use this same group, so the
// controller reads what the tests wrote.
constexpr const char* kGroup = "group.com.sarnvpn";

// The fixture finds the page by the object name "page" and reads its state from there. The width
// of 1000 is the one the layout test expects to be "wide".
constexpr const char* kPageWindow = R"qml(
import QtQuick
import SarnVPN.Style
import SarnVPN.Firewall

Window {
    width: 1000
    height: 720
    color: Theme.appBackground
    AppsPage { objectName: "page"; anchors.fill: parent }
}
)qml";

// Configuration loads answered by the test.
class FixedExtensions final : public ExtensionControl {
 public:
  // Answers at once with whatever the matching field holds at that moment. A test therefore
  // assigns filter or proxy first and then makes the controller load again, for example through
  // checkAgain.
  void load(Service s, Completion done) override { done(s == Service::filter ? filter : proxy); }
  // Saving and starting answer with an empty optional and leave both fields alone, so a later load
  // still returns the configuration the test set, not one changed by the save.
  void saveEnabled(Service, Done done) override { done(std::nullopt); }
  void start(Service, Done done) override { done(std::nullopt); }
  // By default both services are enabled and the proxy is connected, the state in which the page
  // shows neither service card.
  Loaded filter{.configuration = Configuration{.enabled = true}};
  Loaded proxy{.configuration = Configuration{.enabled = true, .connected = true}};
};

// Builds the app shell, the live controller and the page window in one go. Member order matters:
// the icon path needs the directory above it, and the window, declared after the shell, is
// destroyed before it. The state and fw pointers are borrowed and own nothing. A failed step
// leaves window or state null, so the tests assert on the three pointers before using them.
struct Fixture {
  double now = platform::Date::now().unixSeconds();
  platform::testing::TempDir icons{"sarn-appicons"};
  std::string firefoxIcon = (icons.path() / "firefox.png").string();
  std::shared_ptr<FixedExtensions> extensions = std::make_shared<FixedExtensions>();
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
  AppsPageState* state = nullptr;
  LiveMacFirewall* fw = nullptr;
  std::shared_ptr<firewall::FirewallStore> store;

  // `write` puts the filter's files into the shared directory before the controller starts.
  explicit Fixture(const std::function<void(firewall::FirewallStore&)>& write, bool dark = false,
                   std::function<void(FixedExtensions&)> configure = {}) {
    // Runs before the shell exists, so the controller's very first load already sees the changed
    // answers.
    if (configure) configure(*extensions);
    // The app directory hands out an icon path, not a picture, so a real file has to be on disk
    // before the page asks for it.
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(QColor(255, 120, 0));
    picture.save(QString::fromStdString(firefoxIcon));
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{{"BrandProtectionName", "Shield"}}, [&](AppContext::Parts& parts) {
      // The store is made from the shell's own brand and filled here, before the factory below is
      // even assigned. The controller then finds the files at its first read.
      store = std::make_shared<firewall::FirewallStore>(parts.brand);
      write(*store);
      parts.makeFirewall = [&, store = store, brand = parts.brand](MainQueue& queue, MacAskNotifier& notifier) {
        auto apps = std::make_shared<testing::MemoryAppDirectory>();
        // Firefox is the one app with a known name and icon. The path-based apps in the tests are
        // left out on purpose of the lookup, so they exercise the fallback name and the painted
        // tile.
        apps->applications["org.mozilla.firefox"] = {.name = "Firefox", .icon = firefoxIcon};
        auto made = std::make_unique<LiveMacFirewall>(LiveMacFirewall::Services{
            .queue = &queue, .store = store, .group = kGroup, .defaults = [brand] { return brand->defaults(); },
            .notifier = &notifier, .apps = apps, .extensions = extensions, .displayName = "SarnVPN"});
        // Keeps a plain pointer before ownership passes to the caller. It is valid only as long as
        // that owner keeps the controller.
        fw = made.get();
        return made;
      };
    });
    if (dark) shell->writeSetting("theme", "dark");
    // Waits for the theme before the window is created, so the screenshots are drawn in the right
    // colours. A constructor cannot use the ASSERT macros, so a timeout is recorded and
    // construction goes on.
    EXPECT_TRUE(waitFor([&] { return shell->context().appearance().dark() == dark; }));
    window = shell->showQml(kPageWindow);
    if (!window) return;
    auto* page = find<QQuickItem>(window.get(), "page");
    state = page ? page->property("pageState").value<AppsPageState*>() : nullptr;
  }
  // An item that does not exist counts as not visible. A negative check thus also holds for a part
  // the page never created, or for a mistyped name.
  bool visible(const char* name) {
    auto* item = find<QQuickItem>(window.get(), name);
    return item && item->isVisible();
  }
  // The named object must exist, because the result of the lookup is used directly. Check with
  // visible() or wait for the part first.
  QString text(const char* name) { return find<QObject>(window.get(), name)->property("text").toString(); }
  // Clicks the middle of the item. The point is mapped to the scene because the mouse event takes
  // window coordinates, so the item has to lie inside the window.
  void click(QQuickItem* item) {
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  }
  void shot(const std::string& name, bool dark) { saveScreenshot(window.get(), "apps", name + (dark ? "-dark" : "-light")); }
};

// Port 53 makes the flow UDP and any other port leaves it TCP; the process id and the address are
// the same for all flows.
FWFlow flow(double at, std::string app, std::string host, FWVerdict v = FWVerdict::allow, std::string reason = "learn",
            std::int64_t port = 443) {
  return {.at = at, .app = std::move(app), .pid = 7, .host = std::move(host), .address = "203.0.113.9", .port = port,
          .udp = port == 53, .verdict = v, .reason = std::move(reason)};
}

// Fills the store with three apps: curl with one flow, Firefox with four, and a tool with one. The
// times rise toward now, so the tool, 20 seconds old, is the newest. The expected counts, badges
// and strip texts in the layout test depend on these values.
std::function<void(firewall::FirewallStore&)> busyFiles(double now) {
  return [now](firewall::FirewallStore& store) {
    FWFlows log{.flows = {}, .since = now - 3600};
    log.append(flow(now - 400, "path:/usr/bin/curl", "example.com"));
    log.append(flow(now - 300, "org.mozilla.firefox", "ads.tracker.example", FWVerdict::block, "protect:Ads"));
    log.append(flow(now - 200, "org.mozilla.firefox", "ads.tracker.example", FWVerdict::block, "protect:Ads"));
    log.append(flow(now - 100, "org.mozilla.firefox", "news.example", FWVerdict::learned, "learn"));
    log.append(flow(now - 50, "org.mozilla.firefox", "resolver.example", FWVerdict::allow, "rule:app", 53));
    // Markup characters in the path and a host of 308 characters: the page has to show the first
    // literally and fit the second into its columns.
    log.append(flow(now - 20, "path:/opt/<b>Tool</b>/run", std::string(300, 'h') + ".example", FWVerdict::allow, "ask"));
    store.save(log, files::flows, kGroup);
    FWRules rules;
    // The VPN route is what gives Firefox its route mark and its index 1 in the route picker.
    // Having a rule at all is what makes "Forget rules" available.
    rules.apps["org.mozilla.firefox"] = FWAppRule{.policy = FWAppRule::Policy::ask, .route = FWAppRule::Route::vpn,
                                                  .denyHosts = {"ads.tracker.example"}, .name = "Firefox"};
    rules.apps["path:/usr/bin/curl"] = FWAppRule{.policy = FWAppRule::Policy::allow, .route = FWAppRule::Route::direct};
    store.save(rules, files::rules, kGroup);
    // The protect-only switch is set in the shared defaults as well as in the protect file below,
    // so the two agree.
    store.defaults(kGroup)->setBool(true, kit::SharedKeys::protectOnly.name);
    store.save(FWProtectState{.protectOnly = true, .tunnelUp = false, .lists = {{"ads", "Ads", 250}}, .pending = 3,
                              .lastScoreAt = now - 90, .updatedAt = now},
               files::protect, kGroup);
  };
}

// Walks one controller through its states in order: filter off, awaiting approval, active but
// silent, proxy error, unreadable rules. Later steps build on earlier ones, so they cannot be
// reordered. The whole walk runs once per theme with a fresh fixture.
TEST(AppsPageUi, ServiceCardsAndTheHealthWarningFollowTheControllersState) {
  for (const bool dark : {false, true}) {
    Fixture f([](firewall::FirewallStore&) {}, dark, [](FixedExtensions& e) { e.filter = Loaded{.configuration = ExtensionControl::Configuration{.enabled = false}}; });
    ASSERT_TRUE(f.window && f.state && f.fw);
    // Waiting for the card first matters: the negative checks below would also pass on a page that
    // has not yet received any state.
    ASSERT_TRUE(waitFor([&] { return f.visible("filterCard"); }));
    EXPECT_FALSE(f.visible("proxyCard"));
    EXPECT_TRUE(f.visible("filterCard.turnOn"));
    EXPECT_FALSE(f.visible("filterCard.askForApproval"));
    EXPECT_TRUE(f.visible("emptyOverlay"));
    EXPECT_TRUE(f.visible("detailPlaceholder"));
    f.shot("filter-off", dark);

    // Awaiting approval: "Ask for Approval" and "Check again" instead of "Turn on".
    f.extensions->filter = Loaded{.configuration = ExtensionControl::Configuration{.enabled = false}};
    f.fw->activate(Service::filter);  // no activator: finishes on the queue, then saves
    // The approval state may last less than one poll. The wait therefore also accepts a card that
    // is already gone, and the real requirement is the assertion after the screenshot.
    EXPECT_TRUE(waitFor([&] { return f.visible("filterCard.askForApproval") || !f.visible("filterCard"); }));
    f.shot("filter-awaiting", dark);
    ASSERT_TRUE(waitFor([&] { return !f.visible("filterCard"); }));  // the save made it active

    // Active but silent: the health warning names the shared directory; then the proxy card.
    ASSERT_TRUE(waitFor([&] { return f.visible("healthWarning"); }));
    // The shared directory differs from run to run, so the expected ending is built from the
    // fixture's path and the earlier part of the text is not checked.
    EXPECT_TRUE(f.text("healthText").endsWith("This app writes to " + QString::fromStdString(f.shell->sharedDirectory().string()) + "."));
    EXPECT_FALSE(f.visible("proxyCard"));  // the proxy loaded as connected
    // An answer with an error and no configuration. The controller asks again on checkAgain, and
    // the card has to repeat the error text unchanged.
    f.extensions->proxy = Loaded{.error = "Unit sarn-proxyd.service is masked."};
    f.fw->checkAgain(Service::proxy);
    ASSERT_TRUE(waitFor([&] { return f.visible("proxyCard"); }));
    EXPECT_EQ(f.text("proxyCard.status"), "Unit sarn-proxyd.service is masked.");
    f.shot("health-and-proxy-error", dark);
    // A rules file the filter could not read: that text first.
    f.store->save(FWProtectState{.updatedAt = platform::Date::now().unixSeconds(), .rulesError = "line 3: <i>bad</i>"},
              files::protect, kGroup);
    f.fw->reloadProtectState();
    ASSERT_TRUE(waitFor([&] { return f.text("healthText").startsWith("The rules file could not be read"); }));
    // The error from the file is quoted inside the sentence, with its tags still visible as plain
    // characters.
    EXPECT_EQ(f.text("healthText"), "The rules file could not be read (line 3: <i>bad</i>); the extension keeps the rules it last read.");
    f.shot("health-rules-error", dark);
  }
}

// Runs the strip, the selection, the three widths, the route picker, forgetting rules and the
// filter against one set of files. Firefox, once clicked, stays the subject of the detail checks
// up to the filter step.
TEST(AppsPageUi, TheListAndTheDetailAtEachTableLayout) {
  for (const bool dark : {false, true}) {
    const double now = platform::Date::now().unixSeconds();
    Fixture f(busyFiles(now), dark);
    ASSERT_TRUE(f.window && f.state && f.fw);
    ASSERT_TRUE(waitFor([&] { return f.state->apps().size() == 3; }));
    EXPECT_FALSE(f.visible("emptyOverlay"));
    EXPECT_FALSE(f.visible("filterCard"));
    EXPECT_FALSE(f.visible("proxyCard"));
    // The strip: protecting without the VPN.
    ASSERT_TRUE(f.visible("protectStrip"));
    EXPECT_EQ(f.text("stripTitle"), "Shield without the VPN");
    // The parts come from the saved protect state: one list of 250 entries, 3 pending, and a last
    // score 90 seconds old, which reads as 1 minute.
    EXPECT_EQ(f.text("stripStatus"), QString::fromUtf8("1 list, 250 entries: Ads \xC2\xB7 3 waiting for the next check \xC2\xB7 last check 1 min. ago"));
    EXPECT_EQ(find<QObject>(f.window.get(), "stripSymbol")->property("name").toString(), "shield.lefthalf.filled");
    // The saved file says tunnelUp is false and is not rewritten here. The title has to follow the
    // tunnel's own state.
    f.shell->tunnel().setState(VpnState::connected());
    ASSERT_TRUE(waitFor([&] { return f.text("stripTitle") == "Shield through the VPN"; }));
    EXPECT_EQ(f.text("stripStatus"), "The tunnel scores destinations at the exit; the firewall applies its verdicts to every app.");
    EXPECT_EQ(find<QObject>(f.window.get(), "stripSymbol")->property("name").toString(), "shield");
    f.shot("strip-connected", dark);
    f.shell->tunnel().setState(VpnState::disconnected());
    // The newest app is selected first; its row shows the block badge.
    EXPECT_EQ(f.state->selected(), "path:/opt/<b>Tool</b>/run");
    EXPECT_EQ(f.text("detailName"), "run");
    auto* firefox = find<QQuickItem>(f.window.get(), "appRow.org.mozilla.firefox");
    ASSERT_NE(firefox, nullptr);
    // The badge comes from the two blocked flows and the route mark from the VPN route in the
    // rule.
    EXPECT_TRUE(find<QQuickItem>(firefox, "badge")->isVisible());
    EXPECT_TRUE(find<QQuickItem>(firefox, "routeMark")->isVisible());
    f.click(firefox);
    ASSERT_TRUE(waitFor([&] { return f.state->selected() == "org.mozilla.firefox"; }));
    EXPECT_EQ(f.text("detailName"), "Firefox");
    // Its icon file through the "appicon" provider; an app without one keeps the painted tile.
    auto* detailIcon = find<QQuickItem>(f.window.get(), "detailIcon");
    ASSERT_NE(detailIcon, nullptr);
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(detailIcon, "appIconImage")->isVisible(); }));
    EXPECT_FALSE(find<QQuickItem>(detailIcon, "appIconTile")->isVisible());
    // Four flows but three destinations, because the two blocked flows to ads.tracker.example
    // share one row.
    EXPECT_EQ(f.state->destinations().size(), 3);
    EXPECT_EQ(f.state->layout(), "wide");
    f.shot("list-and-detail-wide", dark);

    // The window starts at 1000, so shrinking to 800 and then 700 crosses one layout border each
    // time. The layout changes some time after the resize, hence the wait.
    for (const auto& [width, layout] : std::vector<std::pair<int, const char*>>{{800, "medium"}, {700, "narrow"}}) {
      f.window->setWidth(width);
      ASSERT_TRUE(waitFor([&, layout = layout] { return f.state->layout() == layout; })) << layout;
      f.shot(std::string("detail-") + layout, dark);
    }
    // The route picker is disabled while the proxy does not run.
    f.extensions->proxy = Loaded{.configuration = ExtensionControl::Configuration{.enabled = true, .connected = false}};
    f.fw->checkAgain(Service::proxy);
    ASSERT_TRUE(waitFor([&] { return !f.state->detail().value("routeEnabled").toBool(); }));
    auto* routeBox = find<QQuickItem>(f.window.get(), "routePicker.box");
    ASSERT_NE(routeBox, nullptr);
    EXPECT_FALSE(routeBox->isEnabled());
    EXPECT_EQ(f.state->detail().value("routeIndex").toInt(), 1);  // still shows "Through VPN"
    f.shot("route-disabled", dark);

    // "Forget rules for " removes the route mark.
    auto* forget = find<QQuickItem>(f.window.get(), "forgetRules");
    ASSERT_NE(forget, nullptr);
    EXPECT_EQ(f.text("forgetRules"), "Forget rules for Firefox");
    f.click(forget);
    // Checks the controller's rules before the page, so a failure tells whether the click or the
    // redraw went wrong.
    ASSERT_TRUE(waitFor([&] { return !f.fw->rules().apps.contains("org.mozilla.firefox"); }));
    ASSERT_TRUE(waitFor([&] {
      // The row is looked up again on each poll, since the list may replace its items when the
      // apps change; the earlier firefox pointer might then be stale.
      auto* row = find<QQuickItem>(f.window.get(), "appRow.org.mozilla.firefox");
      return row && !find<QQuickItem>(row, "routeMark")->isVisible();
    }));
    EXPECT_FALSE(f.visible("forgetRules"));

    // The filter: an id-only match, and nothing but line breaks.
    f.state->setFilter("mozilla");
    // "mozilla" occurs in the id org.mozilla.firefox but not in the shown name Firefox, so the
    // single hit proves that ids are searched.
    EXPECT_EQ(f.state->apps().size(), 1);
    f.state->setFilter("\n");
    // A lone line break is not treated as an empty filter, which would list all three apps again.
    EXPECT_EQ(f.state->apps().size(), 0);
    // No matches is not the same as no apps: the overlay stays hidden while the filter alone
    // empties the list.
    EXPECT_FALSE(f.visible("emptyOverlay"));
  }
}

// One reload publishes several values, and the page has to gather them into a single refresh
// rather than redraw for each of them.
TEST(AppsPageUi, AFlowsReloadRedrawsOncePerReload) {
  const double now = platform::Date::now().unixSeconds();
  Fixture f(busyFiles(now));
  ASSERT_TRUE(f.window && f.state && f.fw);
  ASSERT_TRUE(waitFor([&] { return f.state->apps().size() == 3; }));
  // Lets refreshes left over from startup finish, so they are not counted against the reload.
  QTest::qWait(50);
  const int before = f.state->refreshes();
  f.fw->reloadFlows();  // publishes flows, since, apps and today's count
  ASSERT_TRUE(waitFor([&] { return f.state->refreshes() > before; }));
  // The wait above ends at the first refresh. This pause gives a surplus second one time to
  // arrive, and the exact count would then fail.
  QTest::qWait(50);
  EXPECT_EQ(f.state->refreshes(), before + 1);
}

}  // namespace
}  // namespace sarn::app

namespace sarn::app {
namespace {

using firewall::FWAsk;
using firewall::FWAsks;

// Unlike flow(), the protocol is passed explicitly here and does not follow from the port, so a
// question on port 53 needs udp set to true.
FWAsk uiAsk(std::string id, double at, std::string app, std::string host, std::int64_t port = 443, bool udp = false) {
  return {.id = std::move(id), .at = at, .app = std::move(app), .pid = 11, .host = std::move(host),
          .address = "198.51.100.4", .port = port, .udp = udp};
}

// Checks both directions: clicks on the toolbar reach the saved rules, and a rules change made in
// the controller reaches the toolbar. It then opens and closes the assistant's sheet.
TEST(AppsPageUi, TheToolbarSetsTheModeAndProtectModeAndSavesThem) {
  for (const bool dark : {false, true}) {
    Fixture f([](firewall::FirewallStore&) {}, dark);
    ASSERT_TRUE(f.window && f.state && f.fw);
    ASSERT_TRUE(waitFor([&] { return f.visible("appsToolbar"); }));
    EXPECT_EQ(f.text("assistantButton"), "Ask SarnVPN");
    EXPECT_EQ(f.text("protectModeButton"), "Protect Mode");
    auto* picker = find<QQuickItem>(f.window.get(), "modePicker");
    ASSERT_NE(picker, nullptr);
    // No rules file was written, so these are the defaults: the learn mode, with Protect Mode
    // pressed.
    EXPECT_EQ(picker->property("value").toString(), "learn");
    EXPECT_TRUE(find<QObject>(f.window.get(), "protectModeButton")->property("down").toBool());
    f.shot("toolbar-learn", dark);

    f.click(find<QQuickItem>(picker, "segment.enforce"));
    ASSERT_TRUE(waitFor([&] { return picker->property("value").toString() == "enforce"; }));
    // Read back from the store with no further wait, so the rules must already be saved by the
    // time the picker shows the new mode.
    EXPECT_EQ(f.store->load<FWRules>(files::rules, kGroup).value->mode, FWRules::Mode::enforce);
    f.click(find<QQuickItem>(f.window.get(), "protectModeButton"));
    ASSERT_TRUE(waitFor([&] { return !find<QObject>(f.window.get(), "protectModeButton")->property("down").toBool(); }));
    EXPECT_FALSE(f.store->load<FWRules>(files::rules, kGroup).value->useProtectMode);
    f.shot("toolbar-enforce", dark);

    // A rules change made elsewhere shows at once.
    f.fw->changeRules([](FWRules& r) { r.mode = FWRules::Mode::learn; });
    ASSERT_TRUE(waitFor([&] { return picker->property("value").toString() == "learn"; }));

    // The assistant's sheet: the registry's "ask" slot, the Ask sheet; closing it ends showAsk.
    f.click(find<QQuickItem>(f.window.get(), "assistantButton"));
    ASSERT_TRUE(waitFor([&] { return f.state->showAsk(); }));
    QQuickWindow* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] {
      // The sheet is a top-level window of its own, so searching inside the page's window would
      // not find it. It may also appear a little after showAsk turns true, hence the second wait.
      for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->objectName() == "askSheetWindow" && w->isVisible()) sheet = qobject_cast<QQuickWindow*>(w);
      return sheet != nullptr;
    }));
    // Window modality works through the transient parent, so the two are checked together: the
    // sheet has to block the page it belongs to.
    EXPECT_EQ(sheet->modality(), Qt::WindowModal);
    EXPECT_EQ(sheet->transientParent(), f.window.get());
    // No model configured here: the standard answer under its note.
    EXPECT_NE(find<QObject>(sheet, "macAskFallback"), nullptr);
    EXPECT_NE(find<QObject>(sheet, "guardianAskSheet"), nullptr);
    EXPECT_GE(sheet->minimumWidth(), 560);
    EXPECT_GE(sheet->minimumHeight(), 560);
    testing::saveScreenshot(sheet, "ask", std::string("apps-page-sheet-") + (dark ? "dark" : "light"));
    sheet->close();
    // The window was closed from its own side, so this shows that the page's state follows the
    // window and not just the reverse.
    ASSERT_TRUE(waitFor([&] { return !f.state->showAsk(); }));
  }
}

// Feeds the bar with one question, a UDP question, several questions from two apps, a host with
// markup and finally none. Each set replaces the one before.
TEST(AppsPageUi, TheQuestionBarShowsTheOldestAppsQuestionsAndAnswersThem) {
  for (const bool dark : {false, true}) {
    const double now = platform::Date::now().unixSeconds();
    Fixture f([now](firewall::FirewallStore& store) {
      // Written before the controller starts, so the bar has to appear from the first read,
      // without a reload.
      store.save(FWAsks{.pending = {uiAsk("t1", now - 2, "org.mozilla.firefox", "example.com")}, .answers = {}},
                 files::asks, kGroup);
    }, dark);
    ASSERT_TRUE(f.window && f.state && f.fw);
    ASSERT_TRUE(waitFor([&] { return f.visible("questionBar"); }));
    EXPECT_EQ(f.text("questionName"), "Firefox");
    EXPECT_EQ(f.text("questionHost"), "example.com");
    // A TCP question shows the bare port after the middle dot; the UDP case further down adds the
    // protocol.
    EXPECT_EQ(f.text("questionRest"), QString::fromUtf8(" \xC2\xB7 443"));
    EXPECT_EQ(f.text("questionDetail"), "No rule yet. Answers for this host or this app become rules.");
    EXPECT_FALSE(f.visible("questionWaiting"));
    f.shot("question-tcp", dark);

    // Replaces the whole file, so answers from an earlier step are cleared too. The page sees
    // nothing until reloadAsks makes the controller read it.
    const auto setAsks = [&](std::vector<FWAsk> asks) {
      f.store->save(FWAsks{.pending = std::move(asks), .answers = {}}, files::asks, kGroup);
      f.fw->reloadAsks();
    };
    // An app whose identity is unknown: the name the controller falls back to, and the tile.
    setAsks({uiAsk("u1", now - 1, "path:/opt/unknown/resolver", "dns.example", 53, true)});
    ASSERT_TRUE(waitFor([&] { return f.text("questionHost") == "dns.example"; }));
    // The app directory does not know this path, so the last path component serves as the name.
    EXPECT_EQ(f.text("questionName"), "resolver");
    EXPECT_EQ(f.text("questionRest"), QString::fromUtf8(" \xC2\xB7 53 UDP"));
    EXPECT_TRUE(find<QQuickItem>(find<QQuickItem>(f.window.get(), "questionIcon"), "appIconTile")->isVisible());
    f.shot("question-udp", dark);

    // Three questions of one app (a, b, a) and one of another: "1 more app waiting".
    setAsks({uiAsk("m1", now - 4, "org.mozilla.firefox", "a.example"), uiAsk("o1", now - 3, "path:/usr/bin/curl", "c.example"),
             uiAsk("m2", now - 2, "org.mozilla.firefox", "b.example"), uiAsk("m3", now - 1, "org.mozilla.firefox", "a.example")});
    ASSERT_TRUE(waitFor([&] { return f.text("questionRest") == " and 2 more"; }));
    EXPECT_EQ(f.text("questionHost"), "a.example");
    // Listed by time, and the repeated host stays in: the line describes questions, not distinct
    // hosts.
    EXPECT_EQ(f.text("questionDetail"), "a.example, b.example, a.example");
    EXPECT_EQ(f.text("questionWaiting"), "1 more app waiting");
    f.shot("question-three", dark);
    // Opens both menus in turn. The allow menu is closed again, while the block menu stays open
    // because its third entry is clicked after the loop.
    for (const char* menu : {"allow", "block"}) {
      f.click(find<QQuickItem>(f.window.get(), (std::string(menu) + "MenuButton").c_str()));
      ASSERT_TRUE(waitFor([&] { return find<QObject>(f.window.get(), (std::string(menu) + "Menu").c_str())->property("opened").toBool(); }));
      auto* first = find<QQuickItem>(f.window.get(), (std::string(menu) + ".0").c_str());
      ASSERT_NE(first, nullptr);
      // Entry 0 counts the questions, so the repeated host makes it 3 and not 2.
      EXPECT_EQ(first->property("text").toString(), std::string(menu) == "allow" ? "Allow these 3 once" : "Block these 3 once");
      QTest::qWait(50);
      f.shot(std::string("question-menu-") + menu, dark);
      if (std::string(menu) == "allow") {
        find<QObject>(f.window.get(), "allowMenu")->setProperty("visible", false);
        ASSERT_TRUE(waitFor([&] { return !find<QObject>(f.window.get(), "allowMenu")->property("opened").toBool(); }));
      }
    }
    // "Always block this app": the policy once, each question answered once; the next app shows.
    f.click(find<QQuickItem>(f.window.get(), "block.2"));
    ASSERT_TRUE(waitFor([&] { return f.text("questionHost") == "c.example"; }));
    EXPECT_EQ(f.fw->rules().apps.at("org.mozilla.firefox").policy, FWAppRule::Policy::block);
    const auto answers = f.store->load<FWAsks>(files::asks, kGroup).value->answers;
    // One answer for each Firefox question, the repeated host included; curl's question is still
    // open. The scope is once because the lasting effect lies in the app's policy.
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& a : answers) EXPECT_EQ(a.scope, firewall::FWAnswer::Scope::once);
    EXPECT_FALSE(f.visible("questionWaiting"));

    // A host holding markup is shown as typed.
    setAsks({uiAsk("x1", now - 1, "path:/usr/bin/curl", "<b>x</b>")});
    ASSERT_TRUE(waitFor([&] { return f.text("questionHost") == "<b>x</b>"; }));
    f.shot("question-markup", dark);
    // An empty list of questions has to hide the bar altogether, not leave it with old text.
    setAsks({});
    ASSERT_TRUE(waitFor([&] { return !f.visible("questionBar"); }));
  }
}

}  // namespace
}  // namespace sarn::app
