// The main window's status caption and sidebar, the tray icon and the panel's rows, as tables.
#include <sarnvpn/windows/main_window_model.hpp>
#include <sarnvpn/windows/menu_bar_model.hpp>

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using Keys = std::map<std::string, std::string, std::less<>>;
using Kind = VpnState::Kind;

// The temporary directory is declared before the runtime because members are initialised in that
// order and the runtime's shared directory is built from tmp.path(). Destruction runs the other
// way, so the directory outlives the runtime.
struct Brand {
  platform::testing::TempDir tmp;
  kit::BrandRuntime brand;
  explicit Brand(Keys keys)
      : brand(std::make_shared<platform::testing::MemoryBundleInfo>(withRequired(std::move(keys))),
              std::make_shared<platform::testing::FixedSharedDirectory>(tmp.path())) {}
  // Static, since it runs in the constructor's initialiser list, before the runtime exists. The
  // inserted keys are a base set under every test brand.
  static Keys withRequired(Keys keys) {
    // A map insert leaves keys that are already there alone, so a test that passes its own
    // BrandDisplayName keeps it and gets only the rest from here.
    keys.insert({{"BrandID", "x"}, {"BrandDisplayName", "SarnVPN"}, {"BrandAppGroup", "g"},
                 {"BrandTunnelBundleID", "t.sysext"}, {"BrandKeychainGroup", "k"}});
    return keys;
  }
};

// Built on the first call and kept until the program ends, so the returned reference can be held
// by models. The path names no real directory; the expected texts are thus the English ones the
// code has without string files.
const kit::Localizer& english() {
  static const kit::Localizer texts{"/nonexistent", {"en"}};
  return texts;
}

// An error is made with a text, the other kinds with an empty second field. The text "boom"
// appears in no expectation, so a caption that leaked it would fail.
VpnState stateOf(Kind k) { return k == Kind::error ? VpnState::error("boom") : VpnState{k, {}}; }

