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

// The servers for direct names: those sarn-tunneld recorded when it replaced the machine's
// ("upstream-dns", one address a line), else the nameservers of resolv.conf without the tunnel's.
std::vector<std::string> directDnsServers(const std::filesystem::path& upstreamDns, const std::filesystem::path& resolvConf,
                                          std::string_view tunnelDns);

struct DirectLookup {
  std::string name;
  std::string interface;             // the link the questions leave by
  std::vector<std::string> servers;  // "address" or "address:port"
  std::uint32_t mark = 0;            // SO_MARK on the resolver's sockets
  std::chrono::milliseconds limit{std::chrono::seconds(5)};
};

// Blocks until an IPv4 (else IPv6) address is found, or none when there is none within the limit.
std::optional<asio::ip::address> resolveDirect(const DirectLookup& lookup);

}  // namespace sarn::proxy
