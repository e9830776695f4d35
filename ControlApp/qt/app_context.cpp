/*
 * Assembles the app's services into one object and hands it to QML. installedParts() describes the
 * real services, partly as factories; the constructor then fills each gap, taking a given part
 * first, a factory next and a default or inert version last, in an order where later parts use
 * earlier ones. The eSIM services and the ask model are made on first use instead. attach() stores
 * the context on a QML engine and of() finds it there again. Parts hold references to one another,
 * so the destructor takes the dependent ones down first.
 */
#include "app_context.hpp"

#include "esim/esim_image_provider.hpp"
#include "firewall/app_icon_provider.hpp"
#include "shell/desktop_app_notifications.hpp"
#include "shell/desktop_services_qt.hpp"
#include "shell/qt_main_queue.hpp"
#include "shell/system_appearance.hpp"

#include <sarnvpn/firewall/ask_notifier.hpp>
#include <sarnvpn/firewall/firewall_services.hpp>
#include <sarnvpn/account/live_account_store.hpp>
#include <sarnvpn/esim/esim_events.hpp>
#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/settings/app_defaults.hpp>
#include <sarnvpn/settings/secret_keychain.hpp>
#include <sarnvpn/connection/tunnel_stack.hpp>
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/shell/app_notifications.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>
#if SARN_APP_LLAMA
#include <platform/llama_ask_model.hpp>
#endif
#include <platform/linux/inotify_notify_center.hpp>
#include <runtime/log.hpp>
#include <sarnvpn/shell/unavailable_tunnel_control.hpp>

#include <platform/linux/inotify_notify_center.hpp>

#include <QQmlEngine>
#include <QThreadPool>

