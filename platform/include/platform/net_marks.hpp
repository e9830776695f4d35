// Packet marks, routing tables, rule priorities and netfilter queue numbers shared by the core, the
// WireGuard-over-TCP service and the three daemons. One table, so no daemon depends on another
// module for a constant and no two of them pick the same number.
#pragma once

#include <cstdint>

namespace sarn::platform::net {

// The project's own outward sockets (core carriers, WireGuard carrier, scorer, proxy relays) carry
// this mark, set before connect: the tunnel's rules send them to the main table, the filter and the
// proxy never queue them.
inline constexpr std::uint32_t kOwnMark = 0x53524e;  // "SRN"
// Set by the filter and the proxy on a packet they refuse; their own chains answer it with a TCP
// reset or ICMP admin-prohibited instead of a silent drop.
inline constexpr std::uint32_t kRefuseMark = 0x535246;  // "SRF"
// The proxy's take mark: packets it relays are routed to a local table and TPROXY'd to its sockets.
inline constexpr std::uint32_t kProxyTakeMark = 0x535250;  // "SRP"

// Routing tables.
inline constexpr std::uint32_t kTunnelTable = 0x53524e;
inline constexpr std::uint32_t kProxyTable = 0x535250;

// Policy-rule priorities (lower runs first). The proxy's take rule comes before the tunnel's rules;
// the tunnel's three rules keep this order: own mark -> main, main without default routes (local
// networks stay local), then the tunnel's table.
inline constexpr std::uint32_t kProxyTakePriority = 5200;
inline constexpr std::uint32_t kTunnelOwnMarkPriority = 5300;
inline constexpr std::uint32_t kTunnelSuppressPriority = 5301;
inline constexpr std::uint32_t kTunnelTablePriority = 5302;
// The metric of the unreachable twin of each route in the tunnel's table: the last choice, met only
// once the tunnel's device (and its routes with it) is gone, so a dead daemon's rules fail closed.
inline constexpr std::uint32_t kTunnelFailClosedMetric = 0xffffffff;

// NFQUEUE numbers and NFLOG groups.
inline constexpr std::uint16_t kFilterQueue = 7401;
inline constexpr std::uint16_t kProxyQueue = 7402;
inline constexpr std::uint16_t kFilterLogGroup = 7403;
inline constexpr std::uint16_t kProxyLogGroup = 7404;

}  // namespace sarn::platform::net
