// The SOCKS5 wire as the local front speaks it: greeting, username/password, request, replies and
// the UDP datagram header. Pure functions over bytes; the session logic lives in socks5.hpp.
#pragma once

#include "sarnsocket/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace ss::socks5 {

inline constexpr std::size_t kReadSize = 512;
inline constexpr std::size_t kAuthLimit = 1025;  // this many bytes without a whole request: refused
inline constexpr std::size_t kOriginTagChars = 128;
// Per relay direction. Each write to a loopback client wakes it once, and at 32 KiB those wake-ups
// were a third of the core's time on a fast download; the buffer is left uninitialised, so an idle
// session holds only the pages it used.
inline constexpr std::size_t kRelayBuffer = 131072;
inline constexpr std::size_t kOwnCarrierChunk = 65519;
inline constexpr std::size_t kMaxOwnCarrierAttempts = 3;

enum Rep : std::uint8_t { kSucceeded = 0x00, kGeneralFailure = 0x01, kNotAllowed = 0x02, kCommandNotSupported = 0x07 };

using Reply = std::array<std::uint8_t, 10>;
// 05 REP 00 01 then an IPv4 address and a big-endian port.
Reply reply(std::uint8_t rep, std::array<std::uint8_t, 4> addr = {0, 0, 0, 0}, std::uint16_t port = 0);

// Outcome of looking at buffered bytes: a complete message, more bytes needed, or an error.
struct NeedMore {};

struct Greeting {
  bool wants_userpass;   // reply 05 02 (02 offered without 00) instead of 05 00
  std::size_t consumed;  // bytes the greeting took
};
// The greeting at the start of `bytes`. Errors: "not SOCKS5: version byte 0x..", and, when
// `at_end` says no more bytes will come, "greeting too short" / "greeting incomplete".
std::variant<Greeting, NeedMore, IoError> parse_greeting(std::span<const std::uint8_t> bytes, bool at_end);

struct UserPass {
  std::string username;  // raw bytes
  std::size_t consumed;
};
// The username/password request at the start of `bytes`; NeedMore while it is incomplete.
std::variant<UserPass, NeedMore> parse_userpass(std::span<const std::uint8_t> bytes);

// The origin tag carried by a username ("o:" prefix), decoded as UTF-8 with invalid sequences
// replaced and cut to 128 characters; none when the username has no such prefix.
std::optional<std::string> origin_tag(const std::string& username);

struct ConnectRequest {
  std::string host;
  std::uint16_t port;
  std::size_t length;  // bytes the request took
};
// Parses a whole request. Errors carry the texts of the front ("CONNECT too short", ...).
std::variant<ConnectRequest, IoError> parse_connect(std::span<const std::uint8_t> bytes);
// True when `bytes` may still grow into a complete request (the request is cut short, not malformed).
bool connect_truncated(std::span<const std::uint8_t> bytes);

struct UdpDest {
  std::string host;
  std::uint16_t port;
};
// The destination of a SOCKS5 UDP datagram, none when the header is short or fragmented.
std::optional<UdpDest> udp_dest(std::span<const std::uint8_t> datagram);

// "[05, 01, 00, ...]": bytes as a bracketed list of two-digit lower-case hex numbers.
std::string hex_list(std::span<const std::uint8_t> bytes);

// RFC 5952 text of an IPv6 address.
std::string ipv6_text(std::span<const std::uint8_t, 16> addr);

}  // namespace ss::socks5
