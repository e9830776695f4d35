// The contract of the shared settings store between processes: every key that more than one of
// the app, sarn-tunneld, sarn-filterd and sarn-proxyd reads, with its value's type and the value a
// reader takes when the key is absent, and the constants those processes must agree on. No other
// source spells these keys (a test checks the tree).
#pragma once

#include <cstdint>
#include <string_view>

namespace sarn::kit {

template <typename T>
struct SharedKey {
  const char* name;
  T fallback;  // absent, or of another type
};

struct SharedKeys {
  // Seconds since 1970 of the tunnel's last heartbeat; written by sarn-tunneld, read by the firewall
  // daemons to tell whether the tunnel is up.
  static constexpr SharedKey<double> tunnelHeartbeat{"macTunnelHeartbeat", 0};
  // The local SOCKS port of the running tunnel; written by sarn-tunneld, read by sarn-proxyd.
  static constexpr SharedKey<std::int64_t> socksPort{"macSocksPort", 0};
  // "all" (the tunnel carries every flow) or "apps" (only the apps routed to it); written by the app.
  static constexpr SharedKey<std::string_view> routeMode{"macRouteMode", "all"};
  // The firewall protects without the tunnel; written by the app, read by sarn-filterd.
  static constexpr SharedKey<bool> protectOnly{"macProtectOnly", false};
  // The Guardian switch; absent or not a Bool counts as on.
  static constexpr SharedKey<bool> guardianEnabled{"guardianEnabled", true};
  // The user's host rules: a JSON object with "allow" and "deny" arrays of hosts.
  static constexpr SharedKey<std::string_view> guardianUserRules{"guardianUserRules", ""};
};

// The tunnel's SOCKS port when the store names none.
inline constexpr std::uint16_t kDefaultSocksPort = 1085;
// A heartbeat younger than this says the tunnel is up.
inline constexpr double kHeartbeatFreshSeconds = 45;
// The values of SharedKeys::routeMode.
inline constexpr std::string_view kRouteModeAll = "all";
inline constexpr std::string_view kRouteModeApps = "apps";

// Whether a heartbeat stamped at `heartbeat` says the tunnel is up at `now` (both seconds since 1970).
inline bool tunnelIsUp(double heartbeat, double now) { return now - heartbeat < kHeartbeatFreshSeconds; }

}  // namespace sarn::kit
