// The Apps page's rows from the firewall's flow log and rules: one row per app seen or ruled,
// today's Protect Mode blocks, and one app's destinations. Each is one pass over the log.
#pragma once

#include <sarnvpn/shell/app_services.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

struct AppRows {
  std::vector<MacFirewall::AppInfo> apps;  // newest last flow first; rule-only rows last
  std::int64_t protectBlockedToday = 0;
};

// `identity` names an app id; `todayStart` is the start of the local day, seconds since 1970.
AppRows buildAppRows(const std::vector<firewall::FWFlow>& flows, const firewall::FWRules& rules,
                     const std::function<MacFirewall::AppIdentity(const std::string&)>& identity, double todayStart);

// The app's flows by host and port, newest first; of flows at one time the later logged one
// gives the reason.
std::vector<MacFirewall::Destination> destinationsOf(const std::vector<firewall::FWFlow>& flows, std::string_view app);

// An app id's last non-empty "."-piece, else the id itself.
std::string fallbackAppName(std::string_view id);

}  // namespace sarn::app
