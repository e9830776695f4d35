// The settings window's rules: tabs, the stored choices and what other readers make of them, the
// notification permission row, the keyboard rows and the desktop's notification settings.
#include <sarnvpn/shell/commands.hpp>

#include <SarnVPNKit/shared_keys.hpp>
#include <sarnvpn/settings/settings_model.hpp>

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using Keys = std::map<std::string, std::string, std::less<>>;

// Builds settings models over a real defaults store in a temporary directory and compares what
// they show, store and leave alone. The rig supplies the brand keys, the localizer and the store,
// and a model reaches the store through a callback into the rig, so the rig must outlive it.
// Writes made through a model are read back through a second store opened on the same directory
// and group. The notification row and the desktop commands are plain functions, checked by tables
// without a model.
struct Rig {
  explicit Rig(Keys extra = {}) {
    Keys keys{{"BrandID", "sarnvpn"}, {"BrandDisplayName", "Sarn VPN"}, {"BrandAppGroup", "group.test.settings"},
              {"BrandTunnelBundleID", "com.sarnvpn.tunnel.sysext"}, {"BrandKeychainGroup", "k"}};
    // Extra keys replace defaults of the same name, so a test can add a brand key or override one.
    for (auto& [k, v] : extra) keys.insert_or_assign(k, v);
    brand = std::make_shared<kit::BrandRuntime>(std::make_shared<platform::testing::MemoryBundleInfo>(keys),
                                                std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
    store = kit::SharedDefaults::create(dir.path(), "group.test.settings");
  }
  SettingsModel model() {
    // The store is looked up through the flag at each call of this callback, so clearing available
    // also affects a model that already exists.
    return SettingsModel([this]() -> std::shared_ptr<kit::SharedDefaults> { return available ? store : nullptr; }, *brand,
                         texts);
  }
  // The store as another process sees it, read from the file.
  std::shared_ptr<kit::SharedDefaults> other() { return kit::SharedDefaults::create(dir.path(), "group.test.settings"); }

  platform::testing::TempDir dir{"sarn-settings"};
  kit::Localizer texts{dir.path() / "strings", {"en"}};
  std::shared_ptr<kit::BrandRuntime> brand;
  std::shared_ptr<kit::SharedDefaults> store;
  bool available = true;
};

TEST(SettingsModel, TabsFollowTheProtectionName) {
  using Tab = SettingsModel::Tab;
  // The temporary rig lives to the end of the full expression, so the model may still use it while
  // tabs() runs.
  EXPECT_EQ(Rig().model().tabs(), (std::vector<Tab>{{"general", "General", "gearshape"},
                                                    {"diagnostics", "Diagnostics", "stethoscope"}}));
  // A protection name adds a tab between the other two, titled with the brand's own text.
  EXPECT_EQ(Rig(Keys{{"BrandProtectionName", "Shield+"}}).model().tabs(),
            (std::vector<Tab>{{"general", "General", "gearshape"},
                              {"protection", "Shield+", "checkmark.shield"},
                              {"diagnostics", "Diagnostics", "stethoscope"}}));
}

TEST(SettingsModel, RouteModeIsPerAppOnlyForExactlyApps) {
  struct Case {
    std::optional<std::string> stored;
    SettingsModel::RouteMode mode;
  };
  using M = SettingsModel::RouteMode;
  for (const auto& c : {Case{std::nullopt, M::all}, Case{"all", M::all}, Case{"apps", M::apps}, Case{"Apps", M::all},
                        Case{" apps", M::all}, Case{"", M::all}, Case{"per-app", M::all}}) {
    // A new rig for each case keeps one stored value from reaching the next; the absent case
    // writes nothing, so the key is really missing.
    Rig rig;
    if (c.stored) rig.store->setObject(kit::Object(*c.stored), SettingsModel::kRouteModeKey);
    EXPECT_EQ(rig.model().routeMode(), c.mode) << c.stored.value_or("<absent>");
    // The static overload applies the same rule to a bare string, with no store involved.
    EXPECT_EQ(SettingsModel::routeMode(c.stored), c.mode);
  }
  // A number under the key is no text: "all".
  Rig rig;
  rig.store->setInteger(1, SettingsModel::kRouteModeKey);
  EXPECT_EQ(rig.model().routeMode(), M::all);
}

TEST(SettingsModel, ChoicesAreWrittenAtOnceForEveryProcess) {
  Rig rig;
  auto model = rig.model();
  EXPECT_EQ(model.theme(), "system");
  EXPECT_FALSE(model.connectOnLaunch());
  EXPECT_EQ(model.routeMode(), SettingsModel::RouteMode::all);
  EXPECT_FALSE(rig.other()->objectForKey(kit::SharedKeys::routeMode.name).has_value()) << "showing a default writes nothing";

  model.setRouteMode(SettingsModel::RouteMode::apps);
  model.setConnectOnLaunch(true);
  model.setTheme("dark");
  // Opened after the three writes, so the values come from what was stored and not from the
  // model's own state.
  const auto other = rig.other();
  EXPECT_EQ(other->stringForKey(kit::SharedKeys::routeMode.name), "apps");
  const auto launch = other->objectForKey("macConnectOnLaunch");
  // Checked apart from boolForKey, so that a value of another kind, such as text or a number,
  // fails here.
  ASSERT_TRUE(launch && launch->is<bool>()) << "stored as a flag";
  EXPECT_TRUE(other->boolForKey("macConnectOnLaunch"));
  EXPECT_EQ(other->stringForKey("theme"), "dark");
  EXPECT_EQ(model.theme(), "dark");

  // A theme that forces nothing shows as System; so does a missing store, which takes no writes.
  rig.store->setObject(kit::Object(std::string("Dark")), "theme");
  EXPECT_EQ(model.theme(), "system");
  rig.available = false;
  EXPECT_EQ(model.theme(), "system");
  EXPECT_FALSE(model.connectOnLaunch());
  EXPECT_EQ(model.categoriesOffMask(), 0);
  model.setRouteMode(SettingsModel::RouteMode::all);
  // Read through a second store, which does not depend on the flag: the earlier "apps" is still
  // there, so the last setRouteMode wrote nothing.
  EXPECT_EQ(rig.other()->stringForKey(kit::SharedKeys::routeMode.name), "apps");
}

TEST(SettingsModel, CategoriesOffMaskIsReadFromTheStore) {
  Rig rig;
  EXPECT_EQ(rig.model().categoriesOffMask(), 0);
  // Two separate bits, 1 and 3, must come back as the same number.
  rig.store->setInteger(0b1010, "guardianCategoriesOff");
  EXPECT_EQ(rig.model().categoriesOffMask(), 0b1010);
}

TEST(SettingsModel, NotificationRowFollowsThePermission) {
  Rig rig;
  using A = MacAskNotifier::Authorization;
  using Action = SettingsModel::NotificationRow::Action;
  // A button title appears only with an action to run; the rows with Action::none have an empty
  // one.
  const struct {
    A authorization;
    SettingsModel::NotificationRow row;
  } cases[] = {
      {A::notDetermined, {"Not asked yet", Action::requestAuthorization, "Allow…"}},
      {A::denied, {"Not allowed", Action::openSystemSettings, "Open System Settings"}},
      {A::authorized, {"Allowed", Action::none, ""}},
      {A::provisional, {"Delivered quietly", Action::none, ""}},
      {A::ephemeral, {"Allowed", Action::none, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsModel::notificationRow(c.authorization, rig.texts), c.row);
}

TEST(SettingsModel, KeyboardRowsNameTheShortcutsTheMenusRegister) {
  using Row = SettingsModel::KeyboardRow;
  EXPECT_EQ(Rig().model().keyboardRows(),
            (std::vector<Row>{{"Connect / Disconnect", "Ctrl+K"},
                              {"Home · Protection · Apps · Map · Timeline · eSIM · Account", "Ctrl+1 – Ctrl+7"}}));
  // The name is inserted as plain text. Were it formatted once more, its "%@" would be taken for a
  // placeholder and lost.
  EXPECT_EQ(Rig(Keys{{"BrandProtectionName", "Shield+ %@"}}).model().keyboardRows().at(1).label,
            "Home · Shield+ %@ · Apps · Map · Timeline · eSIM · Account");
  // The same constants the menus use.
  const auto rows = Rig().model().keyboardRows();
  EXPECT_EQ(rows[0].value, kConnectShortcut);
  // The range runs from the first page to the last, so a page added after account would need this
  // row changed too.
  EXPECT_EQ(rows[1].value, pageShortcut(Page::home) + " – " + pageShortcut(Page::account));
}

TEST(SettingsModel, TextsCarryTheBrandsNames) {
  // The rigs are named variables here because each model is used over several statements; one made
  // from a temporary rig would be left with dangling references.
  Rig plainRig;
  const auto plain = plainRig.model();
  EXPECT_EQ(plain.connectOnLaunchLabel(), "Connect when Sarn VPN opens");
  EXPECT_EQ(plain.protectOnlyLabel(), std::nullopt);
  EXPECT_EQ(plain.protectOnlyCaption(), std::nullopt);
  Rig namedRig(Keys{{"BrandProtectionName", "Shield+"}});
  const auto named = namedRig.model();
  EXPECT_EQ(named.protectOnlyLabel(), "Shield+ only, without the VPN");
  const std::string caption = *named.protectOnlyCaption();
  EXPECT_TRUE(caption.starts_with(
      "While the VPN is off, the firewall extension blocks the lists you switched on and checks new destinations with "
      "Sarn VPN by itself;"));
  EXPECT_NE(caption.find("so Sarn VPN sees your real IP address. Nothing changes while the VPN is on."),
            std::string::npos);
  // The brand's names hold no percent sign, so one in the caption would be a placeholder left
  // unfilled.
  EXPECT_EQ(caption.find("%"), std::string::npos);
  EXPECT_TRUE(plain.routingCaption().starts_with("With \"Only the apps I choose\", "));
}

TEST(NotificationSettings, TheCommandFollowsTheDesktop) {
  const DesktopCommand gnome{"gnome-control-center", {"notifications"}};
  const DesktopCommand kde{"systemsettings", {"kcm_notifications"}};
  // The desktop is a colon-separated list, so "ubuntu:GNOME" counts as GNOME, and "kde" matches in
  // lower case. Unknown, empty or unset values give both commands. The vectors are compared in
  // order, so GNOME's must come first.
  struct Case {
    std::optional<std::string> desktop;
    std::vector<DesktopCommand> commands;
  };
  for (const auto& c : {Case{"GNOME", {gnome}}, Case{"ubuntu:GNOME", {gnome}}, Case{"KDE", {kde}},
                        Case{"kde", {kde}}, Case{"X-Cinnamon", {gnome, kde}}, Case{"", {gnome, kde}},
                        Case{std::nullopt, {gnome, kde}}, Case{"GNOME-Flashback:GNOME", {gnome}}})
    EXPECT_EQ(notificationSettingsCommands(c.desktop), c.commands) << c.desktop.value_or("<unset>");
}

}  // namespace
}  // namespace sarn::app