namespace sarn::app {
namespace {
// The name under which attach() stores the context and of() looks it up; both must use the same
// one.
constexpr const char* kEngineProperty = "sarnAppContext";

// No keychain to keep the client id in: it lives for this run only.
class NoKeychain final : public Keychain {
 public:
  // Nothing is ever found here and writes are dropped, so an id kept through it cannot be read
  // back.
  std::optional<std::string> string(std::string_view) const override { return std::nullopt; }
  void set(std::string_view, std::string_view) override {}
  void remove(std::string_view) noexcept override {}
};

}  // namespace

// The order of the steps matters: the brand and queue come first, then notifications, ask notifier
// and firewall, then the client id, account and tunnel, and at the end the objects that only refer
// to these.
AppContext::AppContext(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
  if (!parts_.brand) parts_.brand = kit::BrandRuntime::shared();
  // The shared localizer is not ours to delete, hence the deleter that does nothing.
  if (!parts_.texts) parts_.texts = std::shared_ptr<const kit::Localizer>(&kit::Localizer::shared(), [](const kit::Localizer*) {});
  if (!parts_.queue) parts_.queue = std::make_unique<QtMainQueue>(this);
  if (!parts_.notifications) parts_.notifications = std::make_shared<InertAppNotifications>();
  // Notifier and firewall need each other. The notifier is made first and gets a function that
  // looks the firewall up when called; until the firewall exists that function returns null.
  if (!parts_.askNotifier && parts_.makeAskNotifier)
    parts_.askNotifier = parts_.makeAskNotifier(*parts_.queue, *parts_.notifications, navigation_, presence_,
                                                [this] { return parts_.firewall.get(); });
  if (!parts_.askNotifier) parts_.askNotifier = std::make_unique<InertMacAskNotifier>();
  // Takes the notifier by reference, so it must follow both notifier steps above.
  if (!parts_.firewall && parts_.makeFirewall) parts_.firewall = parts_.makeFirewall(*parts_.queue, *parts_.askNotifier);
  if (!parts_.firewall) parts_.firewall = std::make_unique<InertMacFirewall>();
  // The factory makes the centre and its store as a pair, but a store given by the caller stays in
  // place.
  if (!parts_.guardian && parts_.makeGuardian) {
    auto made = parts_.makeGuardian(*parts_.queue, *parts_.notifications);
    parts_.guardian = std::move(made.center);
    if (!parts_.guardStore) parts_.guardStore = std::move(made.store);
  }
  if (!parts_.guardian) parts_.guardian = std::make_unique<InertGuardianCenter>();
  if (!parts_.guardStore) parts_.guardStore = std::make_shared<InertGuardStore>();
  if (!parts_.clipboard) parts_.clipboard = std::make_unique<SystemClipboard>();
  if (!parts_.urlOpener) parts_.urlOpener = std::make_unique<XdgUrlOpener>();
  if (!parts_.homePolicy) {
    // Captures its own copy of the store, so it does not depend on parts_ later.
    StoreProvider store = [s = parts_.store] { return s; };
    parts_.homePolicy = std::make_unique<ConfigHomePolicy>(
        std::make_shared<ConfigPolicy>(store, ConfigPolicy::installedFallbackFile()), store);
  }
  // Moved out of parts_: from here on code must read keychain_. It may be null; only the client id
  // gets NoKeychain in its place, while the account store is handed keychain_ as it is.
  keychain_ = std::move(parts_.keychain);
  if (!parts_.clientID)
    parts_.clientID = std::make_shared<ClientID>(keychain_ ? keychain_ : std::make_shared<NoKeychain>());
  // Jobs run on pool threads by default, so anything they find out has to be posted back to the
  // main queue.
  if (!parts_.blocking)
    parts_.blocking = [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); };
  if (!parts_.http) parts_.http = std::make_shared<platform::HttpSession>(platform::HttpSession::direct());
  if (!parts_.loginItem) {
    const auto& brand = *parts_.brand;
    // The entry is identified by the app's bundle id, or by the brand id when there is none. The
    // eSIM cache directory falls back the same way.
    parts_.loginItem = std::make_unique<LoginItem>(
        LoginItem::autostartDirectory(kit::BrandRuntime::processEnvironment),
        LoginItem::Identity{brand.appBundleID().value_or(brand.id()), brand.displayName(), LoginItem::currentProgram()});
  }
  if (!parts_.desktopSettings) parts_.desktopSettings = std::make_unique<ProcessDesktopSettingsOpener>();
  webLinks_ = std::make_shared<WebLinkRouter>(parts_.brand->bundle());
  // A brand without a cashier base still gets a client, with an empty base. It shares the HTTP
  // session, so that has to be set first.
  cashier_ = std::make_shared<CashierApi>(
      CashierApi::Settings{.base = parts_.brand->cashierBase().value_or(""), .appKey = parts_.brand->cashierKey()},
      parts_.http);
  hop_ = std::make_unique<MainHop>(parts_.queue.get());
  // The defaults are made here only when the account store is. With a store passed in they can
  // still be null afterwards, which is why askModel() checks again.
  if (!parts_.account) {
    if (!parts_.appDefaults) parts_.appDefaults = AppDefaults::forBrand(*parts_.brand);
    parts_.account = std::make_shared<LiveAccountStore>(LiveAccountStore::Dependencies{
        .defaults = parts_.appDefaults,
        .keychain = keychain_,
        .clientID = parts_.clientID,
        .cashier = cashier_,
        .settings = [s = parts_.store] { return s; },
        .worker = parts_.blocking,
        .main = parts_.queue.get(),
        .brandID = parts_.brand->id(),
        .texts = parts_.texts,
        .displayName = parts_.brand->displayName()});
  }
  // Must follow the guardian, its store, the account and the client id, all of which the factory
  // receives.
  if (!parts_.tunnel && parts_.makeTunnel)
    parts_.tunnel = parts_.makeTunnel(*parts_.queue, *parts_.guardian, parts_.guardStore, parts_.account, parts_.clientID);
  if (!parts_.tunnel) parts_.tunnel = std::make_unique<UnavailableTunnelControl>(parts_.store);
  // Only the real controller has a guardian source. With another kind of tunnel control the cast
  // gives null and the source stays unset.
  if (!parts_.guardianSource)
    if (auto* controller = dynamic_cast<MacTunnelController*>(parts_.tunnel.get()))
      parts_.guardianSource = controller->guardianSource();
  if (!parts_.wallClock) parts_.wallClock = platform::Date::now;
  // The guardian source is used for traffic too when it also implements that interface; otherwise,
  // or when it is null, the result is null.
  if (!parts_.trafficSource) parts_.trafficSource = std::dynamic_pointer_cast<GuardianTrafficSource>(parts_.guardianSource);
  // The inert log never answers: a pass waiting for it would never end.
  const bool inertLog = dynamic_cast<InertGuardStore*>(parts_.guardStore.get()) != nullptr;
  // Holds plain pointers to the queue, firewall and tunnel, so it is built after them and reset
  // before them in the destructor.
  trafficAtlas_ = std::make_unique<MacTrafficAtlas>(MacTrafficAtlas::Sources{
      .queue = parts_.queue.get(),
      .traffic = parts_.trafficSource,
      .firewall = parts_.firewall.get(),
      .guardStore = inertLog ? nullptr : parts_.guardStore,
      .tunnel = parts_.tunnel.get(),
      .regionName = [texts = parts_.texts](std::string_view code) { return texts->knownRegionName(code); },
      .now = parts_.wallClock,
  });
  // Without a shared directory, or when the centre cannot be made, the app goes on with
  // notifyCenter null and a warning in the log.
  if (!parts_.notifyCenter) {
    // Posting needs no delivery thread; whoever observes starts one.
    if (const auto dir = parts_.brand->sharedDirectory()) {
      if (auto made = platform::linux_impl::InotifyNotifyCenter::create(*dir)) parts_.notifyCenter = std::move(*made.value);
      else SARN_LOG_WARN("app", "no change notifications to the other processes: {}", made.error);
    } else {
      SARN_LOG_WARN("app", "no change notifications to the other processes: no shared directory");
    }
  }
  // Each of these three refers to the one before it: settings, then the appearance read from them,
  // then the system's appearance feeding it.
  settings_ = std::make_unique<Settings>(parts_.store);
  appearance_ = std::make_unique<AppearanceState>(*settings_);
  systemAppearance_ = std::make_unique<SystemAppearance>(*appearance_, QDBusConnection::sessionBus());
  systemAppearance_->start();
  palette_ = std::make_unique<Palette>(parts_.brand->style());
  // Keeps references to the notifier and tunnel, so it has to wait until both have their final
  // value.
  delegate_ = std::make_unique<AppDelegate>(*parts_.queue, *parts_.askNotifier, *parts_.tunnel, navigation_);
}

