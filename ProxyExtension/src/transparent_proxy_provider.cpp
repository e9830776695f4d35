/*
 * Decides for each new flow whether it is left alone, dropped or taken, and connects taken TCP
 * flows to a relay. handleNewFlow records a taken flow under its protocol and two ends;
 * handleAccepted, or takenUdp for UDP, later finds the record by the same key and removes it.
 * Rules, settings and the physical interface arrive through callbacks and share lock_ with the
 * flow path. A second lock, applying_, puts the calls that switch flow queueing on or off in
 * order.
 */
#include <ProxyExtension/transparent_proxy_provider.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_defaults_watch.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <runtime/log.hpp>

#include <asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sarn::proxy {
namespace {

std::string bundleText(const platform::BundleInfo* bundle, std::string_view key, std::string_view fallback) {
  if (bundle)
    if (auto text = bundle->text(key)) return *text;
  return std::string(fallback);
}

// For IPv4 only the first four of the 16 bytes are read; a family inet_ntop does not know gives an
// empty string.
std::string addressText(int family, const std::array<std::uint8_t, 16>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), text, sizeof text);
  return text;
}

void resetSocket(UniqueFd& fd) {
  // Linger on with a zero timeout makes the close send a reset, so the app sees a failed
  // connection and not a normal end of stream.
  const linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

}  // namespace

std::shared_ptr<TransparentProxyProvider> TransparentProxyProvider::create(Dependencies d) {
  return std::shared_ptr<TransparentProxyProvider>(new TransparentProxyProvider(std::move(d)));
}

TransparentProxyProvider::TransparentProxyProvider(Dependencies d)
    : deps_(std::move(d)),
      group_(bundleText(deps_.bundle.get(), "BrandAppGroup", "")),
      ownPrefix_(bundleText(deps_.bundle.get(), "BrandAppBundleID", kDefaultOwnPrefix)) {
  if (deps_.store) defaults_ = deps_.store->defaults(group_);
  if (!deps_.now) {
    // Wall-clock seconds since the Unix epoch. A steady clock would not do, as the value is
    // compared with a heartbeat stored in the shared settings.
    deps_.now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  }
}

TransparentProxyProvider::~TransparentProxyProvider() { stopProxy(); }

void TransparentProxyProvider::reloadRules() {
  // Read first, assign under the lock: a file that cannot be read gives the default rules.
  firewall::FWRules loaded = deps_.store ? deps_.store->rulesOrDefault(group_) : firewall::FWRules{};
  bool queue = false;
  // One app with a route other than auto_ is enough to need queueing; with none, new flows need
  // not pass through here at all.
  for (const auto& [app, rule] : loaded.apps) queue = queue || rule.route != Route::auto_;
  {
    std::lock_guard lock(lock_);
    rules_ = std::move(loaded);
    queueing_ = queue;
  }
  // New flows are queued only while some app is routed.
  if (const auto error = applyWanted(); !error.empty()) retryApplyLater();
}

std::string TransparentProxyProvider::applyWanted() {
  if (!deps_.applySettings) return {};
  // Held across the whole call so that two applies cannot overlap or finish out of order. It is
  // taken before lock_, and that order must be kept. lock_ itself is released during
  // applySettings, so flows can still be routed meanwhile.
  std::lock_guard applying(applying_);
  bool want = false;
  {
    std::lock_guard lock(lock_);
    if (stopped_ || applied_ == queueing_) return {};
    want = queueing_;
  }
  const auto error = deps_.applySettings(want);
  if (!error.empty()) {
    SARN_LOG_ERROR(kLog, "settings: {}", error);
    return error;
  }
  std::lock_guard lock(lock_);
  // Records what was applied, not queueing_, which may have changed during the call. If it went
  // from true to false meanwhile, applied_ becomes true and the next applyWanted sees the
  // difference and applies false.
  applied_ = want;
  return {};
}

void TransparentProxyProvider::retryApplyLater() {
  std::lock_guard lock(lock_);
  // A set retry_ means a timer is already waiting, so repeated failures share one timer.
  if (stopped_ || retry_) return;
  auto timer = std::make_shared<asio::steady_timer>(deps_.executor, deps_.applyRetry);
  retry_ = timer;
  // The handler holds the timer but only a weak reference to the provider, so a waiting retry does
  // not keep the provider alive.
  timer->async_wait([weak = weak_from_this(), timer](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    {
      std::lock_guard lock(self->lock_);
      // Cleared before the new attempt: if that fails too, retryApplyLater would otherwise find
      // retry_ set and arm nothing.
      self->retry_.reset();
    }
    if (const auto error = self->applyWanted(); !error.empty()) self->retryApplyLater();
  });
}

