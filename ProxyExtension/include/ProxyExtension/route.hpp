// The per-flow route decision, with no side effects: who opened the flow, the app's route, whether
// the tunnel carries everything, and whether a physical interface is known decide whether the proxy
// takes a flow and how it relays it.
#pragma once

#include <FirewallModel/records.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/network_path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::proxy {

using Route = firewall::FWAppRule::Route;

enum class FlowKind { tcp, udp, other };

// The link direct relays leave by.
struct PhysicalInterface {
  std::string name;
  unsigned index = 0;
  friend bool operator==(const PhysicalInterface&, const PhysicalInterface&) = default;
};

// What the shared settings store holds for the decision, each value as read (absent: none).
struct RouteSettings {
  std::optional<std::int64_t> socksPort;  // SharedKeys::socksPort
  std::optional<std::string> routeMode;   // SharedKeys::routeMode
  std::optional<double> heartbeat;        // SharedKeys::tunnelHeartbeat, seconds since 1970
};

using kit::kDefaultSocksPort;

struct RouteDecision {
  enum class Action {
    leave,      // the system handles the flow as if there were no proxy
    tcpDirect,  // relayed over `interface`
    udpDirect,
    tcpSocks,   // relayed into the tunnel's SOCKS port `port`
    udpSocks,
    close,      // taken and closed: a direct app that cannot be kept out of the tunnel
  };
  Action action = Action::leave;
  std::optional<PhysicalInterface> interface;
  std::uint16_t port = 0;
  friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

// The control application's own flows are never taken: the identity equals `ownPrefix` or extends
// it after a ".".
bool isOwnApp(std::string_view identity, std::string_view ownPrefix);

// The stored port when it is a valid port, else the one in force.
std::uint16_t refreshedSocksPort(std::uint16_t current, std::optional<std::int64_t> stored);

// Without a store the tunnel never counts as carrying everything; mode "apps" neither; otherwise a
// heartbeat strictly younger than 45 s (a future one counts as fresh).
bool tunnelCarriesAll(const RouteSettings* settings, double now);

// The table of routes: `auto` and own apps are left alone; `vpn` is relayed into the SOCKS port
// unless the tunnel already carries everything; `direct` is relayed over the physical interface,
// closed when there is none while the tunnel carries everything, left alone otherwise.
RouteDecision decideRoute(Route route, bool carriesAll, const std::optional<PhysicalInterface>& interface,
                          FlowKind kind, std::uint16_t socksPort);

// The first Wi-Fi, wired or cellular interface in the path's order; none when there is none.
std::optional<PhysicalInterface> physicalInterface(const platform::NetworkPath& path);
// What `physical` becomes on a path update: the path's interface; none when it has none and is
// unsatisfied; else the previous value.
std::optional<PhysicalInterface> nextPhysical(const std::optional<PhysicalInterface>& previous,
                                              const platform::NetworkPath& path);

// IPv4 text of an address in 100.64.0.0/10, the tunnel's mapped-DNS range (unusable outside it).
bool isMappedAddress(std::string_view host);

}  // namespace sarn::proxy