// The traffic atlas goes first, then the tunnel controller: it holds the Guardian centre, and its run time posts to the
// queue. The firewall controller goes before the ask notifier it hands questions to. Work still
// running elsewhere posts nothing once the hop is closed.
AppContext::~AppContext() {
  trafficAtlas_.reset();  // reads the controllers below
  // It was given a reference to the queue, which still exists here because parts_ is destroyed
  // only after this body.
  esimStore_.reset();
  parts_.tunnel.reset();
  parts_.firewall.reset();
  parts_.askModel.reset();  // stops its generation; what it still posts goes nowhere once the hop is closed
  hop_->close();
}

namespace {
// Makes a new client per call, so the store and the events each have their own. An empty esimBase
// means the default address; a set one replaces it.
esim::ESimAPI esimClient(const AppContext::Parts& parts) {
  return esim::ESimAPI(parts.esimBase.empty() ? esim::ESimAPI::defaultBase() : parts.esimBase, parts.http,
                       esim::EsimLocale{*parts.texts, kit::LocaleFormats::shared()}, kit::Localizer::environmentLanguages());
}
}  // namespace

// Made on the first call and kept, so the model path is read once: a change to the setting has no
// effect on this context afterwards.
platform::AskModel& AppContext::askModel() {
  if (!parts_.askModel) {
    // The app's own per-user defaults: a file the app will open and map belongs to its user alone.
    if (!parts_.appDefaults) parts_.appDefaults = AppDefaults::forBrand(*parts_.brand);
    // The path also picks the reason in a build without llama.cpp: a non-empty path gives
    // libraryMissing, while an unset or empty one gives modelNotSet.
    const auto path = parts_.appDefaults ? parts_.appDefaults->stringForKey("askModelPath") : std::nullopt;
#if SARN_APP_LLAMA
    parts_.askModel = platform::makeDeviceAskModel(
        {.modelPath = path.value_or(""), .main = mainPoster(), .worker = parts_.blocking});
#else
    // Built without llama.cpp: a model that is set cannot be run.
    parts_.askModel = std::make_unique<platform::UnavailableAskModel>(
        platform::AskAvailability::no(path && !path->empty() ? platform::AskUnavailableReason::libraryMissing
                                                             : platform::AskUnavailableReason::modelNotSet),
        mainPoster());
#endif
  }
  return *parts_.askModel;
}

