// Multiplexed carriers: one Noise carrier per exit connection carrying a Yamux session (client
// role), and the pool that hands carriers to sessions and dials new ones as load grows.
#pragma once

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/config.hpp"
#include "sarnsocket/ctl.hpp"
#include "sarnsocket/error.hpp"
#include "sarnsocket/noise.hpp"
#include "sarnsocket/tunnel.hpp"
#include "sarnsocket/yamux.hpp"

#include <runtime/channel.hpp>
#include <runtime/clock.hpp>
#include <runtime/oneshot.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ss::core {
class CoreState;
}

namespace ss::mux {

// ---- constants -------------------------------------------------------------------------------

inline constexpr std::size_t BUSY_LOAD = 8;
// A carrier's socket moves at most its buffer per round trip, and one lost segment holds every
// stream on it for a round trip or more; both weigh more the longer the path. Up to this round trip
// a carrier counts as busy at BUSY_LOAD streams; beyond it at proportionally fewer, never below
// MIN_BUSY_LOAD, so a far exit gets the few carriers the pool may dial before the streams pile up.
inline constexpr std::chrono::milliseconds SHORT_ROUND_TRIP{10};
inline constexpr std::size_t MIN_BUSY_LOAD = 2;
inline constexpr std::size_t FEW_CANDIDATES = 3;
inline constexpr std::size_t STREAM_CEILING = 200;
inline constexpr std::size_t RECHECK_COUNT = 3;
// Receive window of each stream on a carrier when it opens: the protocol's own, so the exit needs no
// announcement; a busy stream's window then grows with the path up to the ceiling (yamux::Config).
inline constexpr std::uint32_t CARRIER_STREAM_WINDOW = yamux::DEFAULT_WINDOW;
inline constexpr std::uint32_t CARRIER_STREAM_WINDOW_CEILING = 16 * 1024 * 1024;
// The least round trip the growth assumes: below it the time between window updates measures the
// threads handing bytes on, not the path, and a carrier on a LAN or loopback would stay small.
inline constexpr std::chrono::milliseconds CARRIER_MIN_ROUND_TRIP{1};
inline constexpr std::size_t OPEN_CHANNEL = 64;
inline constexpr std::chrono::seconds CAPS_WAIT{3};

// Yamux settings of every multiplexed carrier: client role, 256 streams, 1 GiB over all streams,
// 16 KiB data frames, no pings of our own, windows that grow to the ceiling above (with the round
// trip that acquire adds from the carrier socket).
yamux::Config carrier_yamux_config();

// ---- choosing a carrier ----------------------------------------------------------------------

// The load at which a carrier counts as busy: BUSY_LOAD up to SHORT_ROUND_TRIP (and when the round
// trip is unknown, zero), BUSY_LOAD * SHORT_ROUND_TRIP / round_trip rounded up beyond it, at least
// MIN_BUSY_LOAD.
std::size_t busy_load_for(std::chrono::nanoseconds round_trip);

struct LoadEntry {
  std::size_t load = 0;
  bool is_protected = false;
  std::size_t busy = BUSY_LOAD;  // the carrier's busy_load
};

struct Choice {
  enum Kind { Use, Dial, Ceiling };
  Kind kind = Dial;
  std::size_t index = 0;  // Use: index into the full list
  bool operator==(const Choice&) const = default;
};

Choice choose(std::span<const LoadEntry> entries, bool protected_only);
std::size_t eligible_count(std::span<const LoadEntry> entries, bool protected_only);

// 0x05, address (01 + 4 | 04 + 16 | 03 + len + name), port big-endian. An empty name or one over
// 255 bytes: IoError(InvalidInput, "destination hostname length out of range").
std::vector<std::uint8_t> dest_header(std::string_view host, std::uint16_t port);

// ---- the carrier's byte stream ---------------------------------------------------------------

// The carrier as an ordered byte stream for the multiplexer: writes are cut into Noise messages of
// at most 65519 bytes, one frame each; reads hand out decrypted bytes. A zero-length frame, the end
// of the connection, a read error or a decryption failure ends the inbound direction (end of
// stream); empty messages are skipped. Reads happen only when the multiplexer asks, so a slow
// reader stops the carrier being read (back-pressure).
std::unique_ptr<ByteStream> noise_bytestream(tunnel::Carrier carrier);
std::unique_ptr<ByteStream> noise_bytestream(std::unique_ptr<ByteStream> io, noise::NoiseSession session);

// ---- carriers --------------------------------------------------------------------------------

struct OpenResult {
  std::unique_ptr<ByteStream> stream;
  std::optional<IoError> error;
};
// The reply slot, and bytes the driver writes on the new stream before answering: the stream's
// opening and its first bytes then leave the carrier in one write.
struct OpenRequest {
  sarn::rt::OneShotSender<OpenResult> reply;
  std::vector<std::uint8_t> first;
};

class MuxCarrier {
 public:
  MuxCarrier(sarn::rt::Sender<OpenRequest> commands, std::shared_ptr<std::atomic<bool>> dead, bool blocking_accepted,
             bool messaging_accepted, std::string label);

