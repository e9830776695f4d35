// TransparentProxyProvider: the proxy's one object. It loads the per-app routes, follows the
// network path, decides each new flow from the proxy's queue, and relays the TCP flows it took
// when the transparent listener hands them over.
#pragma once

#include <FirewallFlows/new_flow.hpp>
#include <FirewallFlows/source_app_identity.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <ProxyExtension/route.hpp>
#include <ProxyExtension/tcp_relay.hpp>
#include <ProxyExtension/transparent_listener.hpp>
#include <ProxyExtension/udp_relay.hpp>
#include <platform/bundle_info.hpp>
#include <platform/network_path.hpp>
#include <platform/notify_center.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sarn::kit {
class SharedDefaultsWatch;
}

namespace sarn::proxy {

class TransparentProxyProvider : public std::enable_shared_from_this<TransparentProxyProvider> {
 public:
  static constexpr std::string_view kLog = "com.sarnvpn.proxy";
  static constexpr std::string_view kDefaultOwnPrefix = "com.sarnvpn.ios";
  // At most this many taken flows wait for the listener; past it the oldest is forgotten.
  static constexpr std::size_t kTakenLimit = 8192;

  struct Dependencies {
    std::shared_ptr<const platform::BundleInfo> bundle;
    std::shared_ptr<firewall::FirewallStore> store;
    std::shared_ptr<platform::NotifyCenter> notify;  // none: rule changes are not heard
    std::shared_ptr<flows::SourceAppIdentity> identity;
    std::shared_ptr<platform::PathMonitor> monitor;
    // Puts the proxy in the flows' way, queueing new flows or not; gives why not, or nothing.
    std::function<std::string(bool queueFlows)> applySettings;
    // A failed apply after the start is tried again this long after, until one succeeds.
    std::chrono::milliseconds applyRetry{std::chrono::seconds(2)};
    asio::any_io_executor executor;  // the relays run here
    // When set, each relay runs on the executor it gives (the run time's contexts in turn).
    std::function<asio::any_io_executor()> nextExecutor;
    std::function<double()> now;     // seconds since 1970
    TcpRelayOptions relay;
    // A taken TCP flow the listener has not seen within this is forgotten.
    std::chrono::milliseconds takenFor{std::chrono::seconds(30)};
  };

  static std::shared_ptr<TransparentProxyProvider> create(Dependencies dependencies);
  ~TransparentProxyProvider();

  // Loads the rules, observes their changes, starts the path monitor, picks the physical
  // interface and applies the settings; gives the settings' error, or nothing.
  std::string startProxy();
  // Cancels the monitor and removes the observers. TCP relays run on until their flows end.
  void stopProxy();

  // A new flow from the queue: taken (then relayed when it reaches the listener), refused, or left
  // to the system.
  void handleNewFlow(std::shared_ptr<flows::NewFlow> flow);
  // A flow the transparent listener accepted: relayed the way its decision said; one the proxy
  // never took is reset.
  void handleAccepted(AcceptedFlow flow);
  // The decision for the first datagram of a UDP flow the UDP relay sees; none: not taken.
  std::optional<UdpTaken> takenUdp(const std::string& srcAddress, std::uint16_t srcPort, const std::string& dstAddress,
                                   std::uint16_t dstPort);

  // Reloads the rules; when they change whether flows are queued, applies that (retried until it
  // is in place).
  void reloadRules();
  // Reads the settings a flow decision needs into the snapshot the decisions use; the settings
  // watch runs it on its own thread on every change and once a second.
  void refreshSettings();
  std::optional<PhysicalInterface> physical() const;
  std::uint16_t socksPort() const;
  // Whether some app is routed `direct` or `vpn` (only then are new flows queued).
  bool anyAppRouted() const;

 private:
  explicit TransparentProxyProvider(Dependencies d);
  RouteDecision route(flows::NewFlow& flow, FlowKind kind, std::string& identity);
  // Applies the queueing wanted now unless it is in place; recorded only once applied, and a
  // failure is tried again after `applyRetry`. Gives the apply's error.
  std::string applyWanted();
  void retryApplyLater();
  void pathChanged(const platform::NetworkPath& path);

  struct Taken {
    Via via;
    std::string hostName;
    std::chrono::steady_clock::time_point at;
    std::uint64_t serial = 0;  // tells this take from a later one under the same key
  };
  // Forgets the taken flows older than `takenFor`, and the oldest past the limit (under lock_);
  // each take is looked at once, in the order taken.
  void expireTaken(std::chrono::steady_clock::time_point now);
  static std::string takenKey(bool udp, const std::string& srcAddress, std::uint16_t srcPort, const std::string& dstAddress,
                              std::uint16_t dstPort);

  Dependencies deps_;
  const std::string group_;
  const std::string ownPrefix_;
  std::shared_ptr<kit::SharedDefaults> defaults_;

  mutable std::mutex lock_;  // guards rules_, socksPort_, settings_, physical_, taken_, queueing_
  firewall::FWRules rules_;
  std::uint16_t socksPort_ = kDefaultSocksPort;
  std::optional<RouteSettings> settings_;  // none without a store
  std::optional<PhysicalInterface> physical_;
  std::map<std::string, Taken> taken_;
  std::deque<std::pair<std::string, std::uint64_t>> takenOrder_;  // key and serial, oldest first
  std::uint64_t takenSerial_ = 0;
  bool queueing_ = false;                // wanted: some app is routed
  std::optional<bool> applied_;          // what the last successful apply put in place
  std::mutex applying_;                  // one apply at a time, in the order wanted
  std::shared_ptr<void> retry_;          // the pending retry's timer (under lock_)
  bool stopped_ = false;

  std::vector<platform::NotifyObservation> observers_;
  std::unique_ptr<kit::SharedDefaultsWatch> settingsWatch_;
};

}  // namespace sarn::proxy
