// LiveMacFirewall: the app's one firewall controller. It reads what sarn-filterd writes (flows,
// questions, protect report) whenever the filter announces a change, drops a question once it is
// 21 seconds old, exports the first-party list for the filter, writes the rules and the answers,
// and builds the Apps page's rows. Main queue only; the files go through FirewallStore.
#pragma once

#include <sarnvpn/connection/tunnel_extension.hpp>
#include <sarnvpn/firewall/app_directory.hpp>
#include <sarnvpn/firewall/extension_control.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/main_queue.hpp>

#include <FirewallModel/firewall_store.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/date.hpp>
#include <platform/notify_center.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app {

class LiveMacFirewall final : public MacFirewall {
 public:
  // How long a question is shown: the filter gives up on it a second earlier.
  static constexpr double kAskLifetime = 21.0;
  static constexpr double kMinExpiryDelay = 0.2;
  // A far-future question (a clock jump, an edited file) is looked at again at least daily.
  static constexpr double kMaxExpiryDelay = 86400.0;
  static constexpr double kProtectReportFresh = 180.0;
  static constexpr double kSilentAfter = 300.0;

  struct Services {
    MainQueue* queue = nullptr;
    std::shared_ptr<const firewall::FirewallStore> store;
    std::string group;                               // the application group
    std::shared_ptr<platform::NotifyCenter> notify;  // none: nothing observed or posted
    StoreProvider defaults;                          // the app's settings store; none: protect-only off
    MacAskNotifier* notifier = nullptr;              // none: the questions go nowhere
    std::shared_ptr<AppDirectory> apps;              // none: no app is found
    std::shared_ptr<ExtensionControl> extensions;    // none: the loads never complete
    // The system's side of "Turn on" for each service; none: nothing to install, the
    // configuration is saved at once.
    std::shared_ptr<TunnelActivator> filterActivator;
    std::shared_ptr<TunnelActivator> proxyActivator;
    std::string displayName;                         // the brand's, in the restart text
    std::shared_ptr<const kit::Localizer> texts;     // none: the English texts
    std::function<platform::Date()> now = platform::Date::now;
    // The first-party entries the filter exempts; default: the kit's current set.
    std::function<std::vector<std::string>()> firstParty;
    // The start of the local day; default: the user's calendar.
    std::function<std::optional<platform::Date>(platform::Date)> startOfDay;
  };

  // Runs the start-up: rules, flows, questions, protect report, first-party export, the three
  // observations and the configuration loads.
  explicit LiveMacFirewall(Services services);
  ~LiveMacFirewall() override;

  bool isProtectOnlyActive() const override;
  bool isExtensionSilent() const override;
  std::optional<std::string> sharedFilePath(std::string_view name) const override;

  void setPolicy(const std::string& app, firewall::FWAppRule::Policy policy) override;
  void setRoute(const std::string& app, firewall::FWAppRule::Route route) override;
  void setHostRule(const std::string& app, const std::string& host, std::optional<firewall::FWVerdict> verdict) override;
  std::optional<firewall::FWVerdict> hostRule(const std::string& app, const std::string& host) const override;
  void changeRules(const std::function<void(firewall::FWRules&)>& change) override;
  void saveRules() override;
  void setProtectOnly(bool on) override;
  void answer(const firewall::FWAsk& ask, firewall::FWVerdict verdict, firewall::FWAnswer::Scope scope) override;
  void answer(const std::vector<firewall::FWAsk>& asks, firewall::FWVerdict verdict,
              firewall::FWAnswer::Scope scope) override;
  std::vector<Destination> destinations(std::string_view app) const override;
  AppIdentity appIdentity(const std::string& app) override;
  void activate(Service service) override;
  void checkAgain(Service service) override;
  void askForApproval(Service service) override;

  void reloadFlows();
  void reloadAsks();
  void reloadProtectState();
  void exportFirstParty();
  void rebuildApps();
  void pushAsksToNotifier();
  void updateFilterStatus(const ExtensionControl::Loaded& loaded);
  void updateProxyStatus(const ExtensionControl::Loaded& loaded);

  // The activation request in flight for the service, if any.
  std::optional<ActivationDelegate::RequestId> activation(Service service) const { return delegate(service).request; }
  std::string restartText() const;

  bool ready() const { return ready_; }
  // The pending re-read of the questions, if any.
  std::optional<MainQueue::TimerId> askExpiry() const { return askExpiry_; }
  ExtensionControl& extensions() { return *s_.extensions; }

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);

  // Answers the activation requests of one service.
  struct Activation final : ActivationDelegate {
    LiveMacFirewall* owner = nullptr;
    Service service = Service::filter;
    std::optional<RequestId> request;
    void requestNeedsUserApproval(RequestId id) override;
    void requestDidFinish(RequestId id, Result result) override;
    void requestDidFail(RequestId id, std::string description) override;
  };
  Activation& delegate(Service s) { return s == Service::filter ? filterActivation_ : proxyActivation_; }
  const Activation& delegate(Service s) const { return s == Service::filter ? filterActivation_ : proxyActivation_; }
  void setStatus(Service s, Status status);
  const Status& statusOf(Service s) const { return s == Service::filter ? status() : proxyStatus(); }
  void configure(Service s, const ExtensionControl::Loaded& loaded);
  void startProxyTunnel();

  void setAsks(std::vector<firewall::FWAsk> asks);
  void editRule(const std::string& app, const std::function<void(firewall::FWAppRule&)>& change);
  void commitRules(firewall::FWRules rules);
  void post(std::string_view name);
  double now() const { return s_.now().unixSeconds(); }

  Services s_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  bool ready_ = false;
  std::optional<MainQueue::TimerId> askExpiry_;
  std::optional<std::vector<std::string>> exportedFirstParty_;
  std::map<std::string, AppIdentity, std::less<>> infoCache_;
  bool answerFailureLogged_ = false;
  Activation filterActivation_;
  Activation proxyActivation_;
  ActivationDelegate::RequestId nextRequest_ = 1;
  // Last: they end first, so no handler runs while the rest is torn down.
  std::vector<platform::NotifyObservation> observations_;
};

}  // namespace sarn::app
