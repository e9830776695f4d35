// MacTunnelController: the app's one tunnel controller. It alone saves the tunnel's configuration,
// starts and stops the tunnel and hands it the per-connection settings through the shared settings
// store (the WireGuard-over-TCP profile, whose private key that store must never hold, through the
// tunnel service instead); it follows the tunnel's status, polls its byte counters once a second
// and its Guardian state every 5 seconds while connected, and publishes state, connected date,
// rates, totals and the last error to every view. Main queue only; its delays are settings so that
// tests run on manual time.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/settings/secret_text.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>
#include <sarnvpn/connection/tunnel_extension.hpp>
#include <sarnvpn/connection/tunnel_statistics.hpp>
#include <sarnvpn/connection/vpn_preferences.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

class MacTunnelController final : public TunnelControl {
 public:
  using Clock = MainQueue::Clock;

  struct Timing {
    Clock::duration connectTimeout = std::chrono::seconds(30);  // when the check runs after a start
    Clock::duration connectTimeoutElapsed = std::chrono::seconds(29);  // what the check wants elapsed
    Clock::duration reconnectDelay = std::chrono::milliseconds(1500);  // after a region change
    Clock::duration statsInterval = std::chrono::seconds(1);
    Clock::duration guardianInterval = std::chrono::seconds(5);
  };

  struct Services {
    MainQueue* queue = nullptr;
    std::shared_ptr<VpnPreferences> preferences;
    std::shared_ptr<TunnelSession> session;
    // Activation of the tunnel service; used only when the bundle identifier ends in "sysext".
    std::shared_ptr<TunnelExtension> extension;
    std::string tunnelBundleID;
    std::string displayName;
    StoreProvider store;                              // none: the key reads and writes are skipped
    std::shared_ptr<const kit::Localizer> texts;      // none: the English texts
    std::function<void()> refreshConfiguration;       // starts the remote configuration refresh
    std::function<std::string()> clientID;
    std::function<std::vector<std::string>()> transportOrder;
    std::function<std::optional<SecretText>()> wgtcpProfile;  // may block: runs on `background`
    BlockingQueue background;
    std::shared_ptr<AccountStore> account;            // default: none signed in
    std::shared_ptr<GuardStore> guardStore;           // default: no log
    GuardianCenter* guardian = nullptr;               // default: a stand-in
    std::shared_ptr<GuardianSource> guardianSource;   // default: the first-party-filtered live source
    std::function<platform::Date()> now = platform::Date::now;
    Timing timing;
    // Whatever the services above need kept alive as long as the controller (destroyed last).
    std::vector<std::shared_ptr<void>> keepAlive;
  };

  explicit MacTunnelController(Services services);
  ~MacTunnelController() override;

  // TunnelControl
  void start() override;
  void toggle() override;
  void selectRegion(std::string_view region) override;
  void dismissError() override { clearError(); }

  void connect();
  void fail(std::string text);
  void clearError();
  // Follows the tunnel without connecting: the status observer and the adoption of an existing
  // configuration, without what start() does besides. For tools that only watch.
  void observe();
  // True once the configurations read at start-up (or by observe()) have been looked at.
  bool adopted() const { return adopted_; }
  // Runs `f` once that has happened (at once when it has).
  void whenAdopted(std::function<void()> f);

  std::string selectedRegion() const;
  // The configuration the controller works with, if any.
  const std::optional<TunnelConfiguration>& manager() const { return manager_; }
  bool statsTimerRunning() const { return statsTimer_.has_value(); }
  bool guardianPolling() const { return guardianTask_ && !guardianTask_->finished; }
  // The first-party-filtered source the controller polls; the Guardian screens send through it too.
  const std::shared_ptr<GuardianSource>& guardianSource() const { return s_.guardianSource; }

  // The texts of the activation outcomes that stop a connect.
  std::string approvalText() const;
  std::string rebootText() const;

  // The provider configuration of every configuration the controller saves.
  static nlohmann::json providerConfiguration();

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);

  void registerObserver();
  void loadManagers(ControlResult<VpnPreferences::Configurations> list);
  void adopt(std::optional<TunnelConfiguration> manager, bool connectOnLaunch);
  void publishWgtcpProfile(bool wanted);
  void handOverProfile(std::function<void()> then);
  void sendStart(const std::string& identifier);
  void installAndStart(ControlResult<VpnPreferences::Configurations> list);
  TunnelConfiguration configure(TunnelConfiguration c) const;
  void startTunnel(TunnelConfiguration c);
  void checkConnectTimeout(Clock::time_point startedAt, std::string identifier);
  void stopTunnel();
  void stopMatchingTunnel(const VpnPreferences::Configurations& list);
  void handleActivation(const TunnelExtension::Outcome& outcome);

  void applyStatus(const SessionStatusChange& change);
  void update(SessionStatus status);
  void startStatsTimer();
  void stopStatsTimer();
  void scheduleStatsTick();
  void requestStats();
  void applyCounters(TunnelCounters sample);
  struct GuardianTask {
    std::uint64_t id = 0;
    bool cancelled = false;
    bool finished = false;
    bool sleeping = false;
    MainQueue::TimerId sleep = 0;
  };
  void startGuardianPolling();
  void cancelGuardianTask();
  void guardianLoop(const std::shared_ptr<GuardianTask>& task);
  void guardianPass(const std::shared_ptr<GuardianTask>& task);

  void setState(VpnState s);
  void change(const std::function<void(TunnelFields&)>& edit);
  std::shared_ptr<kit::SharedDefaults> store() const;
  std::string localized(std::string_view key, std::string_view english, std::initializer_list<kit::LocalizerArg> args) const;

  std::vector<std::shared_ptr<void>> keepAlive_;  // destroyed after everything else
  Services s_;
  std::shared_ptr<InertGuardianCenter> inertCenter_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();

  std::optional<TunnelConfiguration> manager_;
  bool started_ = false;
  bool observing_ = false;
  bool adopted_ = false;
  std::vector<std::function<void()>> onAdopted_;

  // The WireGuard-over-TCP profile of the latest connect, on its way to the tunnel service.
  struct ProfileHandOver {
    std::uint64_t generation = 0;
    bool ready = false;      // known (none: no profile, the service's is removed)
    bool handed = false;     // sent to the service
    bool startSent = false;  // the connect's start went without it
    std::optional<nlohmann::json> value;
  };
  ProfileHandOver profile_;

  // The statistics timer: its generation (a stopped timer's ticks and replies are dropped), the
  // pending tick and when it is due.
  std::optional<std::uint64_t> statsTimer_;
  std::uint64_t statsGeneration_ = 0;
  MainQueue::TimerId statsTick_ = 0;
  Clock::time_point statsDue_{};
  StatsSession stats_;

  // The Guardian polling task started last; an earlier one may still finish a pass.
  std::shared_ptr<GuardianTask> guardianTask_;
  std::uint64_t nextGuardianTask_ = 0;
};

}  // namespace sarn::app