// Caption, colour, tray symbol and error line are checked from one table, so a new state needs one
// row here. Connecting and disconnecting share colour and symbol and differ in text only.
TEST(StatusLine, TextsRolesAndTheErrorLine) {
  const struct {
    Kind kind;
    const char* text;
    StatusRole role;
    const char* symbol;
  } cases[] = {
      {Kind::disconnected, "Not connected", StatusRole::secondary, "shield"},
      {Kind::connecting, "Connecting…", StatusRole::orange, "shield.lefthalf.filled"},
      {Kind::connected, "Connected", StatusRole::green, "checkmark.shield.fill"},
      {Kind::disconnecting, "Disconnecting…", StatusRole::orange, "shield.lefthalf.filled"},
      {Kind::error, "Connection failed", StatusRole::error, "exclamationmark.shield"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(statusText(stateOf(c.kind), english()), c.text);
    EXPECT_EQ(statusColor(stateOf(c.kind)), c.role);
    const MenuBarLabel label = menuBarLabel(stateOf(c.kind), "<b>Sarn</b>", english());
    EXPECT_EQ(label.symbol, c.symbol);
    // The product name goes into the accessibility text as it is: its markup is neither stripped
    // nor escaped.
    EXPECT_EQ(label.accessibility, std::string("<b>Sarn</b>: ") + c.text);
    // Only the error state shows the last error, and only when there is one.
    EXPECT_EQ(statusErrorLine(stateOf(c.kind), "six\nlines"),
              c.kind == Kind::error ? std::optional<std::string>("six\nlines") : std::nullopt);
    EXPECT_EQ(statusErrorLine(stateOf(c.kind), std::nullopt), std::nullopt);
  }
  // The table's error state always carries "boom", so an empty error text is tried separately; the
  // caption must not depend on it.
  EXPECT_EQ(statusText(VpnState::error(""), english()), "Connection failed") << "any error text";
}

// The Apps badge is the number of asks in every state. The protection badge is the tunnel's count
// when connected, otherwise Protect Mode's count when that mode is on, otherwise 0. With
// connected, blocked 0 and Protect Mode at 4 the badge is 0: the tunnel's zero does not fall back
// to the other count.
TEST(Sidebar, BadgesOverStateAsksAndBothBlockedCounts) {
  const struct {
    Kind kind;
    std::size_t asks;
    std::int64_t blocked;
    bool protectOnly;
    std::int64_t protectBlocked;
    // The badges expected on the two pages. They are 64-bit, and the last row's 1234567890123
    // would not survive a 32-bit count.
    std::int64_t apps, protection;
  } cases[] = {
      {Kind::disconnected, 0, 0, false, 0, 0, 0},
      {Kind::disconnected, 3, 9, false, 4, 3, 0},  // blocked counts only while protecting
      {Kind::disconnected, 1, 9, true, 4, 1, 4},   // Protect Mode's own count
      {Kind::disconnected, 0, 9, true, 0, 0, 0},
      {Kind::connected, 0, 9, false, 4, 0, 9},     // the tunnel's count once connected
      {Kind::connected, 2, 9, true, 4, 2, 9},      // connected wins over Protect Mode
      {Kind::connected, 0, 0, true, 4, 0, 0},
      {Kind::connecting, 5, 9, false, 4, 5, 0},
      {Kind::connecting, 0, 9, true, 4, 0, 4},
      {Kind::disconnecting, 0, 9, false, 4, 0, 0},
      {Kind::error, 7, 9, true, 1234567890123, 7, 1234567890123},
  };
  // The protection name is needed for the protection row to exist; without it the loop below would
  // never meet that page and its column would go unchecked.
  Brand b({{"BrandProtectionName", "Shield+"}, {"BrandFeatureESIM", "YES"}});
  const SidebarModel sidebar(b.brand, english());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << VpnState::name(c.kind) << " asks " << c.asks << " blocked " << c.blocked
                                    << " protectOnly " << c.protectOnly << " " << c.protectBlocked);
    const BadgeCounts counts{stateOf(c.kind), c.asks, c.blocked, c.protectOnly, c.protectBlocked};
    for (const auto& row : sidebar.rows(counts)) {
      // Pages other than these two must show 0 whatever the counts are.
      const std::int64_t want = row.page == Page::apps ? c.apps : row.page == Page::protection ? c.protection : 0;
      EXPECT_EQ(row.badge, want) << rawValue(row.page);
      // The free function and the row built by the model must give the same number.
      EXPECT_EQ(badge(row.page, counts), want);
    }
  }
}

