/*
 * Turns stored preferences and brand data into the values and labels a settings screen shows, and
 * writes changes back to the store. Each getter that reads a preference asks for the store anew
 * and falls back to a default when there is none; each setter then does nothing, so the change is
 * dropped without an error. Labels go through the localizer, while the ids beside them stay fixed
 * so they can be stored and compared. A separate function at the end picks the commands that open
 * the notification settings of a Linux desktop.
 */
#include <sarnvpn/shell/commands.hpp>
#include <sarnvpn/settings/settings_model.hpp>
#include <sarnvpn/style/theme.hpp>

#include <sarnsocket/text.hpp>

namespace sarn::app {

// Only the exact apps string selects apps; a missing or unknown value falls back to sending
// everything through the VPN.
SettingsModel::RouteMode SettingsModel::routeMode(const std::optional<std::string>& stored) {
  return stored && *stored == kit::kRouteModeApps ? RouteMode::apps : RouteMode::all;
}

// Pairs the permission state with what the user can still do about it. Only a state that was never
// asked offers the request; after a denial the row leads to the system settings instead. Rows with
// no action carry an empty button label.
SettingsModel::NotificationRow SettingsModel::notificationRow(MacAskNotifier::Authorization authorization,
                                                              const kit::Localizer& texts) {
  using A = MacAskNotifier::Authorization;
  using Action = NotificationRow::Action;
  // The English text serves as both the lookup key and the fallback, so rewording it also changes
  // the key.
  const auto t = [&texts](std::string_view english) { return texts.localized(english, english); };
  switch (authorization) {
    case A::notDetermined: return {t("Not asked yet"), Action::requestAuthorization, t("Allow…")};
    case A::denied: return {t("Not allowed"), Action::openSystemSettings, t("Open System Settings")};
    case A::authorized: return {t("Allowed"), Action::none, {}};
    case A::provisional: return {t("Delivered quietly"), Action::none, {}};
    case A::ephemeral: return {t("Allowed"), Action::none, {}};
  }
  // Reached only by a value outside the listed states, and gives an empty row.
  return {};
}

std::vector<SettingsModel::Tab> SettingsModel::tabs() const {
  std::vector<Tab> out{{"general", text("General"), "gearshape"}};
  // The protection tab exists only for brands that name the feature, and sits between the two
  // fixed tabs.
  if (auto name = brand_.protectionName()) out.push_back({"protection", *name, "checkmark.shield"});
  out.push_back({"diagnostics", text("Diagnostics"), "stethoscope"});
  return out;
}

std::string SettingsModel::theme() const {
  const auto s = store();
  // The choice the scenes act on: a value that forces nothing shows as "System".
  const auto forced = forcedAppearance(s ? s->stringForKey(kThemeKey) : std::nullopt);
  if (!forced) return "system";
  return *forced == Appearance::dark ? "dark" : "light";
}

// The string is stored unchecked. Since theme() reads everything but "light" and "dark" as
// "system", storing "system" acts like having no choice stored.
void SettingsModel::setTheme(const std::string& theme) {
  if (const auto s = store()) s->setObject(kit::Object(theme), kThemeKey);
}

bool SettingsModel::connectOnLaunch() const {
  const auto s = store();
  // Without a store the answer is false, so nothing connects by itself.
  return s && s->boolForKey(kConnectOnLaunchKey);
}

void SettingsModel::setConnectOnLaunch(bool on) {
  if (const auto s = store()) s->setBool(on, kConnectOnLaunchKey);
}

SettingsModel::RouteMode SettingsModel::routeMode() const {
  const auto s = store();
  return routeMode(s ? s->stringForKey(kRouteModeKey) : std::nullopt);
}

void SettingsModel::setRouteMode(RouteMode mode) {
  // The string written for apps must equal kit::kRouteModeApps, because the getter compares with
  // that constant and would otherwise read the choice back as all.
  if (const auto s = store()) s->setObject(kit::Object(std::string(rawValue(mode))), kRouteModeKey);
}

std::int64_t SettingsModel::categoriesOffMask() const {
  const auto s = store();
  // A mask of 0 has no bit set, so a missing store turns no category off.
  return s ? s->integerForKey(kCategoriesOffKey) : 0;
}

std::vector<SettingsModel::Option> SettingsModel::themeOptions() const {
  // The ids are the same strings that theme() returns and setTheme() stores; only the labels may
  // be translated.
  return {{"system", text("System")}, {"light", text("Light")}, {"dark", text("Dark")}};
}

std::vector<SettingsModel::Option> SettingsModel::routeOptions() const {
  return {{"all", text("Whole computer through the VPN")}, {"apps", text("Only the apps I choose")}};
}

std::vector<SettingsModel::KeyboardRow> SettingsModel::keyboardRows() const {
  const std::string protection = brand_.protectionName().value_or(text("Protection"));
  // The whole pattern is the lookup key, with %@ standing for the protection name, so the name is
  // filled in after translation.
  constexpr std::string_view pages = "Home · %@ · Apps · Map · Timeline · eSIM · Account";
  return {
      {text("Connect / Disconnect"), std::string(kConnectShortcut)},
      {texts_.localized(pages, pages, {protection}), pageShortcut(Page::home) + " – " + pageShortcut(Page::account)},
  };
}

std::string SettingsModel::connectOnLaunchLabel() const {
  return texts_.localized("Connect when %@ opens", "Connect when %@ opens", {brand_.displayName()});
}

std::string SettingsModel::routingCaption() const {
  return text(
      "With \"Only the apps I choose\", this computer keeps its own network, routes and DNS; apps set to Through VPN "
      "on the Apps page go through the tunnel, which scores and filters them (their names are looked up by this "
      "computer's own resolver first). Apps outside the tunnel get only the Protect Mode verdicts already cached, "
      "not the block lists and no new checks. Takes effect on the next connect.");
}

std::optional<std::string> SettingsModel::protectOnlyLabel() const {
  // No protection name means there is nothing to offer, so the label and its caption are both
  // absent.
  const auto name = brand_.protectionName();
  if (!name) return std::nullopt;
  return texts_.localized("%@ only, without the VPN", "%@ only, without the VPN", {*name});
}

std::optional<std::string> SettingsModel::protectOnlyCaption() const {
  if (!brand_.protectionName()) return std::nullopt;
  // %1$@ is a positional placeholder: the single argument, the brand's display name, fills both
  // places.
  constexpr std::string_view caption =
      "While the VPN is off, the firewall extension blocks the lists you switched on and checks new destinations "
      "with %1$@ by itself; your own Trust and Block rules apply. The same device id and destination names are sent "
      "as when connected, never a name on your local network; they leave over your own connection, so %1$@ sees "
      "your real IP address. Nothing changes while the VPN is on.";
  return texts_.localized(caption, caption, {brand_.displayName()});
}

// The desktop name may be a colon-separated list, tried from left to right without regard to case.
// For "ubuntu:GNOME", "ubuntu" matches nothing, then "gnome" selects the GNOME command alone. A
// missing, empty or unknown value returns both commands, GNOME first.
std::vector<DesktopCommand> notificationSettingsCommands(const std::optional<std::string>& currentDesktop) {
  const DesktopCommand gnome{"gnome-control-center", {"notifications"}};
  const DesktopCommand kde{"systemsettings", {"kcm_notifications"}};
  std::string_view rest = currentDesktop ? std::string_view(*currentDesktop) : std::string_view();
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string name = ss::text::ascii_lower_copy(rest.substr(0, colon));
    // Without a further colon the rest becomes empty, which ends the loop; adding 1 to npos would
    // wrap to 0 and repeat the same name forever.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (name == "gnome") return {gnome};
    if (name == "kde") return {kde};
  }
  return {gnome, kde};
}

}  // namespace sarn::app
