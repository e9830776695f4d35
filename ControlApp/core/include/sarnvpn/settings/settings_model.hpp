// SettingsModel: the settings window's rules. Its tabs; the three choices it owns in the shared
// settings store ("theme", "macConnectOnLaunch", SharedKeys::routeMode), each written at once; the
// notification permission row; the keyboard rows; and the window's texts.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/settings/settings_store.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_keys.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

class SettingsModel {
 public:
  static constexpr std::string_view kThemeKey = "theme";
  static constexpr std::string_view kConnectOnLaunchKey = "macConnectOnLaunch";
  static constexpr std::string_view kRouteModeKey = kit::SharedKeys::routeMode.name;
  static constexpr std::string_view kCategoriesOffKey = "guardianCategoriesOff";

  enum class RouteMode { all, apps };
  // Only the text "apps" exactly is per-app routing; any other text, or none, is "all".
  static RouteMode routeMode(const std::optional<std::string>& stored);
  static std::string_view rawValue(RouteMode mode) { return mode == RouteMode::apps ? kit::kRouteModeApps : kit::kRouteModeAll; }

  struct Tab {
    std::string id;  // "general", "protection", "diagnostics"
    std::string title;
    std::string symbol;
    friend bool operator==(const Tab&, const Tab&) = default;
  };

  struct NotificationRow {
    enum class Action { none, requestAuthorization, openSystemSettings };
    std::string status;
    Action action = Action::none;
    std::string actionTitle;  // empty with no action
    friend bool operator==(const NotificationRow&, const NotificationRow&) = default;
  };
  static NotificationRow notificationRow(MacAskNotifier::Authorization authorization, const kit::Localizer& texts);

  struct KeyboardRow {
    std::string label;
    std::string value;
    friend bool operator==(const KeyboardRow&, const KeyboardRow&) = default;
  };

  struct Option {
    std::string value;
    std::string title;
  };

  SettingsModel(StoreProvider store, const kit::BrandRuntime& brand, const kit::Localizer& texts)
      : store_(std::move(store)), brand_(brand), texts_(texts) {}

  std::vector<Tab> tabs() const;

  // Stored values, or their defaults; setters write the store at once (nothing without a store).
  std::string theme() const;
  void setTheme(const std::string& theme);
  bool connectOnLaunch() const;
  void setConnectOnLaunch(bool on);
  RouteMode routeMode() const;
  void setRouteMode(RouteMode mode);
  // The switched-off Guardian categories, 0 when absent or without a store.
  std::int64_t categoriesOffMask() const;

  std::vector<Option> themeOptions() const;
  std::vector<Option> routeOptions() const;
  std::vector<KeyboardRow> keyboardRows() const;

  std::string connectOnLaunchLabel() const;
  std::string routingCaption() const;
  // With a protection name only.
  std::optional<std::string> protectOnlyLabel() const;
  std::optional<std::string> protectOnlyCaption() const;

  const kit::Localizer& texts() const { return texts_; }
  std::string text(std::string_view english) const { return texts_.localized(english, english); }

 private:
  std::shared_ptr<kit::SharedDefaults> store() const { return store_ ? store_() : nullptr; }

  StoreProvider store_;
  const kit::BrandRuntime& brand_;
  const kit::Localizer& texts_;
};

// The desktop's notification settings: the command of the desktop named by XDG_CURRENT_DESKTOP
// (a colon-separated list); for another desktop, each known one in turn.
struct DesktopCommand {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(const DesktopCommand&, const DesktopCommand&) = default;
};
std::vector<DesktopCommand> notificationSettingsCommands(const std::optional<std::string>& currentDesktop);

// Opens the desktop's notification settings, detached; whether a program was started.
class DesktopSettingsOpener {
 public:
  virtual ~DesktopSettingsOpener() = default;
  virtual bool openNotificationSettings() = 0;
};

}  // namespace sarn::app
