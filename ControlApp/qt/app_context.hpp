// AppContext: the one of each shared object the app's windows use (brand, texts, settings,
// palette, navigation, the tunnel controller and the later areas' controllers), and the hooks by
// which they reach the windows. The app makes one from the installed brand; tests make one with
// fakes. QML reaches it through its engine, never through context properties.
#pragma once

#include "shell/appearance.hpp"
#include "shell/settings.hpp"

#include <sarnvpn/shell/app_delegate.hpp>
#include <sarnvpn/shell/app_notifications.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/web/cashier_api.hpp>
#include <sarnvpn/connection/client_id.hpp>
#include <sarnvpn/home/home_policy.hpp>
#include <sarnvpn/settings/login_item.hpp>
#include <sarnvpn/settings/settings_model.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/web/web_link_router.hpp>
#include <sarnvpn/settings/keychain.hpp>
#include <sarnvpn/shell/main_hop.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/shell/signal.hpp>
#include <sarnvpn/style/palette.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/ask_model.hpp>
#include <platform/notify_center.hpp>

#include <QObject>

#include <functional>
#include <memory>

class QQmlEngine;

namespace sarn::platform::qt {
class DesktopNotifier;
}
namespace sarn::platform {
class NotifyCenter;
}

namespace sarn::app {
namespace esim {
class ESimStore;
class ESimEvents;
class ESimImageCache;
}  // namespace esim

class AppNotifications;
class GuardianSource;
class GuardianTrafficSource;
class MacTrafficAtlas;

class SystemAppearance;

class AppContext final : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    std::shared_ptr<kit::BrandRuntime> brand;
    std::shared_ptr<const kit::Localizer> texts;
    std::shared_ptr<kit::SharedDefaults> store;  // null: no shared directory
    std::unique_ptr<MainQueue> queue;            // default: the GUI thread's
    std::unique_ptr<TunnelControl> tunnel;       // default: made by makeTunnel, else the stand-in
    // Makes the tunnel controller over the context's main queue, Guardian centre, refusal log,
    // account store and client id.
    std::function<std::unique_ptr<TunnelControl>(MainQueue&, GuardianCenter&, std::shared_ptr<GuardStore>,
                                                 std::shared_ptr<AccountStore>, std::shared_ptr<ClientID>)>
        makeTunnel;
    std::shared_ptr<AppNotifications> notifications;  // default: none posted
    std::shared_ptr<GuardStore> guardStore;           // default: made by makeGuardian, else no log
    struct Guardian {
      std::shared_ptr<GuardStore> store;
      std::unique_ptr<GuardianCenter> center;
    };
    // Makes the refusal log and the Guardian centre over the context's main queue and notifications.
    std::function<Guardian(MainQueue&, AppNotifications&)> makeGuardian;
    std::unique_ptr<MacFirewall> firewall;       // default: made by makeFirewall, else the stand-in
    // Makes the firewall controller over the context's main queue and ask notifier.
    std::function<std::unique_ptr<MacFirewall>(MainQueue&, MacAskNotifier&)> makeFirewall;
    std::unique_ptr<MacAskNotifier> askNotifier;  // default: made by makeAskNotifier, else the stand-in
    // Makes the question notifier over the context's queue, notifications, navigation and main
    // window presence; the firewall controller is made after it and reached through `firewall`.
    std::function<std::unique_ptr<MacAskNotifier>(MainQueue&, AppNotifications&, Navigation&, WindowPresence&,
                                                  std::function<MacFirewall*()> firewall)>
        makeAskNotifier;
    // The process's one centre of change notifications between processes; may stay null.
    std::shared_ptr<platform::NotifyCenter> notifyCenter;
    std::unique_ptr<GuardianCenter> guardian;
    std::unique_ptr<Keychain> keychain;          // may stay null in tests
    std::unique_ptr<Clipboard> clipboard;        // default: the desktop's
    std::unique_ptr<UrlOpener> urlOpener;        // default: the desktop's opener
    std::unique_ptr<HomePolicy> homePolicy;      // default: the stored configuration's
    // The settings window and the web links.
    std::shared_ptr<ClientID> clientID;          // default: over the keychain (a new id each run without one)
    BlockingQueue blocking;                      // default: Qt's global thread pool
    std::shared_ptr<const platform::HttpClient> http;  // default: a direct session
    std::unique_ptr<LoginItem> loginItem;        // default: this program in the user's autostart folder
    std::unique_ptr<DesktopSettingsOpener> desktopSettings;  // default: the desktop's settings program
    std::shared_ptr<kit::SharedDefaults> appDefaults;  // default: the app's own (AppDefaults), else none
    std::shared_ptr<AccountStore> account;       // default: the live store over the parts above
    // The Guardian screens' source of tunnel messages; default: the tunnel controller's, else none.
    std::shared_ptr<GuardianSource> guardianSource;
    // The traffic atlas's flow table and score cache; default: the Guardian source's, else none.
    std::shared_ptr<GuardianTrafficSource> trafficSource;
    // Wall time for the traffic atlas and its pages; default: the system's.
    std::function<platform::Date()> wallClock;
    std::string esimBase;  // the eSIM service; default: the service host setting's
    // The on-device model behind Ask; default: made on first use from the "askModelPath" setting.
    std::unique_ptr<platform::AskModel> askModel;
  };
  // What the windows ask of the app around them; set by whoever shows the windows.
  struct WindowHooks {
    std::function<void()> openMain;
    std::function<void()> openSettings;
    std::function<void()> togglePanel;
    std::function<void()> activate;
    std::function<void()> quit;
    std::function<bool()> mainWindowVisible;
  };

  explicit AppContext(Parts parts, QObject* parent = nullptr);
  ~AppContext() override;
  // The parts of the installed app: Info.plist, the shared store, the user's keychain, the tunnel
  // controller over the tunnel daemon, the refusal log, the Guardian centre and the question
  // notifier, with the app's notifications through `notifier` (null: none started).
  static Parts installedParts(platform::qt::DesktopNotifier* notifier = nullptr);

  // Makes `engine`'s QML singletons read this context.
  void attach(QQmlEngine& engine);
  static AppContext* of(QQmlEngine* engine);

  kit::BrandRuntime& brand() { return *parts_.brand; }
  const kit::Localizer& texts() const { return *parts_.texts; }
  Settings& settings() { return *settings_; }
  AppearanceState& appearance() { return *appearance_; }
  const Palette& palette() const { return *palette_; }
  MainQueue& queue() { return *parts_.queue; }
  TunnelControl& tunnel() { return *parts_.tunnel; }
  Navigation& navigation() { return navigation_; }
  MacFirewall& firewall() { return *parts_.firewall; }
  platform::NotifyCenter* notifyCenter() { return parts_.notifyCenter.get(); }
  MacAskNotifier& askNotifier() { return *parts_.askNotifier; }
  // Follows the windows' hook; `changed` is emitted by whoever shows the windows.
  WindowPresence& windowPresence() { return presence_; }
  GuardianCenter& guardian() { return *parts_.guardian; }
  const std::shared_ptr<GuardStore>& guardStore() const { return parts_.guardStore; }
  AppNotifications& notifications() { return *parts_.notifications; }
  Keychain* keychain() { return keychain_.get(); }
  Clipboard& clipboard() { return *parts_.clipboard; }
  UrlOpener& urlOpener() { return *parts_.urlOpener; }
  HomePolicy& homePolicy() { return *parts_.homePolicy; }
  ClientID& clientID() { return *parts_.clientID; }
  const std::shared_ptr<ClientID>& clientIDShared() const { return parts_.clientID; }
  const BlockingQueue& blocking() const { return parts_.blocking; }
  LoginItem& loginItem() { return *parts_.loginItem; }
  DesktopSettingsOpener& desktopSettings() { return *parts_.desktopSettings; }
  const std::shared_ptr<WebLinkRouter>& webLinks() const { return webLinks_; }
  const std::shared_ptr<const CashierApi>& cashier() const { return cashier_; }
  AccountStore& account() { return *parts_.account; }
  // Back to the main queue from any thread, for as long as the context lives.
  MainHop::Post mainPoster() const { return hop_->poster(); }
  const std::shared_ptr<GuardianSource>& guardianSource() const { return parts_.guardianSource; }
  // The one traffic atlas; the Map and Timeline pages keep its loop running while they show.
  MacTrafficAtlas& trafficAtlas() { return *trafficAtlas_; }
  platform::Date wallClock() const { return parts_.wallClock(); }
  // Posted right after the Guardian switch is written; the Guardian panel and the home card listen.
  Signal& guardianSwitchChanged() { return guardianSwitchChanged_; }
  // Posted by the home card's "See all" while the protection pane shows beside it.
  Signal& guardianShowTraffic() { return guardianShowTraffic_; }
  // Seconds on the main queue's monotonic clock, for animations.
  double seconds() const;
  AppDelegate& delegate() { return *delegate_; }
  // The eSIM shop's one store and its analytics queue, made on first use.
  esim::ESimStore& esimStore();
  const std::shared_ptr<esim::ESimEvents>& esimEvents();
  const std::shared_ptr<esim::ESimImageCache>& esimImages();
  // The on-device model, made on first use: llama.cpp over the GGUF file the app's own
  // "askModelPath" setting names, else unavailable. Its callbacks come to the main queue.
  platform::AskModel& askModel();

  void setWindowHooks(WindowHooks hooks);
  const WindowHooks& windowHooks() const { return hooks_; }

 private:
  Parts parts_;
  // Shared: work still running on another thread may reach it through the client id.
  std::shared_ptr<Keychain> keychain_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<AppearanceState> appearance_;
  std::unique_ptr<SystemAppearance> systemAppearance_;
  std::unique_ptr<Palette> palette_;
  Navigation navigation_;
  std::unique_ptr<AppDelegate> delegate_;
  std::shared_ptr<WebLinkRouter> webLinks_;
  std::shared_ptr<const CashierApi> cashier_;
  std::unique_ptr<MainHop> hop_;
  std::unique_ptr<MacTrafficAtlas> trafficAtlas_;
  WindowHooks hooks_;
  Signal guardianSwitchChanged_;
  Signal guardianShowTraffic_;
  std::unique_ptr<esim::ESimStore> esimStore_;
  std::shared_ptr<esim::ESimEvents> esimEvents_;
  std::shared_ptr<esim::ESimImageCache> esimImages_;
  struct HookPresence final : WindowPresence {
    explicit HookPresence(const WindowHooks& h) : hooks(h) {}
    bool mainWindowVisible() const override { return hooks.mainWindowVisible && hooks.mainWindowVisible(); }
    const WindowHooks& hooks;
  };
  HookPresence presence_{hooks_};
};

}  // namespace sarn::app
