// The shell's rules without windows: pages, navigation, menu commands, theme and start order.
#include <sarnvpn/shell/app_delegate.hpp>
#include <sarnvpn/shell/commands.hpp>
#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/style/theme.hpp>
#include <sarnvpn/testing/fake_tunnel_control.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/shell/unavailable_tunnel_control.hpp>

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::app {
namespace {

using platform::testing::FixedSharedDirectory;
using platform::testing::MemoryBundleInfo;
using platform::testing::TempDir;
using testing::FakeTunnelControl;
using testing::ManualMainQueue;
using testing::RecordingAskNotifier;

// Builds a brand from five default keys plus the test's own. The extras go in last through
// insert_or_assign, so a key given twice takes the test's value; a plain insert would keep the
// default. With no extras there is neither a protection name nor an eSIM flag, which is the
// "neither" variant of the menu tests.
std::shared_ptr<kit::BrandRuntime> brandWith(std::map<std::string, std::string, std::less<>> extra) {
  std::map<std::string, std::string, std::less<>> keys{{"BrandID", "sarnvpn"},
                                                       {"BrandDisplayName", "SarnVPN"},
                                                       {"BrandAppGroup", "group.com.sarnvpn"},
                                                       {"BrandTunnelBundleID", "com.sarnvpn.tunnel.sysext"},
                                                       {"BrandKeychainGroup", "com.sarnvpn.keychain"}};
  for (auto& [k, v] : extra) keys.insert_or_assign(k, v);
  // The shared directory is the unusable kind, so a brand built here cannot lean on files there
  // and its answers come from the key map alone.
  return std::make_shared<kit::BrandRuntime>(std::make_shared<MemoryBundleInfo>(std::move(keys)),
                                             std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("none")));
}

// A localizer with a German table, so a test sees which titles are looked up and which are not.
struct Texts {
  // The directory is declared before the localizer that reads it: members are destroyed in reverse
  // order, so the localizer is gone before its folder is.
  TempDir dir{"sarn-strings"};
  std::unique_ptr<kit::Localizer> localizer;
  Texts() {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // de.json before the localizer below is made; a named stream could still hold the text in its
    // buffer. The entries for "Guard" and "eSIM" are traps: their German text must not turn up as
    // a page title.
    std::ofstream(dir.path() / "de.json") << R"json({"tab_home":"Start","Apps":"Apps (de)","Map":"Karte","Timeline":"Verlauf",
      "Account":"Konto","Protection":"Schutz","eSIM":"eSIM (de)","Connection":"Verbindung","Connect":"Verbinden",
      "Disconnect":"Trennen","View":"Ansicht","Guard":"not a page title"})json";
    localizer = std::make_unique<kit::Localizer>(dir.path(), std::vector<std::string>{"de"});
  }
};

