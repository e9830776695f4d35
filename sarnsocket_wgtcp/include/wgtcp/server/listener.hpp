// The sockets a WireGuard-over-TCP server listens on: [[listen]] entries of its configuration.
#pragma once

#include "wgtcp/error.hpp"

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wgtcp::server {

enum class Transport { tcp, udp };
std::string_view to_string(Transport t);

// An IPv4 or IPv6 socket address; IPv6 keeps flow label and scope id.
struct SocketAddr {
  asio::ip::address address;
  std::uint16_t port = 0;
  std::uint32_t flow_label = 0;

  // "192.0.2.1:443" or "[2001:db8::1]:443".
  std::string to_string() const;
  friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
    return a.address == b.address && a.port == b.port && a.flow_label == b.flow_label &&
           (!a.address.is_v6() || a.address.to_v6().scope_id() == b.address.to_v6().scope_id());
  }
  friend bool operator<(const SocketAddr& a, const SocketAddr& b) {
    if (a.address != b.address) return a.address < b.address;
    if (a.port != b.port) return a.port < b.port;
    return a.flow_label < b.flow_label;
  }
  // Standard text form only: "a.b.c.d:port" or "[v6]:port"; no names.
  static Result<SocketAddr> parse(std::string_view text);
};

struct ListenerConfig {
  std::string addr;
  Transport transport = Transport::tcp;

  Result<SocketAddr> socket_addr() const;
};

struct Listener {
  SocketAddr addr;
  Transport transport;
};

namespace listener {
Result<std::vector<Listener>> validate(const std::vector<ListenerConfig>& entries);
}

}  // namespace wgtcp::server
