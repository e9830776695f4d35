// The shield record that a shield widget reads, the identifiers of the shield widget and controls,
// the notification categories of Guardian alerts, and the widget surfaces of the brand.
#pragma once

#include <SarnVPNKit/widget_records.hpp>
#include <platform/notification_content.hpp>

#include <atomic>
#include <functional>

namespace sarn::kit {

class WidgetShieldState {
 public:
  static constexpr std::string_view key = "widget.shield";

  struct Notice {
    enum class Kind { blocked, flagged, unusual };
    static std::string_view rawValue(Kind k);
    static std::optional<Kind> kindFrom(std::string_view raw);

    Kind kind = Kind::blocked;
    std::string host;
    Date at;

    static std::optional<Notice> fromJSON(const nlohmann::json& j);
    std::optional<nlohmann::json> toJSON() const;
    friend bool operator==(const Notice&, const Notice&) = default;
  };

  // "day" is the day key of `at` in the current calendar.
  WidgetShieldState(bool enabled, std::int64_t flaggedToday, std::optional<Notice> latest, Date at);

  bool enabled() const { return enabled_; }
  std::int64_t flaggedToday() const { return flaggedToday_; }
  const std::optional<Notice>& latest() const { return latest_; }
  const std::string& day() const { return day_; }
  Date at() const { return at_; }

  // The record in the brand's shared store, or none.
  static std::optional<WidgetShieldState> current();
  // Stores this record in the brand's shared store; nothing when it cannot be encoded or there is none.
  void save() const;
  // The flagged count when the record is of the day of `now`; 0 for an earlier day's record.
  std::int64_t flagged(Date now) const;
  // The protection switch: SharedKeys::guardianEnabled when it holds a boolean, else on.
  static bool switchOn();
  // How many of the Guardian notifier's once-per-day markers carry today's day text.
  static std::int64_t flaggedToday(Date now);

  // The same readings over a given store (the brand's one above).
  static std::optional<WidgetShieldState> current(SharedDefaults* store);
  void save(SharedDefaults* store) const;
  static bool switchOn(SharedDefaults* store);
  static std::int64_t flaggedToday(Date now, SharedDefaults* store);

  static std::optional<WidgetShieldState> fromJSON(const nlohmann::json& j);
  std::optional<nlohmann::json> toJSON() const;
  friend bool operator==(const WidgetShieldState&, const WidgetShieldState&) = default;

 private:
  WidgetShieldState() = default;
  bool enabled_ = false;
  std::int64_t flaggedToday_ = 0;
  std::optional<Notice> latest_;
  std::string day_;
  Date at_;
};

struct ShieldKinds {
  static constexpr std::string_view status = "shield.status";
  static constexpr std::string_view esim = "shield.esim";
  static constexpr std::string_view connectionControl = "shield.control.connection";
  static constexpr std::string_view protectionControl = "shield.control.protection";
};

struct ShieldNotification {
  static constexpr std::string_view blockedCategory = "shield.blocked";
  static constexpr std::string_view flaggedCategory = "shield.flagged";
  static constexpr std::string_view unusualCategory = "shield.unusual";
  static constexpr std::string_view summaryCategory = "shield.summary";
  static constexpr std::string_view blockAction = "shield.block";
  static constexpr std::string_view trustAction = "shield.trust";
  static constexpr std::string_view detailsAction = "shield.details";
  static constexpr std::string_view hostKey = "shieldHost";
  static constexpr std::string_view kindKey = "shieldKind";

  static std::string_view category(WidgetShieldState::Notice::Kind kind);
  // Sets the category and adds the host and kind to the user info, keeping its other entries.
  static void decorate(platform::NotificationContent& content, WidgetShieldState::Notice::Kind kind,
                       std::string_view host);
};

// The brand's widget surfaces. There are no system widgets on Linux: a reload request is counted
// and handed to a hook that a host (the tray app) may install.
struct SystemSurfaces {
  static bool brandWidgets();
  static bool enabled() { return brandWidgets(); }
  static void reloadAll();

  static std::uint64_t reloadCount();
  static void setReloadHook(std::function<void()> hook);
};

}  // namespace sarn::kit