std::string TransparentProxyProvider::startProxy() {
  firewall::FWRules loaded = deps_.store ? deps_.store->rulesOrDefault(group_) : firewall::FWRules{};
  bool queue = false;
  for (const auto& [app, rule] : loaded.apps) queue = queue || rule.route != Route::auto_;
  {
    std::lock_guard lock(lock_);
    rules_ = std::move(loaded);
    queueing_ = queue;
  }
  // Read once here, so the settings are in force when the daemon says it is ready.
  refreshSettings();
  settingsWatch_ = std::make_unique<kit::SharedDefaultsWatch>(defaults_.get(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshSettings();
  });
  if (deps_.notify) {
    auto observation = deps_.notify->observe(firewall::notifications::rules, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->reloadRules();
    });
    if (observation) observers_.push_back(std::move(observation));
  }
  if (deps_.monitor) {
    deps_.monitor->start([weak = weak_from_this()](const platform::NetworkPath& path) {
      if (auto self = weak.lock()) self->pathChanged(path);
    });
    // Seeds the interface from the current path, so direct flows need not wait for the first path
    // callback.
    if (auto found = physicalInterface(deps_.monitor->currentPath())) {
      std::lock_guard lock(lock_);
      physical_ = std::move(found);
    }
  }
  // A failed first apply is the caller's to report: the daemon does not run without its rules.
  return applyWanted();
}

void TransparentProxyProvider::stopProxy() {
  {
    std::lock_guard lock(lock_);
    // Set first and under the lock: from here applyWanted and retryApplyLater do nothing, even
    // when called by a callback already under way.
    stopped_ = true;
    if (retry_) std::static_pointer_cast<asio::steady_timer>(retry_)->cancel();
    retry_.reset();
  }
  // Done without lock_, because the callbacks take it themselves: a cancel that waited for a
  // running callback would otherwise deadlock.
  if (deps_.monitor) deps_.monitor->cancel();
  for (auto& o : observers_) o.cancel();
  observers_.clear();
  settingsWatch_.reset();
}

void TransparentProxyProvider::refreshSettings() {
  if (!defaults_) return;
  // Read outside the lock: a read may wait for the store's own lock, and flows must not.
  const auto shared = kit::SharedSettings::read(defaults_.get());
  RouteSettings read{shared.socksPort, shared.routeMode, shared.tunnelHeartbeat};
  std::lock_guard lock(lock_);
  // An unusable stored port keeps the last good one, while the other settings are replaced as
  // read, even when absent. The port must be taken before read is moved from.
  socksPort_ = refreshedSocksPort(socksPort_, read.socksPort);
  settings_ = std::move(read);
}

void TransparentProxyProvider::pathChanged(const platform::NetworkPath& path) {
  std::lock_guard lock(lock_);
  physical_ = nextPhysical(physical_, path);
}

std::optional<PhysicalInterface> TransparentProxyProvider::physical() const {
  std::lock_guard lock(lock_);
  return physical_;
}

std::uint16_t TransparentProxyProvider::socksPort() const {
  std::lock_guard lock(lock_);
  return socksPort_;
}

bool TransparentProxyProvider::anyAppRouted() const {
  std::lock_guard lock(lock_);
  return queueing_;
}

RouteDecision TransparentProxyProvider::route(flows::NewFlow& flow, FlowKind kind, std::string& identity) {
  const auto token = flow.auditToken();
  // The identity also goes back to the caller, which logs it when the flow is closed.
  identity = token && deps_.identity ? deps_.identity->identity(token->bytes(), ownPrefix_) : std::string("unknown");
  // Here no signing identifier stands behind "unknown": such flows are the system's.
  if (identity.empty() || identity == "unknown" || isOwnApp(identity, ownPrefix_)) return {};

  Route appRoute = Route::auto_;
  std::optional<PhysicalInterface> interface;
  std::uint16_t port = 0;
  std::optional<RouteSettings> settings;
  {
    std::lock_guard lock(lock_);
    // An app without a rule keeps auto_, which decideRoute leaves alone.
    if (const auto it = rules_.apps.find(identity); it != rules_.apps.end()) appRoute = it->second.route;
    interface = physical_;
    // With nothing remembered, the monitor is asked again; the answer serves this flow only and is
    // not stored.
    if (!interface && deps_.monitor) interface = physicalInterface(deps_.monitor->currentPath());
    port = socksPort_;
    settings = settings_;
  }
  // Works on the copies made above, so the clock and the decision run outside the lock. Before any
  // settings have been read, the tunnel counts as not carrying everything.
  const bool carriesAll = tunnelCarriesAll(settings ? &*settings : nullptr, deps_.now());
  return decideRoute(appRoute, carriesAll, interface, kind, port);
}

// The caller must hold lock_. takenOrder_ lists takes from oldest to newest, and the serial tells
// whether an entry still describes the record in taken_.
void TransparentProxyProvider::expireTaken(std::chrono::steady_clock::time_point now) {
  // Flows in flight are never all dropped at once: only what is old, or the oldest past the limit.
  while (!takenOrder_.empty()) {
    const auto& [key, serial] = takenOrder_.front();
    const auto it = taken_.find(key);
    // A key can be taken again when a source port is reused. If it was taken as serial 5 and then
    // 9, the entry for 5 is merely popped and the record stays until the entry for 9 is reached.
    const bool current = it != taken_.end() && it->second.serial == serial;
    // Entries are in time order, so the first current one that is young enough ends the search. At
    // the limit the oldest goes whatever its age, which leaves room for the record about to be
    // added.
    if (current && now - it->second.at <= deps_.takenFor && taken_.size() < kTakenLimit) break;
    if (current) taken_.erase(it);
    takenOrder_.pop_front();
  }
  // Takes the listener already had leave the order only when they reach its front: past a few
  // times the limit, the order is cleared of them at once.
  if (takenOrder_.size() > 4 * kTakenLimit)
    std::erase_if(takenOrder_, [this](const auto& entry) {
      const auto it = taken_.find(entry.first);
      return it == taken_.end() || it->second.serial != entry.second;
    });
}