// Made on the first call and then kept until the destructor. The device id is passed as a
// function, so it is read when the store needs it and not here.
esim::ESimStore& AppContext::esimStore() {
  if (!esimStore_) {
    const esim::EsimLocale locale{*parts_.texts, kit::LocaleFormats::shared()};
    esimStore_ = std::make_unique<esim::ESimStore>(esim::ESimStore::Parts{
        .api = esimClient(parts_),
        .texts = esim::ESimTexts{esim::ESimAPI::providerName(), locale},
        .main = *parts_.queue,
        .worker = parts_.blocking,
        .deviceID = [id = parts_.clientID] { return id->current(); },
        .defaults = parts_.appDefaults,
        .cacheDirectory = esim::ESimStore::cacheDirectory(kit::BrandRuntime::processEnvironment,
                                                          parts_.brand->appBundleID().value_or(parts_.brand->id())),
    });
  }
  return *esimStore_;
}

// Returns a reference to the shared pointer, so a caller such as the image provider can copy it
// and keep the cache alive on its own.
const std::shared_ptr<esim::ESimImageCache>& AppContext::esimImages() {
  if (!esimImages_) {
    const auto dir = esim::ESimStore::cacheDirectory(kit::BrandRuntime::processEnvironment,
                                                     parts_.brand->appBundleID().value_or(parts_.brand->id()));
    // Images go to a folder inside the eSIM cache directory: /c/app becomes /c/app/esim-images.
    // Without a cache directory the cache gets none either.
    esimImages_ = std::make_shared<esim::ESimImageCache>(esim::ESimImageCache::Parts{
        .http = parts_.http, .directory = dir ? std::optional(*dir / "esim-images") : std::nullopt});
  }
  return esimImages_;
}

const std::shared_ptr<esim::ESimEvents>& AppContext::esimEvents() {
  // Tagged with the brand id and built with a client of its own, independent of esimStore().
  if (!esimEvents_) esimEvents_ = std::make_shared<esim::ESimEvents>(esimClient(parts_), parts_.brand->id());
  return esimEvents_;
}

