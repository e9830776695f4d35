// Carrier open: dial, one HTTP/1.1 upgrade, the Noise NK handshake as initiator, the hello.
#pragma once

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/config.hpp"
#include "sarnsocket/error.hpp"
#include "sarnsocket/noise.hpp"
#include "sarnsocket/protect.hpp"

#include <runtime/clock.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ss::tunnel {

inline constexpr std::size_t kMaxUpgradeReply = 1024;
inline constexpr std::chrono::seconds kOpenDeadline{8};

// One opened carrier. `io` is the TCP connection (read and write halves: one reader and one writer
// may use it at once), `session` its Noise transport state after the hello. Dropping it closes the
// connection.
struct Carrier {
  std::unique_ptr<ByteStream> io;
  noise::NoiseSession session;
  int fd = -1;          // the socket's descriptor while `io` lives (socket options, tests)
  std::string label;    // host ":" port of the endpoint
};

// The carrier as a byte stream (Noise transport messages in frames), for the multiplexer and relays.
std::unique_ptr<noise::NoiseStream> carrier_stream(Carrier carrier);

struct OpenOptions {
  std::chrono::milliseconds deadline{kOpenDeadline};
  std::shared_ptr<sarn::rt::Clock> clock;  // empty: the steady clock
  protect::DialOptions dial;
};

// Opens a carrier to `endpoint` (dials host:port, sends Host = sni and the path) under one deadline.
// Throws ss::IoError with the texts of the carrier protocol ("upgrade rejected: ...", "noise msg2: ...",
// "<host>:<port> handshake timed out", ...).
asio::awaitable<Carrier> open_carrier(std::string tz, std::string cid, config::Endpoint endpoint,
                                      noise::Key server_key, bool multiplexed, OpenOptions options = {});

// "GET " path " HTTP/1.1\r\nHost: " host "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
std::string upgrade_request(std::string_view host, std::string_view path);

// SO_KEEPALIVE on, idle 45 s, interval 15 s, 4 probes; the first failure stops and is logged.
void set_carrier_keepalive(asio::ip::tcp::socket& socket);

// A multiplexed carrier queues every stream's bytes in one socket, so its buffers must hold a fast
// path's bandwidth-delay product. The kernel's own tuning stops at tcp_wmem's / tcp_rmem's maximum;
// where the administrator's ceiling for an explicit size (wmem_max / rmem_max, doubled by the kernel)
// gives more, that is asked for. Nothing past the system's limits; a refusal leaves the default.
void size_carrier_buffers(int fd);

// The carrier socket's smoothed round trip (TCP_INFO), zero when it has none.
std::chrono::nanoseconds carrier_round_trip(int fd);

// The reply to the upgrade request is read up to the end of its headers ("\r\n\r\n"), at most 1024
// bytes. Bytes after the headers belong to the frames that follow.
struct UpgradeReply {
  enum class State { NeedMore, Accepted, Rejected };
  State state = State::NeedMore;
  ErrorKind kind = ErrorKind::ConnectionRefused;  // Rejected: the error's kind
  std::string error;           // Rejected: the whole error text ("upgrade rejected: ...")
  std::size_t header_len = 0;  // Accepted: bytes up to and including the terminator
};
// Judges the bytes received so far; `ended` when the connection ended (or nothing more may come).
UpgradeReply parse_upgrade_reply(std::span<const std::uint8_t> data, bool ended);
// Reads and judges the reply; returns the bytes after the headers. Throws ss::IoError.
asio::awaitable<std::vector<std::uint8_t>> read_upgrade_reply(ByteStream& io);

// The destination request of a carrier of its own: 0x05, address (01 + 4 | 04 + 16 | 03 + len + name),
// port big-endian. A name that is empty or longer than 255 bytes: IoError(InvalidInput,
// "destination hostname length out of range").
std::vector<std::uint8_t> destination_request(std::string_view host, std::uint16_t port);

// A byte stream that first hands out `prefix`, then reads from `inner`.
std::unique_ptr<ByteStream> prefixed_stream(std::vector<std::uint8_t> prefix, std::unique_ptr<ByteStream> inner);

}  // namespace ss::tunnel
