// Names of direct relays, resolved outside the tunnel: c-ares on the physical interface, asking
// the servers the machine used before the tunnel took its DNS.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::proxy {

// Where the servers for direct names are read; tests point these elsewhere.
struct DnsServerFiles {
  std::filesystem::path upstreamDns;  // sarn-tunneld's record of the servers it replaced ("upstream-dns")
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  std::filesystem::path resolvedState = "/run/systemd/resolve";  // systemd-resolved's runtime state
};

// systemd-resolved's stub: a resolv.conf naming it leaves the choice of servers to resolved, whose
// "~." routing sends every question into the tunnel while it is up.
inline constexpr std::string_view kResolvedStub = "127.0.0.53";

// The servers for direct names that leave by the link `ifindex`, never `tunnelDns`:
// 1. when resolv.conf names resolved's stub, the link's own servers as resolved holds them
//    (netif/<ifindex>, its "SERVERS=" line);
// 2. else those sarn-tunneld recorded when it replaced the machine's ("upstream-dns", one address a
//    line);
// 3. else the nameservers of resolv.conf; where that names the stub, those of resolved's own list of
//    its upstream servers (resolv.conf in its state) instead.
// Each is "address", "address:port" or "[IPv6 address]:port".
std::vector<std::string> directDnsServers(const DnsServerFiles& files, unsigned ifindex, std::string_view tunnelDns);

struct DirectLookup {
  std::string name;
  std::string interface;             // the link the questions leave by
  std::vector<std::string> servers;  // "address", "address:port" or "[IPv6 address]:port"
  std::uint32_t mark = 0;            // SO_MARK on the resolver's sockets
  std::chrono::milliseconds limit{std::chrono::seconds(5)};
};

// Blocks until an IPv4 (else IPv6) address is found, or none when there is none within the limit.
std::optional<asio::ip::address> resolveDirect(const DirectLookup& lookup);

}  // namespace sarn::proxy