// Describes the installed app's services. What needs the queue or another part is given as a
// factory, because those exist only once the constructor runs; parts left unset here get the
// constructor's defaults.
AppContext::Parts AppContext::installedParts(platform::qt::DesktopNotifier* notifier) {
  Parts parts;
  parts.brand = kit::BrandRuntime::shared();
  parts.store = parts.brand->defaults();
  parts.keychain = makeUserKeychain(parts.brand->keychainGroup());
  auto notifications = std::make_shared<DesktopAppNotifications>();
  // Attached through the concrete type, before the pointer is moved into parts.
  notifications->attach(notifier);
  parts.notifications = std::move(notifications);
  // The brand is captured by value, so the factory stays usable after this function's locals are
  // gone. The same holds for the tunnel and firewall factories.
  parts.makeGuardian = [brand = parts.brand](MainQueue& queue, AppNotifications& notifications) {
    auto store = std::make_shared<LiveGuardStore>(queue, LiveGuardStore::Options{.folder = LiveGuardStore::defaultFolder(*brand)});
    auto center = std::make_unique<LiveGuardianCenter>(
        LiveGuardianCenter::Services{.store = store, .notifications = &notifications});
    // The centre already holds its own copy of the store pointer, so moving this one out leaves it
    // intact.
    return Parts::Guardian{std::move(store), std::move(center)};
  };
  parts.makeAskNotifier = [](MainQueue& queue, AppNotifications& notifications, Navigation& navigation,
                            WindowPresence& presence, std::function<MacFirewall*()> firewall) -> std::unique_ptr<MacAskNotifier> {
    return std::make_unique<LiveAskNotifier>(LiveAskNotifier::Services{.queue = &queue,
                                                                       .notifications = &notifications,
                                                                       .presence = &presence,
                                                                       .navigation = &navigation,
                                                                       .firewall = std::move(firewall),
                                                                       .texts = {}});
  };
  parts.makeTunnel = [brand = parts.brand](MainQueue& queue, GuardianCenter& guardian, std::shared_ptr<GuardStore> store,
                                           std::shared_ptr<AccountStore> account,
                                           std::shared_ptr<ClientID> clientID) -> std::unique_ptr<TunnelControl> {
    // The guardian is passed as a plain pointer, so it must outlive the tunnel; the destructor
    // resets the tunnel first. The account, client id and store are shared.
    return TunnelStack::make(queue, {.brand = brand,
                                     .guardian = &guardian,
                                     .account = std::move(account),
                                     .clientID = std::move(clientID),
                                     .guardStore = std::move(store)});
  };
  if (const auto shared = parts.brand->sharedDirectory()) {
    // A failure is not logged here: notifyCenter stays null, and the constructor then tries once
    // more and logs a warning if that fails too.
    if (auto made = platform::linux_impl::InotifyNotifyCenter::create(*shared)) {
      std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> center = std::move(*made.value);
      // This centre is also observed, so unlike the one made in the constructor it needs its
      // delivery thread.
      center->startThread();
      parts.notifyCenter = std::move(center);
    }
  }
  // Copies notifyCenter at this point, so the block above must come first; otherwise the firewall
  // would be given null.
  parts.makeFirewall = [brand = parts.brand, notify = parts.notifyCenter](
                           MainQueue& queue, MacAskNotifier& notifier) -> std::unique_ptr<MacFirewall> {
    return FirewallStack::make(queue, {.brand = brand, .notify = notify, .notifier = &notifier});
  };
  return parts;
}

double AppContext::seconds() const {
  // Uses the queue's clock, so it follows whichever queue was passed in. A reading of 1500 ms
  // gives 1.5.
  return std::chrono::duration<double>(parts_.queue->now().time_since_epoch()).count();
}

void AppContext::attach(QQmlEngine& engine) {
  // Stored as a QObject*, the type of() asks for. The engine does not own the context, which must
  // outlive its use from QML.
  engine.setProperty(kEngineProperty, QVariant::fromValue<QObject*>(this));
  // The engine takes ownership of the providers. One already registered under the name is kept, so
  // attaching again does not replace it.
  if (!engine.imageProvider(AppIconProvider::kName)) engine.addImageProvider(AppIconProvider::kName, new AppIconProvider);
  // Creates the image cache if nothing has asked for it yet.
  if (!engine.imageProvider("esim")) engine.addImageProvider("esim", new esim::ESimImageProvider(esimImages()));
  if (!engine.imageProvider("esimqr")) engine.addImageProvider("esimqr", new esim::ESimQRProvider);
}

AppContext* AppContext::of(QQmlEngine* engine) {
  if (!engine) return nullptr;
  // An engine without the property gives an invalid variant, which turns into a null pointer, and
  // the cast passes null through.
  return qobject_cast<AppContext*>(engine->property(kEngineProperty).value<QObject*>());
}

void AppContext::setWindowHooks(WindowHooks hooks) {
  hooks_ = std::move(hooks);
  // Navigation gets copies of these two hooks, so new hooks must be set through this method to
  // reach it.
  navigation_.setAppHooks({hooks_.activate, hooks_.openMain});
}

}  // namespace sarn::app
