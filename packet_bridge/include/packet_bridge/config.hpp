// The bridge's YAML configuration: the sections "tunnel", "socks5", "mapdns" and "misc".
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sarn::bridge {

struct MapDnsConfig {
  in_addr address{};     // the DNS server address the system is given
  uint16_t port = 53;
  in_addr network{};     // mapped addresses are drawn from network/netmask
  in_addr netmask{};
  uint32_t cache_size = 10000;
};

struct Config {
  uint32_t mtu = 1500;
  in_addr ipv4{};                     // the TUN's own IPv4 address
  std::optional<in6_addr> ipv6;       // the TUN's own IPv6 address, when it has one
  std::string socks_address;          // textual IP address of the SOCKS5 server
  uint16_t socks_port = 0;
  bool udp_relay = true;              // "udp": SOCKS5 UDP ASSOCIATE
  std::optional<MapDnsConfig> mapdns;
  std::string log_level = "warn";
};

struct ConfigError {
  std::string message;
};

// Reads the configuration text. Unknown keys are ignored; missing required keys, values of the wrong
// form and anything that is not a mapping of mappings are refused with a message naming the key.
std::variant<Config, ConfigError> parse_config(std::string_view text);

}  // namespace sarn::bridge
