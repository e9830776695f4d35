// The WireGuard protocol for one peer, written as a state machine without I/O: bytes in, messages
// or packets out, plus a timer operation. Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake, MAC1/MAC2
// and cookie replies, transport data with counters and a replay window, keep-alives, rekeying.
// Every operation writes its output into a caller-supplied area and returns a view of it.
// Time comes from an injectable clock so tests drive the timers by hand.
#pragma once

#include "wgtcp/keys.hpp"

#include <asio/ip/address.hpp>
#include <runtime/clock.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace wgtcp::wg {

using namespace std::chrono_literals;

inline constexpr auto REKEY_AFTER_TIME = 120s;
inline constexpr auto REJECT_AFTER_TIME = 180s;
inline constexpr auto REKEY_ATTEMPT_TIME = 90s;
inline constexpr auto REKEY_TIMEOUT = 5s;
inline constexpr auto KEEPALIVE_TIMEOUT = 10s;
inline constexpr auto COOKIE_REFRESH_TIME = 120s;
inline constexpr std::uint64_t REKEY_AFTER_MESSAGES = 1ULL << 60;
inline constexpr std::uint64_t REJECT_AFTER_MESSAGES = ~0ULL - (1ULL << 13);
inline constexpr std::size_t MAX_QUEUED_PACKETS = 256;
inline constexpr std::size_t REPLAY_WINDOW_BITS = 2048;

inline constexpr std::size_t HANDSHAKE_INIT_SIZE = 148;
inline constexpr std::size_t HANDSHAKE_RESP_SIZE = 92;
inline constexpr std::size_t COOKIE_REPLY_SIZE = 64;
inline constexpr std::size_t DATA_HEADER_SIZE = 16;
inline constexpr std::size_t DATA_OVERHEAD = 32;  // header + tag
inline constexpr std::size_t MAX_OUTPUT = 65535 + DATA_OVERHEAD;

enum class WgError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
};
std::string_view to_string(WgError e);

struct TunnResult {
  enum class Kind { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };
  Kind kind = Kind::Done;
  std::span<std::uint8_t> data;  // inside the caller's output area
  WgError error{};
  asio::ip::address source;  // for tunnel packets

  static TunnResult done() { return {}; }
  static TunnResult err(WgError e) {
    TunnResult r;
    r.kind = Kind::Err;
    r.error = e;
    return r;
  }
  static TunnResult network(std::span<std::uint8_t> d) {
    TunnResult r;
    r.kind = Kind::WriteToNetwork;
    r.data = d;
    return r;
  }
};

// Clocks of a tunnel: the monotonic one drives timers; the wall clock gives TAI64N timestamps.
struct TunnelClock {
  std::shared_ptr<sarn::rt::Clock> monotonic;  // empty: the process's steady clock
  std::function<std::chrono::system_clock::time_point()> wall;  // empty: system_clock::now
};

// Bad or unwanted input, counted per reason. Every dropped message lands in exactly one counter.
struct DropCounters {
  std::uint64_t malformed = 0;        // wrong type or size
  std::uint64_t invalid_mac = 0;      // MAC1 (or MAC2 when under load) does not verify
  std::uint64_t unknown_index = 0;    // receiver index names no session or handshake of ours
  std::uint64_t handshake_failed = 0; // decryption or wrong static key in a handshake message
  std::uint64_t stale_timestamp = 0;  // initiation with a timestamp not newer than the last
  std::uint64_t replayed = 0;         // transport counter seen before
  std::uint64_t out_of_window = 0;    // transport counter behind the replay window or over the limit
  std::uint64_t bad_tag = 0;          // transport data that does not authenticate
  std::uint64_t expired_session = 0;  // transport data for a session past REJECT_AFTER_TIME
  std::uint64_t bad_inner = 0;        // decrypted bytes that are not an IP packet
  std::uint64_t queue_full = 0;       // packets dropped while waiting for a session
};

struct Stats {
  std::optional<std::chrono::nanoseconds> time_since_last_handshake;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  float estimated_loss = 0.0f;
  std::optional<std::chrono::milliseconds> estimated_rtt;
  std::uint64_t handshakes_completed = 0;
  std::uint64_t cookie_replies_sent = 0;
  std::uint64_t cookie_replies_received = 0;
  DropCounters drops;
};

// Decides when a responder is under load; under load, handshake messages without a valid MAC2
// are answered with a cookie reply instead of being processed. One may be shared by many tunnels.
class RateLimiter {
 public:
  // `limit` handshake messages per second before the limiter calls itself loaded.
  RateLimiter(const Key& own_public_key, std::uint64_t limit, std::shared_ptr<sarn::rt::Clock> clock = {});
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Checks MAC1 of a handshake message (and MAC2 when loaded). Empty when the message may be
  // processed; otherwise Err(InvalidMac) or a cookie reply written into `dst`.
  std::optional<TunnResult> verify(std::span<const std::uint8_t> message, std::span<std::uint8_t> dst,
                                   const asio::ip::address& source = {});
  bool under_load();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What an anonymous parse of a handshake initiation learns: who sent it.
struct HalfHandshake {
  std::uint32_t sender_index = 0;
  Key peer_static_public;
};
// Decrypts the initiator's static key with the responder's static key pair, without knowing the
// peer (how a server finds the peer of an initiation). MAC1 is checked first.
std::variant<HalfHandshake, WgError> parse_handshake_anon(const Key& static_private, const Key& static_public,
                                                           std::span<const std::uint8_t> initiation);

class Tunnel {
 public:
  // `index` is a 24-bit peer index: every local session index is index * 256 + slot (0..255).
  // Without a shared limiter the tunnel makes its own.
  Tunnel(const Key& static_private, const Key& peer_static_public, std::optional<Key> preshared_key,
         std::optional<std::uint16_t> persistent_keepalive, std::uint32_t index,
         std::shared_ptr<RateLimiter> limiter, TunnelClock clock = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Encrypts an IP packet (or an empty keep-alive). Without a usable session the packet is queued
  // and a handshake initiation is returned when one is due.
  TunnResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst);
  // Handles one received message. An empty message releases one queued packet per call.
  TunnResult decapsulate(std::span<const std::uint8_t> message, std::span<std::uint8_t> dst,
                         const asio::ip::address& source = {});
  // Retransmissions, keep-alives, rekeying and expiry; at most one message per call.
  TunnResult update_timers(std::span<std::uint8_t> dst);
  // A handshake initiation; unless forced, nothing while one is still waiting for its answer.
  TunnResult format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend);

  std::optional<std::chrono::nanoseconds> time_since_last_handshake() const;
  Stats stats() const;
  std::uint32_t index() const;
  const Key& peer_public_key() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace wgtcp::wg
