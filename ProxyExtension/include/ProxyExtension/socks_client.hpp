// The proxy's SOCKS5 client on a socket: the exchange of socks_exchange.hpp, read top to bottom.
#pragma once

#include <ProxyExtension/socks_exchange.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace sarn::proxy {

// Runs the exchange on a connected socket; the bound address, or none on any failure (a send or
// receive error, an early end, a refusal, a malformed reply). No time limit of its own.
asio::awaitable<std::optional<SocksBound>> socksHandshake(asio::ip::tcp::socket& socket, std::uint8_t command,
                                                         std::string_view host, std::uint16_t port);

}  // namespace sarn::proxy
