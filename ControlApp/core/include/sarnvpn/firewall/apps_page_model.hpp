// AppsPageModel: the Apps page's rules without Qt. Which sections show, the two service cards,
// the health warning, the Protect-only strip, the app list (filter, footer, row summary, marks,
// badge) and the app detail (table layout and cells). Texts are looked up with the English text
// as key, whole numbers as "%lld"; parts are joined after the lookup.
#pragma once

#include <sarnvpn/firewall/ask_groups.hpp>
#include <sarnvpn/settings/settings_model.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/vpn_state.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

// The whole seconds from `at` to `now` (truncated toward zero; negative for a date ahead) as
// "S sec. ago", "M min. ago" or "H h ago".
std::string ageText(double at, double now, const kit::Localizer& texts);

// Removes the app's rules (policy, route, host lists) and saves the rules.
void forgetRules(MacFirewall& fw, const std::string& app);

class AppsPageModel {
 public:
  struct Context {
    const MacFirewall& fw;
    VpnState tunnel;
    std::string displayName;
    std::optional<std::string> protectionName;
    SettingsModel::RouteMode routeMode = SettingsModel::RouteMode::all;  // SharedKeys::routeMode
    const kit::Localizer& texts;
    double now = 0;  // seconds since 1970
  };

  struct Sections {
    bool filterCard = false, health = false, proxyCard = false, strip = false, questions = false;
    friend bool operator==(const Sections&, const Sections&) = default;
  };
  using Service = MacFirewall::Service;
  struct Card {
    std::string symbol;  // "lock.shield", "arrow.triangle.branch"
    std::string title;
    std::string status;
    bool approval = false;  // "Ask for Approval" and "Check again"; else one "Turn on"
    friend bool operator==(const Card&, const Card&) = default;
  };
  struct Strip {
    bool active = false;  // protecting on its own while the tunnel is down
    std::string symbol;   // "shield.lefthalf.filled" (brand crimson) when active, else "shield" (secondary)
    std::string title;
    std::string status;
    friend bool operator==(const Strip&, const Strip&) = default;
  };
  struct Mark {
    std::string symbol;
    std::string colour;  // a Palette name or a system colour: "secondary", "brandCrimson", "deepCrimson", "green", "orange"
    std::string tooltip;
    friend bool operator==(const Mark&, const Mark&) = default;
  };
  enum class TableLayout { wide, medium, narrow };
  struct Column {
    std::string title;
    double width = 0;
    bool minimum = false;  // at least this wide, taking what is left
    friend bool operator==(const Column&, const Column&) = default;
  };
  struct DestinationCells {
    std::string dotColour;  // "deepCrimson", "orange", "green"
    std::string host;
    std::string details;    // medium and narrow only: "· " and the parts
    std::string tooltip;
    std::string port;
    std::string count;
    std::string last;
    std::string why;
    friend bool operator==(const DestinationCells&, const DestinationCells&) = default;
  };

  // The question bar: the first group's app, what it wants, how many more apps wait, the answers.
  struct Answer {
    std::string title;
    firewall::FWVerdict verdict;
    firewall::FWAnswer::Scope scope;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct QuestionBar {
    AskGroup group;
    std::string name;       // shown bold
    std::string reach;      // " wants to reach "
    std::string host;       // shown bold
    std::string rest;       // " · 443 UDP" or " and 2 more"
    std::string detail;     // second line
    std::string waiting;    // "" when this is the only app
    std::vector<Answer> allow, block;
    friend bool operator==(const QuestionBar&, const QuestionBar&) = default;
  };
  // The toolbar.
  struct ModeOption {
    firewall::FWRules::Mode mode;
    std::string title;
  };

  explicit AppsPageModel(Context context) : c_(std::move(context)) {}

  Sections sections() const;
  Card card(Service service) const;
  std::string statusText(Service service) const;
  std::string cardButtonTitle(bool approvalButton) const;
  std::string healthTitle() const;
  std::string healthText() const;
  Strip strip() const;
  bool stripActive() const;
  std::string protectOnlyStatusText(bool active) const;

  // The first app's id when nothing is selected yet.
  std::optional<std::string> selectFirstApp(const std::optional<std::string>& selected) const;
  std::vector<MacFirewall::AppInfo> filteredApps(std::string_view filter) const;
  // The "No connections seen yet" overlay: with no apps at all, whatever the filter.
  bool showsEmptyOverlay() const { return c_.fw.apps().empty(); }
  std::string listFooterText() const;
  std::string destinationSummary(const MacFirewall::AppInfo& app) const;
  std::optional<Mark> routeMark(const std::string& app) const;
  std::optional<Mark> policyMark(firewall::FWAppRule::Policy policy) const;
  std::optional<std::string> badge(std::int64_t blocked) const;

  // The selected app's row in the controller's apps (not the filtered list).
  std::optional<MacFirewall::AppInfo> selectedApp(const std::optional<std::string>& selected) const;
  firewall::FWAppRule::Route route(const std::string& app) const;
  bool hasRule(const std::string& app) const;
  bool routePickerEnabled() const { return c_.fw.proxyStatus().is(MacFirewall::Status::Kind::active); }
  std::string forgetTitle(const MacFirewall::AppInfo& app) const;
  template <typename T>
  struct Option {
    T value;
    std::string title;
  };
  std::vector<Option<firewall::FWAppRule::Route>> routeOptions() const;
  std::vector<Option<firewall::FWAppRule::Policy>> policyOptions() const;
  std::string routeTooltip() const;
  std::string policyTooltip() const;

  static TableLayout tableLayout(double width);
  std::vector<Column> columns(TableLayout layout) const;
  DestinationCells cells(const MacFirewall::Destination& d, TableLayout layout) const;
  std::string reasonLabel(std::string_view reason) const;
  // "—", "Allow" or "Block": the host's rule.
  std::string ruleChoice(const std::string& app, const std::string& host) const;

  std::vector<AskGroup> askGroups() const { return groupAsks(c_.fw.asks()); }
  // None without questions; `nameOf` gives an app's display name.
  std::optional<QuestionBar> questionBar(const std::function<std::string(const std::string&)>& nameOf) const;
  // Answers every question of the group.
  static void answer(MacFirewall& fw, const AskGroup& group, const Answer& answer);

  std::string assistantTitle() const;  // "Ask " and the brand's name
  std::string modeTitle() const { return text("Mode"); }
  std::vector<ModeOption> modeOptions() const;
  std::string modeTooltip() const;
  std::string protectModeTitle() const { return text("Protect Mode"); }
  std::string protectModeTooltip() const;
  // Each sets the controller's rules and saves them.
  static void setMode(MacFirewall& fw, firewall::FWRules::Mode mode);
  static void setProtectMode(MacFirewall& fw, bool on);

  // Short local time of day in the interface's language (ICU).
  static std::string shortTime(double unixSeconds, const std::string& language);

  std::string text(std::string_view english) const { return c_.texts.localized(english, english); }

 private:
  std::string age(double at) const { return ageText(at, c_.now, c_.texts); }
  Context c_;
};

}  // namespace sarn::app
