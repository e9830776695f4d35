// The names the firewall's processes agree on: files in the shared directory, the change
// notifications posted after writing them, and the reasons a logged flow gives.
#pragma once

#include <string_view>

namespace sarn::firewall {

namespace files {
inline constexpr std::string_view rules = "firewall-rules.json";            // FWRules, written by the app
inline constexpr std::string_view flows = "firewall-flows.json";            // FWFlows, written by the filter
inline constexpr std::string_view asks = "firewall-asks.json";              // FWAsks, changed only by update
inline constexpr std::string_view protect = "firewall-protect.json";        // FWProtectState, by the filter
inline constexpr std::string_view firstParty = "firewall-firstparty.json";  // FWFirstParty, by the app
}  // namespace files

namespace notifications {
inline constexpr std::string_view rules = "com.sarnvpn.firewall.rules";
inline constexpr std::string_view asks = "com.sarnvpn.firewall.asks";
// The protect-only setting or the user's own allow and deny rules changed.
inline constexpr std::string_view protect = "com.sarnvpn.firewall.protect";
inline constexpr std::string_view flows = "com.sarnvpn.firewall.flows";
// The protect-state file was rewritten.
inline constexpr std::string_view scores = "com.sarnvpn.firewall.scores";
}  // namespace notifications

namespace reasons {
inline constexpr std::string_view ruleApp = "rule:app";
inline constexpr std::string_view ruleHost = "rule:host";
inline constexpr std::string_view protect = "protect";
inline constexpr std::string_view protectListPrefix = "protect:";  // followed by the list's name
inline constexpr std::string_view protectUserRule = "protect:Your rule";
inline constexpr std::string_view learn = "learn";
inline constexpr std::string_view ask = "ask";
inline constexpr std::string_view askTimeout = "ask-timeout";
}  // namespace reasons

}  // namespace sarn::firewall
