// SarnSocketPacketTunnelProvider: the tunnel extension's packet-tunnel provider. One object per
// tunnel start: it chooses a transport (WireGuard over TCP with a fall-back to the tunnel core, or
// the core), applies the tunnel's network settings, finds the tunnel interface and runs the packet
// bridge on it; its stop quits the bridge, stops both engines and completes.
#pragma once

#include "TunnelExtension/engine_threads.hpp"
#include "TunnelExtension/provider_hooks.hpp"
#include "TunnelExtension/provider_log.hpp"
#include "TunnelExtension/serial_queue.hpp"
#include "TunnelExtension/tun2socks_wrapper.hpp"
#include "TunnelExtension/tunnel_engines.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/packet_tunnel.hpp>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sarn::tunnel {

// What a provider runs on: all process-wide, shared by the providers of successive starts.
struct ProviderEnvironment {
  std::shared_ptr<kit::BrandRuntime> brand;
  std::shared_ptr<platform::PacketTunnelHost> host;
  TunnelEngines* engines = nullptr;
  Tun2SocksWrapper* bridge = nullptr;
  EngineThreads* threads = nullptr;
  asio::any_io_executor mainQueue;  // engine results, fall-back, network settings
  asio::any_io_executor queuePool;  // the serial queues' threads
  SystemLog systemLog;
  WallClock clock = systemNow;
  std::shared_ptr<ProviderHooks> hooks = std::make_shared<ProviderHooks>();
  // The WireGuard-over-TCP profile the daemon keeps (private key included); none: not provisioned.
  // The shared settings never hold it.
  std::function<std::optional<std::string>()> wgtcpProfile;
  // How long the stop waits for the packet bridge to return.
  std::chrono::milliseconds bridgeStopLimit{3000};
};

// Tunnel start errors.
inline constexpr std::string_view kSarnSocketErrorDomain = "tunnel.sarnsocket";
inline constexpr std::string_view kWgtcpErrorDomain = "tunnel.wgtcp";

class SarnSocketPacketTunnelProvider final : public platform::PacketTunnelProvider,
                                             public std::enable_shared_from_this<SarnSocketPacketTunnelProvider> {
 public:
  // Creates the provider: "extension.log" emptied, "Extension init()" logged.
  static std::shared_ptr<SarnSocketPacketTunnelProvider> create(ProviderEnvironment environment);

  void startTunnel(std::optional<nlohmann::json> options, platform::ErrorCompletion completion) override;
  void stopTunnel(platform::StopReason reason, std::function<void()> completion) override;
  void handleAppMessage(std::string data, std::function<void(std::optional<std::string>)> completion) override;
  bool queuesAppMessageOnly(std::string_view data) const override;

  void log(std::string_view message) const { log_.log(message); }
  static platform::VpnError tunnelError(std::string description);
  // The configuration with the stored control cursor as "ctl_cursor"; unchanged unless both are
  // JSON objects.
  std::string injectControlCursor(const std::string& config) const;
  // The descriptor of the tunnel interface among 0..1024, none when there is none.
  std::optional<int> findTunFD() const;

  std::string activeTransport() const;
  SerialQueue& guardianQueue() { return guardianQueue_; }
  SerialQueue& statsQueue() { return statsQueue_; }
  const ProviderEnvironment& environment() const { return env_; }

  static constexpr std::uint16_t preferredSocksPort = kit::kDefaultSocksPort;

 private:
  class StartCompletion;
  explicit SarnSocketPacketTunnelProvider(ProviderEnvironment environment);

  std::shared_ptr<kit::SharedDefaults> store() const { return env_.brand ? env_.brand->defaults() : nullptr; }
  void startWgtcp(std::string profile, std::string protocol, std::shared_ptr<StartCompletion> completion);
  void startSarnSocket(std::shared_ptr<StartCompletion> completion);
  void applyNetworkSettings(std::shared_ptr<StartCompletion> completion);
  void startPacketBridge(std::optional<platform::VpnError> error, std::shared_ptr<StartCompletion> completion);
  void setActiveTransport(std::string transport);
  // True once the stop began: the start's remaining steps are dropped.
  bool stopping() const { return stopping_.load(); }
  void onMainQueue(std::function<void()> work);

  ProviderEnvironment env_;
  ProviderLog log_;
  SerialQueue guardianQueue_;
  SerialQueue statsQueue_;
  std::atomic<bool> stopping_{false};
  // Orders the bridge start against the stop, so a bridge never starts after the stop quit it.
  std::mutex lifecycle_;
  std::shared_ptr<StartCompletion> pendingStart_;
  mutable std::mutex transportMutex_;
  std::string activeTransport_ = "sarnsocket";
};

}  // namespace sarn::tunnel