// Both sides must build the key alike: source before destination, ports in host order and
// addresses as inet_ntop writes them. A different spelling of the same address would not match.
std::string TransparentProxyProvider::takenKey(bool udp, const std::string& srcAddress, std::uint16_t srcPort,
                                               const std::string& dstAddress, std::uint16_t dstPort) {
  return std::string(udp ? "udp|" : "tcp|") + srcAddress + "|" + std::to_string(srcPort) + "|" + dstAddress + "|" + std::to_string(dstPort);
}

void TransparentProxyProvider::handleNewFlow(std::shared_ptr<flows::NewFlow> flow) {
  const auto& tuple = flow->socketFlow();
  // Without addresses and ports there is no key to find the flow by later, so it goes its normal
  // way.
  if (!tuple) return flow->resume(flows::FlowVerdict::allow);
  const FlowKind kind = tuple->protocol == IPPROTO_TCP ? FlowKind::tcp
                        : tuple->protocol == IPPROTO_UDP ? FlowKind::udp
                                                         : FlowKind::other;
  std::string identity;
  const RouteDecision decision = route(*flow, kind, identity);
  using A = RouteDecision::Action;
  switch (decision.action) {
    case A::leave:
      return flow->resume(flows::FlowVerdict::allow);
    case A::close:
      SARN_LOG_INFO(kLog, "own network: no physical interface, {} closed", identity);
      return flow->resume(flows::FlowVerdict::drop);
    case A::udpDirect:
    case A::udpSocks:
    case A::tcpDirect:
    case A::tcpSocks: {
      const bool direct = decision.action == A::tcpDirect || decision.action == A::udpDirect;
      Taken taken;
      // The interface can be dereferenced because decideRoute chooses a direct action only when it
      // has one.
      taken.via = direct ? Via::direct(*decision.interface) : Via::socks(decision.port);
      taken.hostName = flow->remoteHostname().value_or("");
      taken.at = std::chrono::steady_clock::now();
      const auto key = takenKey(kind == FlowKind::udp, addressText(tuple->family, tuple->local.address), tuple->local.port,
                                addressText(tuple->family, tuple->remote.address), tuple->remote.port);
      {
        std::lock_guard lock(lock_);
        // Expiry has no timer of its own: it runs when another flow is taken, before the new
        // record goes in.
        expireTaken(taken.at);
        taken.serial = ++takenSerial_;
        takenOrder_.emplace_back(key, taken.serial);
        // Replaces an earlier record for the same key, whose entry in takenOrder_ becomes stale
        // through its older serial.
        taken_[key] = std::move(taken);
      }
      // Given only after the record is stored: the connection may reach the listener at once, and
      // without a record it would be reset.
      return flow->resume(flows::FlowVerdict::take);
    }
  }
}

void TransparentProxyProvider::handleAccepted(AcceptedFlow accepted) {
  std::optional<Taken> taken;
  {
    std::lock_guard lock(lock_);
    const auto key = takenKey(false, accepted.sourceAddress, accepted.sourcePort, accepted.destinationAddress,
                              accepted.destinationPort);
    if (const auto it = taken_.find(key); it != taken_.end()) {
      taken = std::move(it->second);
      // A record serves one connection; a second one with the same ends is reset unless its flow
      // was taken anew.
      taken_.erase(it);
    }
  }
  // Covers a connection made straight to the listener as well as one whose record has expired.
  if (!taken) return resetSocket(accepted.socket);
  relayTCP(deps_.nextExecutor ? deps_.nextExecutor() : deps_.executor,
           TcpFlow{std::move(accepted.socket), accepted.destinationAddress, accepted.destinationPort,
                   std::move(taken->hostName)},
           std::move(taken->via), deps_.relay);
}

}  // namespace sarn::proxy

namespace sarn::proxy {

// Removes the record it returns, so the caller must keep the result for as long as it needs it:
// asking again for the same ends gives nullopt.
std::optional<UdpTaken> TransparentProxyProvider::takenUdp(const std::string& srcAddress, std::uint16_t srcPort,
                                                           const std::string& dstAddress, std::uint16_t dstPort) {
  std::lock_guard lock(lock_);
  const auto it = taken_.find(takenKey(true, srcAddress, srcPort, dstAddress, dstPort));
  if (it == taken_.end()) return std::nullopt;
  UdpTaken out{it->second.via, it->second.hostName};
  taken_.erase(it);
  return out;
}

}  // namespace sarn::proxy
