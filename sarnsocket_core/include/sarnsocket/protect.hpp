// Protected dialling: the one place where the core opens TCP connections towards exit servers
// (carriers and reachability probes). Every such socket carries the firewall mark of the process
// setting (SO_MARK), so the tunnel's policy routing sends it around the tunnel instead of into it.
#pragma once

#include <platform/net_marks.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ss::protect {

// The firewall mark put on every outward socket. None switches marking off. Setting SO_MARK needs
// CAP_NET_ADMIN; without it the socket is used unmarked and a warning says so (once per process).
inline constexpr std::uint32_t kDefaultFwmark = sarn::platform::net::kOwnMark;
void set_fwmark(std::optional<std::uint32_t> mark);
std::optional<std::uint32_t> fwmark();

// Applies the mark to a socket descriptor before it connects. EPERM (no CAP_NET_ADMIN) is logged and
// ignored; any other failure is returned. Also the hook for the other services' outward sockets.
std::error_code protect_socket(int fd);

// Limits and seams, for tests: the per-address connect time-out and the resolver.
using Resolver = std::function<asio::awaitable<std::vector<asio::ip::tcp::endpoint>>(
    const std::string& host, std::uint16_t port)>;
struct DialOptions {
  std::chrono::milliseconds connect_timeout{5000};
  Resolver resolver;  // empty: the system resolver
};

// Connects to `host` (IPv4 literal, IPv6 literal without brackets, or a name) and `port`. Names are
// resolved and tried in dial_order, one after the other; the last error wins. Throws ss::IoError.
asio::awaitable<asio::ip::tcp::socket> dial(std::string host, std::uint16_t port, DialOptions options = {});

// At most 4 addresses, alternating the family of the first address with the other family.
std::vector<asio::ip::tcp::endpoint> dial_order(std::vector<asio::ip::tcp::endpoint> addresses);

// One connect: marked socket, TCP_NODELAY, connect time-out. Throws ss::IoError.
asio::awaitable<asio::ip::tcp::socket> connect_one(asio::ip::tcp::endpoint address,
                                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The text the resolver is asked for: "[" host "]:" port when the host has a colon, else host ":" port.
std::string lookup_text(const std::string& host, std::uint16_t port);

}  // namespace ss::protect