// Protection and eSIM depend on the brand, the first on having a name and the second on its
// feature flag. The other rows stay, in the same order, when either is left out.
TEST(Sidebar, RowsByBrandHighlightAndSelection) {
  const struct {
    const char* name;
    Keys keys;
    std::vector<std::pair<std::string, std::string>> rows;  // title, symbol
  } cases[] = {
      {"everything",
       {{"BrandProtectionName", "<i>Shield+</i>"}, {"BrandFeatureESIM", "YES"}},
       {{"Home", "house"}, {"<i>Shield+</i>", "checkmark.shield"}, {"Apps", "app.badge.checkmark"},
        {"Map", "globe.americas"}, {"Timeline", "chart.bar.xaxis"}, {"eSIM", "simcard"},
        {"Account", "person.crop.circle"}}},
      {"no protection name",
       {{"BrandFeatureESIM", "YES"}},
       {{"Home", "house"}, {"Apps", "app.badge.checkmark"}, {"Map", "globe.americas"},
        {"Timeline", "chart.bar.xaxis"}, {"eSIM", "simcard"}, {"Account", "person.crop.circle"}}},
      {"no eSIM",
       {{"BrandProtectionName", "Shield+"}},
       {{"Home", "house"}, {"Shield+", "checkmark.shield"}, {"Apps", "app.badge.checkmark"},
        {"Map", "globe.americas"}, {"Timeline", "chart.bar.xaxis"}, {"Account", "person.crop.circle"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Brand b(c.keys);
    const SidebarModel sidebar(b.brand, english());
    std::vector<std::pair<std::string, std::string>> got;
    // Only title and symbol are collected, so default counts will do here; badges have their own
    // test.
    for (const auto& row : sidebar.rows({})) got.emplace_back(row.title, row.symbol);
    EXPECT_EQ(got, c.rows);
    EXPECT_EQ(sidebar.highlighted(Page::apps), Page::apps);
  }
  // A page the brand does not show: no row is highlighted.
  Brand plain({});
  const SidebarModel sidebar(plain.brand, english());
  EXPECT_EQ(sidebar.highlighted(Page::protection), std::nullopt);
  EXPECT_EQ(sidebar.highlighted(Page::esim), std::nullopt);

  Navigation nav;
  int changes = 0;
  auto sub = nav.changed().connect([&] { ++changes; });
  SidebarModel::select(nav, Page::timeline);
  EXPECT_EQ(nav.page(), Page::timeline);
  // An empty selection must neither move the page nor raise a change, which is why the count below
  // stays at 1.
  SidebarModel::select(nav, std::nullopt);
  EXPECT_EQ(nav.page(), Page::timeline) << "an empty selection keeps the page";
  EXPECT_EQ(changes, 1);
}

// The loops try 5 states, 2 names, 3 ask counts and 3 regions, 90 panels in all, to show that each
// part of the panel follows its own input and is not disturbed by the others.
TEST(MenuBarPanel, ContentByStateProtectionNameAsksAndRegion) {
  // Each column of the panel's table, per state.
  const struct {
    Kind kind;
    const char* headerSymbol;
    StatusRole headerRole;
    const char* status;
    StatusRole statusRole;
    const char* button;
    bool enabled;
    MenuBarPanel::Tint tint;
  } states[] = {
      {Kind::disconnected, "shield", StatusRole::secondary, "Not connected", StatusRole::secondary, "Connect", true,
       MenuBarPanel::Tint::crimson},
      {Kind::connecting, "shield", StatusRole::secondary, "Connecting…", StatusRole::orange, "Cancel", true,
       MenuBarPanel::Tint::crimson},
      {Kind::connected, "checkmark.shield.fill", StatusRole::green, "Connected", StatusRole::green, "Disconnect", true,
       MenuBarPanel::Tint::secondary},
      {Kind::disconnecting, "shield", StatusRole::secondary, "Disconnecting…", StatusRole::orange, "Disconnecting…",
       false, MenuBarPanel::Tint::crimson},
      {Kind::error, "shield", StatusRole::secondary, "Connection failed", StatusRole::error, "Connect", true,
       MenuBarPanel::Tint::crimson},
  };
  const std::optional<std::string> names[] = {std::nullopt, "Shield+"};
  // "auto" has a fixed label though the region list below lacks it, "de" is found in that list,
  // and "xx" is in neither and reads as its upper-cased id.
  const std::pair<std::string, std::string> regions[] = {{"auto", "Automatic"}, {"de", "Germany"}, {"xx", "XX"}};
  for (const auto& s : states)
    for (const auto& name : names)
      for (std::size_t asks : {0u, 1u, 2u})
        for (const auto& [region, label] : regions) {
          SCOPED_TRACE(testing::Message() << VpnState::name(s.kind) << " name " << name.value_or("-") << " asks "
                                          << asks << " region " << region);
          MenuBarPanelInput in;
          in.tunnel.state = stateOf(s.kind);
          // Start time, last error and rates are filled in for every state, so the panel has to
          // choose by state and not by which fields hold something.
          in.tunnel.connectedSince = platform::Date::now();
          in.tunnel.lastError = "last <b>error</b>";
          in.tunnel.downRate = "1.2 MB/s";
          in.tunnel.upRate = "";
          // Protect Mode is off here, so its count of 5 must not show up in any panel.
          in.counts = {in.tunnel.state, asks, 12, false, 5};
          in.displayName = "SarnVPN";
          in.protectionName = name;
          in.selectedRegion = region;
          in.regions = {{"us", "United States"}, {"de", "Germany"}};
          const MenuBarPanel p = MenuBarPanel::make(in, english());
          const bool connected = s.kind == Kind::connected;
          EXPECT_EQ(p.headerSymbol, s.headerSymbol);
          EXPECT_EQ(p.headerRole, s.headerRole);
          EXPECT_EQ(p.statusText, s.status);
          EXPECT_EQ(p.statusRole, s.statusRole);
          EXPECT_EQ(p.showsTimer, connected);
          EXPECT_EQ(p.connectTitle, s.button);
          EXPECT_EQ(p.connectEnabled, s.enabled);
          EXPECT_EQ(p.connectTint, s.tint);
          // The line shows the tunnel's last error, not the "boom" inside the state.
          EXPECT_EQ(p.errorLine, s.kind == Kind::error ? std::optional<std::string>("last <b>error</b>") : std::nullopt);
          EXPECT_EQ(p.region, (MenuBarPanel::InfoRow{"globe", "Region", label}));
          EXPECT_EQ(p.download.has_value(), connected);
          EXPECT_EQ(p.upload.has_value(), connected);
          if (connected) {
            EXPECT_EQ(*p.download, (MenuBarPanel::InfoRow{"arrow.down", "Download", "1.2 MB/s"}));
            // An empty rate becomes an en dash, so the row stays in place while its neighbour
            // already has a figure.
            EXPECT_EQ(*p.upload, (MenuBarPanel::InfoRow{"arrow.up", "Upload", "\u2013"})) << "no sample yet";
          }
          EXPECT_EQ(p.protection.has_value(), name.has_value());
          if (name) {
            // Off Protect Mode, blocked connections are shown only when connected; the 12 is in
            // the input throughout but reads "Off" elsewhere.
            EXPECT_EQ(*p.protection, (MenuBarPanel::LinkRow{"Shield+", connected ? "12 blocked today" : "Off"}));
          }
          // Indexed by the ask count, so a larger count in the loop above needs another entry
          // here. The empty first entry is never compared, as zero asks give no row.
          const char* asksText[] = {"", "1 connection waiting", "2 connections waiting"};
          EXPECT_EQ(p.asks.has_value(), asks > 0);
          if (asks > 0) {
            EXPECT_EQ(*p.asks, (MenuBarPanel::LinkRow{asksText[asks], "Answer"}));
          }
          EXPECT_EQ(p.openTitle, "Open SarnVPN");
          EXPECT_EQ(p.settingsTitle, "Settings…");
          EXPECT_EQ(p.quitTitle, "Quit");
        }
}

// One input is changed step by step and each check builds on the values left by the steps before,
// so their order matters.
TEST(MenuBarPanel, EdgesOfTheCountsTimerAndRegion) {
  MenuBarPanelInput in;
  in.displayName = "SarnVPN";
  in.protectionName = "Shield+";
  // Protect Mode's count while the tunnel is down, in full.
  in.counts = {VpnState::disconnected(), 123456, 99, true, 9876543210};
  MenuBarPanel p = MenuBarPanel::make(in, english());
  EXPECT_EQ(p.protection->value, "9876543210 blocked today");
  EXPECT_EQ(p.asks->title, "123456 connections waiting");
  // Connected without a start time: no timer; an error without a text: no error line.
  in.tunnel.state = VpnState::connected();
  EXPECT_FALSE(MenuBarPanel::make(in, english()).showsTimer);
  in.tunnel.state = VpnState::error("x");
  // The state still holds "x", yet no line appears: the state's own text does not stand in for a
  // missing last error.
  in.tunnel.lastError.reset();
  EXPECT_EQ(MenuBarPanel::make(in, english()).errorLine, std::nullopt);
  // No region list yet: an id reads upper-cased, "auto" still reads "Automatic"; the case of the
  // id is what the list holds.
  in.selectedRegion = "de";
  EXPECT_EQ(MenuBarPanel::make(in, english()).region.value, "DE");
  // The list holds "DE" and the selection is "de", so the lookup misses and upper-casing gives
  // "DE"; a match that ignored case would read "Germany".
  in.regions = {{"DE", "Germany"}};
  EXPECT_EQ(MenuBarPanel::make(in, english()).region.value, "DE") << "ids compare exactly";
  // "auto" has to be handled before the upper-casing, or it would read "AUTO" here.
  in.selectedRegion = "auto";
  EXPECT_EQ(MenuBarPanel::make(in, english()).region.value, "Automatic");
}

}  // namespace
}  // namespace sarn::app
