// The proxy's packet wiring, for IPv4 and IPv6:
//   SARN-PROXY, first in mangle OUTPUT: loopback destinations, the project's own sockets and
//     refused packets pass; later packets of a taken flow get the take mark back from the ct mark
//     (original direction only: the relay's replies to the app must not come round again); the
//     first packet of every other new TCP or UDP flow goes to the proxy's queue (bypassed while no
//     proxy reads it), only while some app is routed `direct` or `vpn`.
//   SARN-PROXY-IN, first in mangle PREROUTING: DNS answers are copied to the proxy's log group; a packet with the take mark saves it in the ct mark
//     and goes by TPROXY to the relay's sockets on 127.0.0.1 or ::1.
//   SARN-PROXY-OUT, first in filter OUTPUT: refused packets get a TCP reset or ICMP prohibited.
//   A policy rule `fwmark <take>` ahead of the tunnel's sends taken packets to a table whose one
//   route is `local default dev lo`.
#pragma once

#include <platform/linux/iptables.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace sarn::proxy {

inline constexpr std::string_view kProxyChain = "SARN-PROXY";
inline constexpr std::string_view kProxyInChain = "SARN-PROXY-IN";
inline constexpr std::string_view kProxyOutChain = "SARN-PROXY-OUT";

struct ProxyRuleNumbers {
  std::uint16_t queue;
  std::uint16_t logGroup;  // DNS answers, for the flows' host names
  std::uint32_t ownMark;
  std::uint32_t refuseMark;
  std::uint32_t takeMark;
  std::uint32_t table;
  std::uint32_t priority;
};
ProxyRuleNumbers defaultProxyRuleNumbers();

struct RelayPorts {
  std::uint16_t tcp = 0;
  std::uint16_t udp = 0;
};

// One mangle transaction for a family: the previous run's jumps (found in `saved`, the family's
// mangle table as iptables-save prints it) deleted, both chains emptied and filled, their jumps
// put first. Without `queueFlows` nothing new is queued (no app is routed).
std::string proxyMangleScript(platform::linux_impl::IpFamily family, std::string_view saved, const ProxyRuleNumbers& n,
                              const RelayPorts& ports, bool queueFlows);
// The same for the refuse chain in the filter table.
std::string proxyFilterScript(platform::linux_impl::IpFamily family, std::string_view saved, const ProxyRuleNumbers& n);

// Installs chains, policy rules and the local routes for both families. Empty on success, else why not.
std::string applyProxyRules(const ProxyRuleNumbers& n, const RelayPorts& ports, bool queueFlows);
// Removes the chains, every jump to them, the policy rules and the local routes. Empty on success
// (also when there was nothing to remove).
std::string removeProxyRules(const ProxyRuleNumbers& n);
// Only the queue rules come and go; the rest stays.
std::string applyProxyQueueRules(const ProxyRuleNumbers& n, const RelayPorts& ports, bool queueFlows);

}  // namespace sarn::proxy