  // A new outbound stream, `first` already written on it. "mux carrier gone" / "mux driver dropped"
  // (broken pipe), the driver's "open stream: ..." (other), or the error of writing `first`.
  asio::awaitable<std::unique_ptr<ByteStream>> open_stream(std::vector<std::uint8_t> first = {});
  bool healthy() const;

  sarn::rt::Sender<OpenRequest> commands;
  // Sessions holding a stream on this carrier; raised and lowered by the sessions.
  std::shared_ptr<std::atomic<std::size_t>> streams = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> dead;
  std::atomic<bool> no_udp{false};
  const bool blocking_accepted;
  const bool messaging_accepted;
  const std::string label;  // host ":" port
  // Streams at which the pool counts this carrier as busy (busy_load_for its round trip at setup).
  std::size_t busy_load = BUSY_LOAD;
  // The I/O context the connection runs on.
  asio::any_io_executor home;
  // Set while a session relays on `home` (see place_relay).
  std::shared_ptr<std::atomic<bool>> home_taken = std::make_shared<std::atomic<bool>>(false);
};

// Where one session relays its stream; while it holds the carrier's home, no other session is
// placed there. Released when destroyed.
class RelayPlace {
 public:
  RelayPlace(asio::any_io_executor executor, std::shared_ptr<std::atomic<bool>> seat)
      : executor_(std::move(executor)), seat_(std::move(seat)) {}
  RelayPlace(RelayPlace&&) noexcept = default;
  RelayPlace& operator=(RelayPlace&&) = delete;
  ~RelayPlace() {
    if (seat_) seat_->store(false);
  }
  const asio::any_io_executor& executor() const { return executor_; }
  bool at_home() const { return seat_ != nullptr; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<std::atomic<bool>> seat_;
};

// The first session relaying on a carrier relays on the carrier's home: a lone stream or a small
// fetch hands nothing between threads. A session beside it relays on its own context `here`, or,
// when that is the home, on one `spread` gives (the run's contexts in turn; empty: stays at
// `here`): one thread cannot decrypt, demultiplex and send many busy streams' bytes alone.
RelayPlace place_relay(const MuxCarrier& carrier, const asio::any_io_executor& here,
                       const std::function<asio::any_io_executor()>& spread);

// One session's share of a carrier's stream count, as raised by MuxPool::acquire; lowered when the
// hold is destroyed.
class StreamHold {
 public:
  explicit StreamHold(std::shared_ptr<MuxCarrier> acquired) : carrier_(std::move(acquired)) {}
  StreamHold(StreamHold&& o) noexcept : carrier_(std::move(o.carrier_)) {}
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;
  StreamHold& operator=(StreamHold&&) = delete;
  ~StreamHold() {
    if (carrier_) --*carrier_->streams;
  }
  MuxCarrier& carrier() { return *carrier_; }

 private:
  std::shared_ptr<MuxCarrier> carrier_;
};

// Starts the connection driver of a carrier as a task of its own: serves open requests, hands the
// streams the exit opens to the control stream (with a gate) or closes them, and at the end marks
// the carrier dead, retires the gate and closes the connection once `streams` (the sessions still
// relaying on it, when given) has dropped to zero.
void spawn_driver(asio::any_io_executor ex, std::unique_ptr<yamux::Session> session,
                  sarn::rt::Receiver<OpenRequest> requests, std::shared_ptr<std::atomic<bool>> dead,
                  std::shared_ptr<ctl::CapsGate> gate, std::shared_ptr<std::atomic<std::size_t>> streams = nullptr);

// ---- the pool --------------------------------------------------------------------------------

using DialFn = std::function<asio::awaitable<tunnel::Carrier>(std::string tz, std::string cid,
                                                              config::Endpoint endpoint, noise::Key key)>;

struct PoolOptions {
  std::shared_ptr<sarn::rt::Clock> clock;     // empty: the steady clock
  sarn::rt::Clock::duration caps_wait = CAPS_WAIT;
  DialFn dial;                                // empty: tunnel::open_carrier, multiplexed
  yamux::Config yamux = carrier_yamux_config();
  // Told of each new carrier (set_active_carrier); empty: nobody is told.
  std::shared_ptr<core::CoreState> state;
};

class MuxPool {
 public:
  explicit MuxPool(PoolOptions options = {});

  // A healthy carrier for one more stream: an existing one, or a newly dialled one. Its stream
  // count is already raised for the caller (see StreamHold), under the same lock as the choice, so
  // a burst of sessions cannot all pick one carrier past its ceiling. Errors: the dial's own,
  // would-block "every mux carrier is at its stream ceiling", other "redial was legacy on a
  // protected session".
  asio::awaitable<std::shared_ptr<MuxCarrier>> acquire(std::string tz, std::string cid, config::Endpoint endpoint,
                                                       noise::Key server_key);

  std::vector<std::shared_ptr<MuxCarrier>> carriers() const;

  // The I/O context of the carrier that acquire would hand out now, none when it would dial or
  // refuse. A hint only: nothing is held, and a later acquire may choose another carrier.
  std::optional<asio::any_io_executor> likely_home(bool protected_only);

 private:
  void prune_locked();
  std::vector<LoadEntry> loads_locked() const;

  PoolOptions options_;
  // Held only while pruning, choosing and appending, never across a wait.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<MuxCarrier>> carriers_;
};

}  // namespace ss::mux
