// GuardianNotifier: the tunnel's Guardian alerts (a destination newly flagged, blocked, or with
// unusual traffic) as user notifications, at most three per call and one per host, kind and day.
// Its only memory is the settings key "guardianNotifiedDay": {"<kind>|<host>": "yyyy-MM-dd"}, of
// which only today's entries count and are kept. Texts come from the installed bundle in the
// language the app stored under "appPreferredLanguages" (absent: English), since a root daemon
// does not run in the user's locale.
#pragma once

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shield.hpp>
#include <platform/user_notification_center.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

class GuardianNotifier {
 public:
  enum class Kind { flagged, blocked, unusual };
  static std::string_view rawValue(Kind kind);
  static WidgetShieldState::Notice::Kind noticeKind(Kind kind);

  struct AlertItem {
    std::string host;
    std::string body;
  };

  static constexpr std::string_view alertsKey = "shieldAlerts";
  static constexpr std::string_view notifiedKey = "guardianNotifiedDay";
  static constexpr std::string_view languagesKey = "appPreferredLanguages";
  static constexpr std::size_t maxPerCall = 3;

  struct Options {
    std::shared_ptr<platform::UserNotificationCenter> center;
    // The settings store at each call; none (or an empty function) when there is no store.
    std::function<std::shared_ptr<SharedDefaults>()> store;
    std::function<Date()> now = Date::now;
    Calendar calendar = Calendar::current();
    // Where the bundle's string tables are; empty: beside the installed Info.plist.
    std::filesystem::path stringsDirectory;
  };

  explicit GuardianNotifier(Options options);

  // The process's notifier: the spool centre in the brand's shared directory, the brand's store,
  // the system clock and time zone, the installed bundle.
  static GuardianNotifier& shared();

  // "shieldAlerts" when it holds a Boolean, else on (no store: on).
  bool alertsOn() const;
  // The bundle's texts in the stored language, made again only when that language changes.
  std::shared_ptr<const Localizer> appBundle() const;
  std::string localized(std::string_view key, std::string_view english,
                        std::initializer_list<LocalizerArg> args = {}) const;

  // Newly flagged scores as `flagged` alerts; the body is the score's context sentence, else its
  // label, else empty.
  void notify(const std::vector<GuardianScore>& scores, std::string_view name) const;
  // At most three alerts of `kind`, one per host, none for a host alerted for `kind` today; only
  // with permission, and only what is posted is marked.
  void notify(Kind kind, const std::vector<AlertItem>& items, std::string_view name) const;
  // Forgets today's marks; delivered notifications stay.
  void clear() const;

  // "yyyy-MM-dd" of `date` in the process's current time zone.
  static std::string dayString(Date date) { return kit::dayString(date); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sarn::kit
