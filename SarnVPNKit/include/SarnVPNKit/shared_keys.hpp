// The contract of the shared settings store between processes: every key that more than one of
// the app, sarn-tunneld, sarn-filterd and sarn-proxyd reads, with its value's type and the value a
// reader takes when the key is absent, the constants those processes must agree on, and the typed
// snapshot a reader takes of them. No other source spells these keys (a test checks the tree).
#pragma once

#include <cstdint>
#include <string>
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

class SharedDefaults;

// Every key of SharedKeys read at once, under one lock from one version of the store, each value
// converted as the store's typed reads convert it and its key's fallback where absent. Readers on a
// hot path take one per refresh and never read the store per flow.
struct SharedSettings {
  double tunnelHeartbeat = SharedKeys::tunnelHeartbeat.fallback;
  std::int64_t socksPort = SharedKeys::socksPort.fallback;  // as stored: not checked for a valid port
  std::string routeMode{SharedKeys::routeMode.fallback};    // as stored: any text, not only the two modes
  bool protectOnly = SharedKeys::protectOnly.fallback;
  bool guardianEnabled = SharedKeys::guardianEnabled.fallback;  // only a stored Bool turns it off
  std::string guardianUserRules{SharedKeys::guardianUserRules.fallback};

  // The fallbacks without a store.
  static SharedSettings read(SharedDefaults* store);

  bool tunnelUp(double now) const { return tunnelIsUp(tunnelHeartbeat, now); }
  // Only "apps" exactly routes apps alone; any other text counts as "all".
  bool routesApps() const { return routeMode == kRouteModeApps; }

  friend bool operator==(const SharedSettings&, const SharedSettings&) = default;
};

}  // namespace sarn::kit
