// The Guardian panel of the Protection page: a status card (is protection on, today's refused
// count, what protection does, how many destinations were checked against which list) above the
// traffic sections. It owns the traffic model of its identity, loads everything when it appears,
// asks the tunnel again every 5 seconds while it shows, and refreshes after each change of the
// VPN status's kind and of the Guardian switch. Main queue only; answers that arrive after the
// panel is gone write nothing.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_traffic_model.hpp>
#include <sarnvpn/guardian/rules_page_model.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>
#include <sarnvpn/shell/vpn_state.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit {
class LocaleFormats;
class Localizer;
}  // namespace sarn::kit

namespace sarn::app {

class TunnelControl;

// What the panel's texts name and how they are written; shared by the panel's view models.
struct GuardianPanelTexts {
  std::optional<std::string> protectionName;    // the brand's, shown as written
  std::string displayName;                      // the product's
  const kit::Localizer* texts = nullptr;        // default: the process's
  const kit::LocaleFormats* formats = nullptr;  // default: the process's
  std::optional<bool> english;                  // the fixed desktop wording; default: usesEnglishUI

  const kit::Localizer& localizer() const;
  const kit::LocaleFormats& locale() const;
  bool usesEnglish() const;
  std::string localized(std::string_view english) const;
  // The protection name, else the localised "Protection".
  std::string title() const;
  // The protection name, else the display name.
  std::string nameOrProduct() const;
};

class GuardianSheetModel {
 public:
  static constexpr std::chrono::seconds kLiveInterval{5};
  using Done = std::function<void()>;

  struct Services {
    MainQueue* queue = nullptr;                      // required: the live loop's timer
    std::shared_ptr<GuardianSource> source;          // the snapshots and notes; none: never a snapshot
    std::shared_ptr<GuardianTrafficSource> traffic;  // what the owned traffic model reads; required
    GuardianCenter* center = nullptr;                // held weakly; none: nothing counted
    std::shared_ptr<GuardStore> log;                 // today's refusals; none: not asked
    StoreProvider store;                             // the Guardian switch and the saved report
    std::function<bool()> scoringEnabled;            // default: the stored configuration's
    TunnelControl* tunnel = nullptr;                 // a change of its state's kind refreshes; must outlive
    Signal* switchChanged = nullptr;                 // the Guardian switch was written; must outlive
    GuardianPanelTexts texts;
    std::function<platform::Date()> now;             // default: the clock
    MainQueue::Clock::duration interval = kLiveInterval;
    bool inlineLoop = true;  // the live loop runs only in the page's own panel
  };

  explicit GuardianSheetModel(Services services);
  ~GuardianSheetModel();
  GuardianSheetModel(const GuardianSheetModel&) = delete;
  GuardianSheetModel& operator=(const GuardianSheetModel&) = delete;

  GuardianTrafficModel& traffic() const { return *traffic_; }
  const std::shared_ptr<GuardianTrafficModel>& trafficShared() const { return traffic_; }
  // The snapshot and the local tick, shared with the traffic sections and the report.
  const std::shared_ptr<GuardianBinding>& binding() const { return binding_; }
  const std::optional<kit::GuardianSnapshot>& snap() const { return binding_->snapshot(); }
  std::int64_t localTick() const { return binding_->localTick(); }
  std::int64_t stateTick() const { return stateTick_; }
  std::int64_t checkedCount() const { return checkedCount_; }
  const Services& services() const { return s_; }

  // A snapshot, scoring on in the configuration, and the stored switch not false.
  bool protectionOn() const;
  std::string title() const { return s_.texts.title(); }
  // "<name> · On".
  std::string onTitle() const;
  std::string offPill() const;
  std::string blockedTodayLine() const;
  std::string statusDescription() const;
  std::string checkedLine() const;
  // A "yyyy-MM-dd" day in the locale's abbreviated form; any other text as it is.
  static std::string guardianDateStamp(std::string_view text, const kit::LocaleFormats& formats);

  // The panel shows: the full load, then the live loop's first pass after the interval.
  void appear();
  // The panel is hidden: the loop's timer is cancelled; nothing runs after.
  void disappear();
  bool appeared() const { return appeared_; }
  // The full load (today's count, the centre's pass, the snapshot, the traffic, the checked count).
  void loadOnAppear(Done done = {});
  // Snapshot, traffic, then the state tick.
  void refreshAfterChange(Done done = {});
  // Scores now, reloads, then counts the cache afresh.
  void refreshAction(Done done = {});
  // Clear: enabled only while the traffic list has rows.
  bool canClear() const;
  void clearTraffic(Done done = {});

  // After any change the panel shows.
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);
  void schedule();
  void livePass();
  void setSnap(std::optional<kit::GuardianSnapshot> snap);
  void bumpStateTick();

  Services s_;
  std::shared_ptr<GuardianTrafficModel> traffic_;
  std::shared_ptr<GuardianBinding> binding_ = std::make_shared<GuardianBinding>();
  std::int64_t stateTick_ = 0;
  std::int64_t checkedCount_ = 0;
  bool appeared_ = false;
  std::optional<MainQueue::TimerId> timer_;
  std::optional<VpnState::Kind> lastKind_;
  Signal::Subscription trafficChanged_;
  Signal::Subscription bindingChanged_;
  Signal::Subscription centerChanged_;
  Signal::Subscription tunnelChanged_;
  Signal::Subscription switchChanged_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
