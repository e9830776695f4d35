// The packet-tunnel provider's platform: the network settings it hands over, the errors it reports,
// the calls a provider makes on its host and the entry points the host calls on a provider.
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::platform {

// An error handed across the host boundary: the platform's error domain, code and English text;
// the same record the control socket reports as a tunnel's last error.
using VpnError = TunnelError;

// The platform's VPN error domain and its "connection failed" code.
inline constexpr std::string_view kVpnErrorDomain = "NEVPNErrorDomain";
inline constexpr std::int64_t kVpnErrorConnectionFailed = 3;
// Network settings that could not be applied.
inline constexpr std::string_view kTunnelProviderErrorDomain = "NETunnelProviderErrorDomain";
inline constexpr std::int64_t kTunnelProviderNetworkSettingsFailed = 3;

// Why a tunnel stops; the numbers are the platform's, so "stopTunnel(reason: N)" keeps its meaning.
enum class StopReason : int {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  noNetworkAvailable = 3,
  unrecoverableNetworkChange = 4,
  providerDisabled = 5,
  authenticationCanceled = 6,
  configurationFailed = 7,
  idleTimeout = 8,
  configurationDisabled = 9,
  configurationRemoved = 10,
  superceded = 11,
  userLogout = 12,
  userSwitch = 13,
  connectionFailed = 14,
  sleep = 15,
  appUpdate = 16,
};

struct IPv4Route {
  std::string destinationAddress;
  std::string destinationSubnetMask;
  static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv6Route {
  std::string destinationAddress;
  int destinationNetworkPrefixLength = 0;
  static IPv6Route defaultRoute() { return {"::", 0}; }
  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

// Included routes: none leaves them unset, an empty list sets no route; both mean no route here.
struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  std::optional<std::vector<IPv4Route>> includedRoutes;
  friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> networkPrefixLengths;
  std::optional<std::vector<IPv6Route>> includedRoutes;
  friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DNSSettings {
  std::vector<std::string> servers;
  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct PacketTunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<IPv6Settings> ipv6Settings;
  std::optional<DNSSettings> dnsSettings;
  std::optional<int> mtu;
  friend bool operator==(const PacketTunnelNetworkSettings&, const PacketTunnelNetworkSettings&) = default;
};

using ErrorCompletion = std::function<void(std::optional<VpnError>)>;

// What a provider calls on the platform that hosts it. Thread-safe.
class PacketTunnelHost {
 public:
  virtual ~PacketTunnelHost() = default;
  // The provider configuration of the tunnel's saved configuration (a JSON object, possibly empty).
  virtual nlohmann::json providerConfiguration() const = 0;
  // Applies the settings (creating the tunnel interface) and calls `completion` once, on a thread
  // of the host's choosing, with no error when they are in place.
  virtual void setTunnelNetworkSettings(PacketTunnelNetworkSettings settings, ErrorCompletion completion) = 0;
  // Asks the host to stop the tunnel and report `error` as the reason it ended.
  virtual void cancelTunnelWithError(std::optional<VpnError> error) = 0;
  // The tunnel-interface name behind a descriptor, none when the descriptor is no tunnel interface.
  virtual std::optional<std::string> tunnelInterfaceName(int fd) const = 0;
};

// What the host calls on a provider; it calls startTunnel once, then stopTunnel once.
class PacketTunnelProvider {
 public:
  virtual ~PacketTunnelProvider() = default;
  // `completion` is called exactly once: no error when the tunnel runs.
  virtual void startTunnel(std::optional<nlohmann::json> options, ErrorCompletion completion) = 0;
  virtual void stopTunnel(StopReason reason, std::function<void()> completion) = 0;
  // An app message; `completion` is empty when the app wants no reply, else called once with the
  // reply (none: no data).
  virtual void handleAppMessage(std::string data, std::function<void(std::optional<std::string>)> completion) = 0;
  // True when handleAppMessage only queues its work for this message and returns at once: the host
  // may then call it on its own thread instead of handing it to a worker first.
  virtual bool queuesAppMessageOnly(std::string_view /*data*/) const { return false; }
};

}  // namespace sarn::platform