// The near misses guard exact matching: "Home" and "eSIM" differ only in case and "home " only by
// a trailing space, yet each must give no page rather than a best guess.
TEST(Pages, RawValuesAreExact) {
  const struct {
    const char* raw;
    std::optional<Page> want;
  } cases[] = {
      {"home", Page::home},   {"protection", Page::protection}, {"apps", Page::apps},       {"map", Page::map},
      {"timeline", Page::timeline}, {"esim", Page::esim},       {"account", Page::account}, {"Home", std::nullopt},
      {"settings", std::nullopt},   {"", std::nullopt},         {"home ", std::nullopt},    {"eSIM", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(pageFromRaw(c.raw), c.want);
    // The way back is checked only where a page was found, since there is no page to turn into
    // text otherwise.
    if (c.want) {
      EXPECT_EQ(rawValue(*c.want), c.raw);
    }
  }
}

TEST(Pages, TitlesLookUpAllButTheBrandTextsAndESim) {
  Texts texts;
  ASSERT_EQ(texts.localizer->language(), "de");
  // "Guard" is also a key in the German table. If the brand's protection name were looked up, the
  // title would come out as "not a page title" instead of "Guard". Without a name the generic
  // "Protection" is looked up and gives "Schutz".
  const auto named = brandWith({{"BrandProtectionName", "Guard"}});
  const auto unnamed = brandWith({});
  const struct {
    Page page;
    const kit::BrandRuntime* brand;
    const char* want;
  } cases[] = {
      {Page::home, unnamed.get(), "Start"},          {Page::protection, named.get(), "Guard"},
      {Page::protection, unnamed.get(), "Schutz"},   {Page::apps, unnamed.get(), "Apps (de)"},
      {Page::map, unnamed.get(), "Karte"},           {Page::timeline, unnamed.get(), "Verlauf"},
      {Page::esim, unnamed.get(), "eSIM"},           {Page::account, unnamed.get(), "Konto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.page)));
    EXPECT_EQ(pageTitle(c.page, *c.brand, *texts.localizer), c.want);
  }
  // The folder holds de.json only, so English has no table to read. The key of this title is
  // "tab_home", and showing the key itself would be wrong, so "Home" has to come from a separate
  // English text.
  kit::Localizer english(texts.dir.path(), {"en"});
  EXPECT_EQ(pageTitle(Page::home, *unnamed, english), "Home") << "the key of Home is not its English text";
}

// A shortcut belongs to the page, not to its place in the visible menu. With protection hidden,
// Apps is the second item but keeps Ctrl+3, and with eSIM hidden Account stays at Ctrl+7.
// Numbering the visible items from 1 would fail three of the four cases.
TEST(Commands, PageItemsOverTheFourBrandVariants) {
  Texts texts;
  kit::Localizer english(texts.dir.path(), {"en"});
  const struct {
    const char* name;
    std::map<std::string, std::string, std::less<>> keys;
    std::vector<std::pair<Page, std::string>> want;
  } cases[] = {
      {"both features",
       {{"BrandProtectionName", "Shield+"}, {"BrandFeatureESIM", "yes"}},
       {{Page::home, "Ctrl+1"},
        {Page::protection, "Ctrl+2"},
        {Page::apps, "Ctrl+3"},
        {Page::map, "Ctrl+4"},
        {Page::timeline, "Ctrl+5"},
        {Page::esim, "Ctrl+6"},
        {Page::account, "Ctrl+7"}}},
      {"no protection name",
       {{"BrandFeatureESIM", "1"}},
       {{Page::home, "Ctrl+1"}, {Page::apps, "Ctrl+3"}, {Page::map, "Ctrl+4"}, {Page::timeline, "Ctrl+5"},
        {Page::esim, "Ctrl+6"}, {Page::account, "Ctrl+7"}}},
      {"no eSIM (a value that is not true)",
       {{"BrandProtectionName", "Shield+"}, {"BrandFeatureESIM", "enabled"}},
       {{Page::home, "Ctrl+1"}, {Page::protection, "Ctrl+2"}, {Page::apps, "Ctrl+3"}, {Page::map, "Ctrl+4"},
        {Page::timeline, "Ctrl+5"}, {Page::account, "Ctrl+7"}}},
      {"neither (empty protection name)",
       {{"BrandProtectionName", ""}},
       {{Page::home, "Ctrl+1"}, {Page::apps, "Ctrl+3"}, {Page::map, "Ctrl+4"}, {Page::timeline, "Ctrl+5"},
        {Page::account, "Ctrl+7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto brand = brandWith(c.keys);
    FakeTunnelControl tunnel;
    Navigation nav;
    Commands commands(tunnel, nav, nullptr, *brand, english);
    std::vector<std::pair<Page, std::string>> got;
    // Page and shortcut are copied as pairs so one comparison covers order, gaps and digits
    // together. Titles are left to the end of the test.
    for (const auto& item : commands.pageItems()) got.emplace_back(item.page, item.shortcut);
    EXPECT_EQ(got, c.want);
    // The count ties the menu to visiblePages: both must hide the same pages for the same brand.
    EXPECT_EQ(visiblePages(*brand).size(), c.want.size());
  }
  // "TRUE" has to switch eSIM on just as "yes" and "1" did above, while "enabled" did not. The
  // titles then show the brand's own "Shield+" in second place, taken as it stands.
  const auto brand = brandWith({{"BrandProtectionName", "Shield+"}, {"BrandFeatureESIM", "TRUE"}});
  FakeTunnelControl tunnel;
  Navigation nav;
  std::vector<std::string> titles;
  for (const auto& item : Commands(tunnel, nav, nullptr, *brand, english).pageItems()) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Home", "Shield+", "Apps", "Map", "Timeline", "eSIM", "Account"}));
}

// Only the connected state offers "Trennen" (disconnect); the other four, error included, offer
// "Verbinden" (connect). The title therefore does not say whether an attempt is already running.
TEST(Commands, ConnectionItemByStateAndItsAction) {
  Texts texts;
  const auto brand = brandWith({});
  FakeTunnelControl tunnel;
  Navigation nav;
  Commands commands(tunnel, nav, nullptr, *brand, *texts.localizer);
  EXPECT_EQ(commands.connectionMenuTitle(), "Verbindung");
  const struct {
    VpnState state;
    const char* want;
  } cases[] = {
      {VpnState::disconnected(), "Verbinden"}, {VpnState::connecting(), "Verbinden"},
      {VpnState::connected(), "Trennen"},      {VpnState::disconnecting(), "Verbinden"},
      {VpnState::error("boom"), "Verbinden"},
  };
  for (const auto& c : cases) {
    tunnel.setState(c.state);
    EXPECT_EQ(commands.connectionItemTitle(), c.want);
    // The fake's toggle count runs on through the cases, so each case compares with the count just
    // before its own action rather than with 1.
    const int before = tunnel.toggles;
    commands.connectionAction();
    EXPECT_EQ(tunnel.toggles, before + 1) << "the item always toggles, also while connecting";
  }
}

TEST(Commands, ChoosingAPageSwitchesItThenOpensMainWithoutActivating) {
  Texts texts;
  const auto brand = brandWith({});
  FakeTunnelControl tunnel;
  Navigation nav;
  std::vector<std::string> calls;
  nav.setAppHooks({[&] { calls.push_back("activate"); }, [&] { calls.push_back("reopen"); }});
  // The opener writes down the page at the moment it is called. "open apps main" can only appear
  // if the page was set before the window was opened; the other order would log the page the
  // navigation started on.
  Commands commands(tunnel, nav, [&](std::string_view id) { calls.push_back("open " + std::string(rawValue(nav.page())) + " " + std::string(id)); },
                    *brand, *texts.localizer);
  commands.choosePage(Page::apps);
  EXPECT_EQ(nav.page(), Page::apps);
  // The whole list is compared, so an "activate" or "reopen" entry would fail too: choosing a page
  // goes straight to the opener given to Commands and leaves the hooks of Navigation alone.
  EXPECT_EQ(calls, (std::vector<std::string>{"open apps main"}));
}

// openMain activates first and then shows the window: through the stored opener if there is one,
// else through the reopen hook. The page is set away from the start page so that a silent reset to
// it would be noticed.
TEST(Navigation, OpenMainUsesTheReopenPathUntilAnOpenerIsStored) {
  Navigation nav;
  std::vector<std::string> calls;
  nav.setAppHooks({[&] { calls.push_back("activate"); }, [&] { calls.push_back("reopen"); }});
  nav.setPage(Page::timeline);
  nav.openMain();
  EXPECT_EQ(calls, (std::vector<std::string>{"activate", "reopen"}));
  calls.clear();
  nav.setOpenWindowAction([&](std::string_view id) { calls.push_back("open " + std::string(id)); });
  // With an opener stored, "open main" replaces "reopen" and does not follow it, so one call does
  // not ask for the window twice.
  nav.openMain();
  EXPECT_EQ(calls, (std::vector<std::string>{"activate", "open main"}));
  EXPECT_EQ(nav.page(), Page::timeline) << "openMain never changes the page";
  // Without hooks nothing happens and nothing breaks.
  Navigation bare;
  EXPECT_NO_THROW(bare.openMain());
}

TEST(Navigation, PublishesChangesOnlyWhenAValueChanges) {
  Navigation nav;
  int heard = 0;
  auto sub = nav.changed().connect([&] { ++heard; });
  // Home and false are the values a new Navigation already has, so setting them is no change and
  // must stay silent.
  nav.setPage(Page::home);
  nav.setProtectionTraffic(false);
  EXPECT_EQ(heard, 0);
  nav.setPage(Page::map);
  nav.setEsimOpenNumber(true);
  nav.setProtectionTraffic(true);
  // One signal for each of the three setters that changed something: page, eSIM number and
  // protection traffic.
  EXPECT_EQ(heard, 3);
  nav.setOpenWindowAction([](std::string_view) {});
  EXPECT_EQ(heard, 3) << "the opener is not published";
  // Resetting the handle ends the subscription, so the page change below is real but no longer
  // heard.
  sub.reset();
  nav.setPage(Page::home);
  EXPECT_EQ(heard, 3);
}

// The match is exact: other capitals, a leading space or an unknown word count as no forced
// appearance, the same as "system" or nothing stored.
TEST(Theme, StoredValueToForcedAppearance) {
  const struct {
    std::optional<std::string> stored;
    std::optional<Appearance> want;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"system", std::nullopt},        {"light", Appearance::light},
      {"dark", Appearance::dark},   {"Dark", std::nullopt},          {"LIGHT", std::nullopt},
      {"", std::nullopt},           {" dark", std::nullopt},         {"auto", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    EXPECT_EQ(forcedAppearance(c.stored), c.want);
  }
  using A = Appearance;
  // The order of precedence: the forced appearance beats the second argument, which beats the
  // flag. The flag decides only when both optionals are empty, with true meaning dark.
  EXPECT_EQ(effectiveAppearance(A::light, A::dark, true), A::light);
  EXPECT_EQ(effectiveAppearance(std::nullopt, A::dark, false), A::dark);
  EXPECT_EQ(effectiveAppearance(std::nullopt, std::nullopt, true), A::dark);
  EXPECT_EQ(effectiveAppearance(std::nullopt, std::nullopt, false), A::light);
}

// Finishing the launch starts the ask notifier at once but only queues the tunnel's start. The log
// is shared by both fakes, so it shows their order against each other and not just that both ran.
TEST(StartOrder, AskNotifierFirstThenOneControllerStartWhicheverComesFirst) {
  std::vector<std::string> log;
  ManualMainQueue queue;
  RecordingAskNotifier asks(&log);
  FakeTunnelControl tunnel(&log);
  Navigation nav;
  AppDelegate delegate(queue, asks, tunnel, nav);

  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(log, (std::vector<std::string>{"asks.start"})) << "the controller's start is queued, not run";
  EXPECT_FALSE(nav.openWindowAction()) << "no opener before a window appeared";
  queue.drain();
  // "tunnel.start" marks the call and "tunnel.started" the start really done; the two part ways
  // once start is called again.
  EXPECT_EQ(log, (std::vector<std::string>{"asks.start", "tunnel.start", "tunnel.started"}));

  int opened = 0;
  for (int i = 0; i < 3; ++i) delegate.mainWindowAppeared([&](std::string_view) { ++opened; });
  // One call from the queued task and one from each of the three windows make 4, of which only the
  // first performs the start. Calling start again therefore has to stay harmless.
  EXPECT_EQ(tunnel.startCalls, 4);
  EXPECT_EQ(tunnel.startsPerformed, 1);
  ASSERT_TRUE(nav.openWindowAction());
  nav.openMain();
  // Three windows each handed over an opener, but openMain runs one of them, so opened is 1 and
  // not 3.
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(AppDelegate::shouldTerminateAfterLastWindowClosed());
}

// Here the window appears before the queue is drained, so its call performs the start. The queued
// task still runs later and adds a bare "tunnel.start" without a second "tunnel.started".
TEST(StartOrder, AWindowAppearingBeforeTheQueuedTaskDoesTheStart) {
  std::vector<std::string> log;
  ManualMainQueue queue;
  RecordingAskNotifier asks(&log);
  FakeTunnelControl tunnel(&log);
  Navigation nav;
  AppDelegate delegate(queue, asks, tunnel, nav);
  delegate.applicationDidFinishLaunching();
  delegate.mainWindowAppeared([](std::string_view) {});
  queue.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"asks.start", "tunnel.start", "tunnel.started", "tunnel.start"}));
  EXPECT_EQ(tunnel.startsPerformed, 1);
}

TEST(ManualMainQueue, DelayedTasksRunInTimeOrderAndCanBeCancelled) {
  ManualMainQueue queue;
  std::vector<std::string> ran;
  const auto t0 = queue.now();
  queue.postAfter(std::chrono::seconds(4), [&] { ran.push_back("4s"); });
  const auto dropped = queue.postAfter(std::chrono::seconds(2), [&] { ran.push_back("2s dropped"); });
  // This task posts another while the clock is being advanced. The new one must run within the
  // same advance, not wait for the next.
  queue.postAfter(std::chrono::milliseconds(1500), [&] {
    ran.push_back("1.5s");
    queue.post([&] { ran.push_back("posted at 1.5s"); });
  });
  queue.cancel(dropped);
  // Three seconds pass the due times 1.5 s and 2 s but not 4 s, so the cancelled task would show
  // up here if cancel had not worked.
  queue.advance(std::chrono::seconds(3));
  EXPECT_EQ(ran, (std::vector<std::string>{"1.5s", "posted at 1.5s"}));
  EXPECT_EQ(queue.now() - t0, std::chrono::seconds(3));
  // The clock now stands at exactly 4 s, and a task whose time has just been reached counts as
  // due.
  queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(ran.back(), "4s");
  EXPECT_EQ(queue.pending(), 0u);
}

// start leaves the state at disconnected; the absence is reported only once the user tries to
// connect. That first toggle sets the state and lastError together and publishes one change.
TEST(UnavailableTunnelControl, AConnectAttemptEndsInTheServicesAbsence) {
  UnavailableTunnelControl tunnel(nullptr);
  int heard = 0;
  auto sub = tunnel.changed().connect([&] { ++heard; });
  tunnel.start();
  EXPECT_TRUE(tunnel.started());
  EXPECT_TRUE(tunnel.state().is(VpnState::Kind::disconnected));
  tunnel.toggle();
  EXPECT_EQ(tunnel.state(), VpnState::error(UnavailableTunnelControl::kNotRunning));
  EXPECT_EQ(tunnel.fields().lastError, UnavailableTunnelControl::kNotRunning);
  EXPECT_EQ(heard, 1);
  // The second toggle ends in the same error again, so heard stays at 1: a change is published by
  // comparing values, not by counting attempts.
  tunnel.toggle();
  EXPECT_EQ(heard, 1) << "nothing changed, nothing published";
  EXPECT_NO_THROW(tunnel.selectRegion("de"));
}

}  // namespace
}  // namespace sarn::app
