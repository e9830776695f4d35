// The service's local SOCKS5 front: CONNECT only, no authentication. Each request becomes an
// OpenRequest for the carrier loop; after a positive answer the client's bytes move to and from
// the stream's two chunk channels.
#pragma once

#include "wgtcp/carrier.hpp"
#include "wgtcp/error.hpp"

#include <runtime/socks5_wire.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::rt {
class Runtime;
}

namespace wgtcp::socks5 {

inline constexpr const char* kLogTarget = "sarnsocket_wgtcp::socks5";
inline constexpr std::size_t kReadBuffer = 16384;

namespace rep = ::sarn::socks5::rep;

// Blocking host-name lookup: the system resolver's addresses in its order; empty when it fails.
using Resolve = std::function<std::vector<asio::ip::address>(const std::string& name, std::uint16_t port)>;
std::vector<asio::ip::address> system_resolve(const std::string& name, std::uint16_t port);

struct FrontOptions {
  // Client connections run on strands of this executor.
  asio::any_io_executor executor;
  Resolve resolve = system_resolve;
  // Look-ups run on this run time's blocking pool; without one they run in place (tests).
  sarn::rt::Runtime* runtime = nullptr;
};

using Socket = asio::ip::tcp::socket;

// Binds, then accepts without end. Returns only when the bind fails: "bind SOCKS5 listener on
// <addr>" caused by the I/O error.
asio::awaitable<Result<void>> serve(asio::ip::tcp::endpoint listen, sarn::rt::Sender<OpenRequest> requests,
                                    FrontOptions options);

// Serves one client; the result says how it ended (nothing is logged).
asio::awaitable<Result<void>> handle_connection(std::shared_ptr<Socket> client, sarn::rt::Sender<OpenRequest> requests,
                                                FrontOptions options);

// Writes the 10-byte reply 05 REP 00 01 00 00 00 00 00 00.
asio::awaitable<std::error_code> send_reply(Socket& client, std::uint8_t rep);

// The two relays of a stream; each wakes the carrier loop when it has moved bytes the loop should
// act on now (see StreamWaker).
asio::awaitable<void> client_to_tunnel(std::shared_ptr<Socket> client, sarn::rt::StreamSender<Chunk> to_tunnel,
                                       StreamWaker waker = {});
asio::awaitable<void> tunnel_to_client(std::shared_ptr<Socket> client, sarn::rt::StreamReceiver<Chunk> from_tunnel,
                                       StreamWaker waker = {});

// "127.0.0.1:1080", "[::1]:1080".
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

}  // namespace wgtcp::socks5
