#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"

#include <SarnVPNKit/shared_keys.hpp>

#include <asio/post.hpp>

namespace sarn::tunnel {
namespace {

using platform::VpnError;

// Given both to the interface in applyNetworkSettings() and to the bridge in startPacketBridge(),
// so the two agree on the address.
constexpr const char* kTunnelIPv6 = "fd3e:91c7:0b5a::1";
// Used for the interface and the bridge alike. The log line in startPacketBridge() spells out 1500
// as text, so a new value has to go there too.
constexpr int kTunnelMTU = 1500;
// Inclusive: findTunFD() probes 0 to 1024, at most 1025 descriptors.
constexpr int kLastDescriptor = 1024;

// Characters as the text's Unicode scalar values.
std::size_t characterCount(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped. For "é", bytes C3 A9, C3 & C0 is
  // C0 and counts, A9 & C0 is 80 and does not, so the result is 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string stopReasonNumber(platform::StopReason reason) { return std::to_string(static_cast<int>(reason)); }

}  // namespace

// The start's completion, called once: a later call (a dropped step after the stop completed the
// start) does nothing.
class SarnSocketPacketTunnelProvider::StartCompletion {
 public:
  explicit StartCompletion(platform::ErrorCompletion completion) : completion_(std::move(completion)) {}
  bool complete(std::optional<VpnError> error) {
    // exchange() returns the previous value, so when a stop and a start step race, exactly one of
    // them sees false and goes on.
    if (done_.exchange(true)) return false;
    auto completion = std::move(completion_);
    completion(std::move(error));
    // True tells the caller that its own result was the one delivered; startPacketBridge() relies
    // on this before it starts periodic work.
    return true;
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  platform::ErrorCompletion completion_;
};

// The start steps call weak_from_this(), which needs an owning shared_ptr, so the provider is put
// into one at once. The log is emptied before its first line is written, not after.
std::shared_ptr<SarnSocketPacketTunnelProvider> SarnSocketPacketTunnelProvider::create(ProviderEnvironment environment) {
  std::shared_ptr<SarnSocketPacketTunnelProvider> provider(new SarnSocketPacketTunnelProvider(std::move(environment)));
  provider->log_.emptyFile();
  provider->log("Extension init()");
  return provider;
}

namespace {
// Where "extension.log" lives, resolved once per provider.
std::optional<std::filesystem::path> sharedLogDirectory(const std::shared_ptr<kit::BrandRuntime>& brand) {
  if (!brand) return std::nullopt;
  return brand->groupContainerURL();
}
}  // namespace

// The later members read env_ rather than the moved-from parameter. Members are initialized in
// declaration order, so env_ has to stay declared ahead of them.
SarnSocketPacketTunnelProvider::SarnSocketPacketTunnelProvider(ProviderEnvironment environment)
    : env_(std::move(environment)),
      log_(sharedLogDirectory(env_.brand), env_.systemLog, env_.clock),
      guardianQueue_("tunnel.guardian", env_.queuePool),
      statsQueue_("tunnel.stats", env_.queuePool) {
  // With a default object in place, the other methods use hooks without a null check.
  if (!env_.hooks) env_.hooks = std::make_shared<ProviderHooks>();
}

VpnError SarnSocketPacketTunnelProvider::tunnelError(std::string description) {
  return {std::string(platform::kVpnErrorDomain), platform::kVpnErrorConnectionFailed, std::move(description)};
}

std::string SarnSocketPacketTunnelProvider::activeTransport() const {
  std::lock_guard lock(transportMutex_);
  return activeTransport_;
}

// The member gets a copy under the lock, and the original is then moved into the shared store, if
// there is one, after the lock is released.
void SarnSocketPacketTunnelProvider::setActiveTransport(std::string transport) {
  {
    std::lock_guard lock(transportMutex_);
    activeTransport_ = transport;
  }
  if (auto s = store()) s->setObject(kit::Object(std::move(transport)), "activeTransport");
}

// asio::post() does not run the work inside this call, so the caller's own step returns first.
void SarnSocketPacketTunnelProvider::onMainQueue(std::function<void()> work) {
  asio::post(env_.mainQueue, std::move(work));
}

// Checks the app group, settles the protocol and hands the start to one of the two transports. The
// options argument is ignored.
void SarnSocketPacketTunnelProvider::startTunnel(std::optional<nlohmann::json>, platform::ErrorCompletion completion) {
  auto start = std::make_shared<StartCompletion>(std::move(completion));
  {
    // The check and the store of pendingStart_ share one lock with stopTunnel(). Either the stop
    // came first and is seen here, or it comes later and finds the completion to end.
    std::lock_guard lock(lifecycle_);
    if (stopping()) {
      start->complete(tunnelError("The tunnel was stopped before it was up"));
      return;
    }
    pendingStart_ = start;
  }
  log("startTunnel() called");

  const std::string group = env_.brand ? env_.brand->appGroup() : std::string();
  if (!env_.brand || !env_.brand->groupContainerURL()) {
    log("FATAL: app group " + group + " unavailable \u2014 refusing to start");
    start->complete(tunnelError("App Group " + group + " is not available to the tunnel"));
    return;
  }

  // sync() waits, so the session is reset before an engine is launched. stopTunnel() finishes the
  // guardian on the same queue.
  guardianQueue_.sync([&] { env_.hooks->resetGuardianSession(); });

  const auto s = store();
  std::string protocol = "auto";
  // Kept in a local because the iterator below points into it. A string "protocol" here wins over
  // the stored "selectedProtocol"; with neither, "auto" stays.
  const nlohmann::json providerConfiguration = env_.host->providerConfiguration();
  if (const auto it = providerConfiguration.find("protocol");
      providerConfiguration.is_object() && it != providerConfiguration.end() && it->is_string()) {
    protocol = it->get<std::string>();
  } else if (s) {
    if (auto selected = s->stringForKey("selectedProtocol")) protocol = *selected;
  }
  const std::optional<std::string> profile = env_.wgtcpProfile ? env_.wgtcpProfile() : std::nullopt;
  log("SOCKS port: " + std::to_string(preferredSocksPort) + ", protocol: " + protocol +
      ", wgtcp provisioned: " + (profile ? "true" : "false"));

  // Only a stored Boolean false forbids WireGuard over TCP.
  bool wgtcpForbidden = false;
  if (s) {
    const auto allowed = s->objectForKey("wgtcpAllowed");
    wgtcpForbidden = allowed && allowed->is<bool>() && !*allowed->get<bool>();
  }
  if (wgtcpForbidden && profile) log("wgtcp profile present but policy disallows it; SarnSocket only");

  // WGTCP needs a profile, no prohibition and a protocol other than "sarnsocket". So "auto" with a
  // profile tries WGTCP first, and "auto" without one goes straight to SarnSocket.
  if (protocol == "sarnsocket" || wgtcpForbidden || !profile) {
    startSarnSocket(std::move(start));
  } else {
    startWgtcp(*profile, protocol, std::move(start));
  }
}

void SarnSocketPacketTunnelProvider::startWgtcp(std::string profile, std::string protocol,
                                                std::shared_ptr<StartCompletion> completion) {
  log("WGTCP: starting");
  // A weak reference does not keep the provider alive while the thread waits to run; once running,
  // the lambda holds it through self.
  std::weak_ptr<SarnSocketPacketTunnelProvider> weak = weak_from_this();
  env_.threads->launch("wgtcp-start", [weak, profile = std::move(profile), protocol = std::move(protocol),
                                       completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const std::string reply = self->env_.engines->startWgtcp(profile, preferredSocksPort);
    self->log("WGTCP result: " + reply);
    // The outcome is handled on the main queue, where the network settings are applied or the
    // fallback is chosen.
    self->onMainQueue([self, reply, protocol = std::move(protocol), completion = std::move(completion)]() mutable {
      if (self->stopping()) {
        // The stop already stopped the service; one that came up after it goes again.
        if (reply == "ok") self->env_.engines->stopWgtcp();
        return;
      }
      if (reply == "ok") {
        self->setActiveTransport("wgtcp");
        self->applyNetworkSettings(std::move(completion));
        return;
      }
      // Both engines are given preferredSocksPort, so the failed one is stopped before the
      // fallback asks for the same port.
      self->env_.engines->stopWgtcp();
      // An explicit "wgtcp" ends the start with an error; other values that got this far, such as
      // "auto", go on to SarnSocket with the same completion still unused.
      if (protocol == "wgtcp") {
        self->log("WGTCP failed and was explicitly selected; not falling back");
        completion->complete(VpnError{std::string(kWgtcpErrorDomain), -1, "WGTCP could not connect"});
        return;
      }
      self->log("WGTCP failed; falling through to SarnSocket");
      self->startSarnSocket(std::move(completion));
    });
  });
}

void SarnSocketPacketTunnelProvider::startSarnSocket(std::shared_ptr<StartCompletion> completion) {
  log("SarnSocket v2: starting carrier race");
  std::weak_ptr<SarnSocketPacketTunnelProvider> weak = weak_from_this();
  env_.threads->launch("sarnsocket-start", [weak, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto& engines = *self->env_.engines;
    const auto s = self->store();
    const auto text = [&](const char* key) {
      return s ? s->stringForKey(key).value_or(std::string()) : std::string();
    };
    // The engine gets its settings before startCore() is called below. A missing key, or a missing
    // store, is passed on as an empty string.
    engines.setClientId(text("cid"));
    engines.setRegion(text("entitledRegion"));
    engines.setCdnAllowed(true);
    if (const std::optional<std::string> config = s ? s->stringForKey("config") : std::nullopt) {
      // The cursor is merged in first and the exemptions are applied to the result. The length
      // logged next is that of the stored config, before both.
      engines.loadConfig(self->env_.hooks->withCoreExemptions(self->injectControlCursor(*config)));
      self->log("config loaded (" + std::to_string(characterCount(*config)) + " chars)");
      self->env_.hooks->firstPartyLoaded();
    } else {
      self->log("no config in the app group; using built-in endpoints");
    }
    engines.setApp(self->env_.brand->id());
    self->env_.hooks->loadGuardianState();

    const std::string reply = engines.startCore(preferredSocksPort);
    self->log("SarnSocket result: " + reply);
    // Nothing is completed on this path, because stopTunnel() completes the start itself.
    if (self->stopping()) {
      // The stop already stopped the core; one that came up after it goes again.
      if (reply.starts_with("ok:")) engines.stopCore();
      return;
    }
    if (reply.starts_with("ok:")) {
      // The text after "ok:" names the carrier: "ok:abc" is logged as "abc".
      self->log("SarnSocket: connected via " + reply.substr(3));
      self->setActiveTransport("sarnsocket");
      self->onMainQueue([self, completion = std::move(completion)]() mutable {
        self->applyNetworkSettings(std::move(completion));
      });
      return;
    }
    // The reason starts after a four-character prefix; a reply of four characters or fewer gives
    // an empty reason.
    const std::string reason = reply.size() > 4 ? reply.substr(4) : std::string();
    self->log("SarnSocket FAILED: " + reason);
    self->onMainQueue([reason, completion = std::move(completion)] {
      completion->complete(VpnError{std::string(kSarnSocketErrorDomain), -1, reason});
    });
  });
}

// Adds the stored cursor to the config as "ctl_cursor", replacing one already there: {"a":1} with
// cursor {"n":5} becomes {"a":1,"ctl_cursor":{"n":5}}. If a piece is missing or does not parse to
// an object, the config comes back unchanged.
std::string SarnSocketPacketTunnelProvider::injectControlCursor(const std::string& config) const {
  const auto s = store();
  if (!s) return config;
  const auto cursorText = s->stringForKey("ctlCursor");
  if (!cursorText) return config;
  // With false as the last argument, bad JSON gives a discarded value instead of an exception, and
  // the is_object() test below turns it away.
  auto cursor = nlohmann::json::parse(*cursorText, nullptr, false);
  auto document = nlohmann::json::parse(config, nullptr, false);
  if (!cursor.is_object() || !document.is_object()) return config;
  document["ctl_cursor"] = std::move(cursor);
  // dump() can throw, for instance on a string that is not valid UTF-8.
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return config;
  }
}

void SarnSocketPacketTunnelProvider::applyNetworkSettings(std::shared_ptr<StartCompletion> completion) {
  if (stopping()) return;
  platform::PacketTunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "198.18.0.2";
  // Per-app routing leaves out the default routes and the DNS server; otherwise both address
  // families get a default route.
  const bool perApp = kit::SharedSettings::read(store().get()).routesApps();
  settings.ipv4Settings = platform::IPv4Settings{
      {"198.18.0.1"}, {"255.254.0.0"},
      perApp ? std::vector<platform::IPv4Route>{} : std::vector<platform::IPv4Route>{platform::IPv4Route::defaultRoute()}};
  settings.ipv6Settings = platform::IPv6Settings{
      {kTunnelIPv6}, {64},
      perApp ? std::vector<platform::IPv6Route>{} : std::vector<platform::IPv6Route>{platform::IPv6Route::defaultRoute()}};
  // This is the address at which the bridge's mapdns section answers, so the two must change
  // together.
  if (!perApp) settings.dnsSettings = platform::DNSSettings{{"198.18.0.2"}};
  settings.mtu = kTunnelMTU;
  std::weak_ptr<SarnSocketPacketTunnelProvider> weak = weak_from_this();
  env_.host->setTunnelNetworkSettings(std::move(settings), [weak, completion](std::optional<VpnError> error) mutable {
    if (auto self = weak.lock()) {
      self->startPacketBridge(std::move(error), std::move(completion));
    } else {
      // The completion is held apart from the provider, so the start can still be ended when the
      // provider no longer exists.
      completion->complete(tunnelError("The tunnel provider is gone"));
    }
  });
}

// Asks the host for the interface name behind each number in turn and returns the first that
// begins with "utun", such as "utun3".
std::optional<int> SarnSocketPacketTunnelProvider::findTunFD() const {
  for (int fd = 0; fd <= kLastDescriptor; ++fd) {
    const auto name = env_.host->tunnelInterfaceName(fd);
    if (name && name->starts_with("utun")) return fd;
  }
  return std::nullopt;
}

void SarnSocketPacketTunnelProvider::startPacketBridge(std::optional<VpnError> error,
                                                       std::shared_ptr<StartCompletion> completion) {
  if (stopping()) return;
  if (error) {
    log("setTunnelNetworkSettings error: " + error->description);
    completion->complete(std::move(error));
    return;
  }
  log("TUN interface configured");
  const auto fd = findTunFD();
  if (!fd) {
    log("ERROR: Could not find TUN file descriptor");
    completion->complete(VpnError{std::string(kSarnSocketErrorDomain), -2, "TUN fd not found"});
    return;
  }
  log("[Tun2Socks] Found TUN fd: " + std::to_string(*fd));
  std::uint16_t port = env_.engines->coreSocksPort();
  // A port of 0 counts as none reported, and the port the engines were asked to use takes its
  // place.
  if (port == 0) port = preferredSocksPort;
  if (const auto s = store()) {
    s->setInteger(port, kit::SharedKeys::socksPort.name);
    // Stored as seconds in a double, so 1500 ms after the clock's epoch is 1.5. stopTunnel()
    // removes the key.
    s->setDouble(std::chrono::duration<double>(env_.clock().time_since_epoch()).count(), kit::SharedKeys::tunnelHeartbeat.name);
  }
  auto& bridge = *env_.bridge;
  try {
    bridge.initialize("127.0.0.1:" + std::to_string(port), kTunnelMTU, true, std::string(kTunnelIPv6));
    log("[Tun2Socks] Config: TUN=198.18.0.1, DNS=198.18.0.2, mapdns=ON, MTU=1500");
    // Held from the check until the bridge runs. stopTunnel() sets its flag under the same lock,
    // so it either prevents this start or finds a started bridge to stop.
    std::lock_guard lock(lifecycle_);
    if (stopping()) return;
    bridge.setTunnelFD(*fd);
    bridge.start();
  } catch (const Tun2SocksWrapper::Error& e) {
    log("[Tun2Socks] Start FAILED: " + std::string(e.what()));
    // Unwinding has already released lifecycle_ here, so the completion runs without it.
    completion->complete(VpnError{std::string(Tun2SocksWrapper::kErrorDomain), static_cast<int>(e.error()), e.what()});
    return;
  }
  log("[Tun2Socks] Started successfully");
  // If a stop has already completed the start, this returns false and periodic work does not
  // begin.
  if (completion->complete(std::nullopt)) env_.hooks->startPeriodicWork();
}

void SarnSocketPacketTunnelProvider::stopTunnel(platform::StopReason reason, std::function<void()> completion) {
  log("stopTunnel(reason: " + stopReasonNumber(reason) + ")");
  std::shared_ptr<StartCompletion> start;
  {
    // Setting the flag and taking the completion in one step leaves no gap for startTunnel(). For
    // a start that has already succeeded, the complete() call below does nothing.
    std::lock_guard lock(lifecycle_);
    stopping_.store(true);
    start = std::move(pendingStart_);
  }
  // A start still under way ends here; its remaining steps are dropped.
  if (start) start->complete(tunnelError("The tunnel was stopped before it was up"));
  env_.hooks->cancelTimers();
  // sync() waits for this last heartbeat to end before its key is removed on the next line.
  statsQueue_.sync([&] { env_.hooks->heartbeat(); });
  if (const auto s = store()) s->removeObjectForKey(kit::SharedKeys::tunnelHeartbeat.name);
  guardianQueue_.sync([&] { env_.hooks->finishGuardian(); });
  // The bridge goes before the engines, so it never relays into a SOCKS front that is going away.
  if (!env_.bridge->stopAndJoin(env_.bridgeStopLimit))
    log("[Tun2Socks] the bridge did not return within " + std::to_string(env_.bridgeStopLimit.count()) + " ms");
  // Both engines are stopped whichever transport is active, since a start may have been cut off at
  // either one.
  env_.engines->stopWgtcp();
  env_.engines->stopCore();
  completion();
}

void SarnSocketPacketTunnelProvider::handleAppMessage(std::string data,
                                                      std::function<void(std::optional<std::string>)> completion) {
  env_.hooks->handleAppMessage(data, completion);
}

bool SarnSocketPacketTunnelProvider::queuesAppMessageOnly(std::string_view data) const {
  return env_.hooks->queuesAppMessageOnly(data);
}

}  // namespace sarn::tunnel
