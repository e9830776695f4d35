// Yamux stream multiplexing over one ByteStream (a TCP connection or a Noise carrier), in client or
// server role. Each stream is itself a ByteStream. Flow control per stream (256 KiB windows), FIN
// half-close, RST, ping and go-away as the protocol defines them.
#pragma once

#include "sarnsocket/byte_stream.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ss::yamux {

inline constexpr std::size_t HEADER_SIZE = 12;
inline constexpr std::uint8_t VERSION = 0;
inline constexpr std::uint32_t DEFAULT_WINDOW = 256 * 1024;

enum class Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum Flag : std::uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };
enum GoAwayCode : std::uint32_t { GoAwayNormal = 0, GoAwayProtocolError = 1, GoAwayInternalError = 2 };

struct Header {
  std::uint8_t version = VERSION;
  Type type = Type::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

void encode_header(const Header& h, std::uint8_t* out);
// Fails (empty, with the reason in *error) on an unknown version or frame type.
std::optional<Header> decode_header(std::span<const std::uint8_t, HEADER_SIZE> bytes, std::string* error = nullptr);

struct Config {
  bool client = true;  // client opens odd stream ids from 1, server even ids from 2
  std::size_t max_streams = 256;
  std::uint32_t stream_window = DEFAULT_WINDOW;
  // Ceiling of a stream's receive window. Above stream_window, a stream whose reader keeps up with
  // more than one window per round trip has its window doubled at its next update, so a download far
  // away is not held to one window per round trip; memory is still taken only as bytes wait.
  std::uint32_t max_stream_window = 0;
  // The transport's round trip for that growth (the carrier socket's own estimate); without it, or
  // while it answers zero, windows stay at stream_window.
  std::function<std::chrono::nanoseconds()> round_trip;
  // A stream that received nothing for this long gives its buffer back, and its window returns to
  // stream_window (growing again if it gets busy).
  std::chrono::milliseconds idle_after{2000};
  std::uint64_t connection_window = std::uint64_t{1} << 30;  // bytes buffered over all streams
  std::uint32_t max_frame_payload = 16384;
  // Outgoing bytes queued before stream writers wait for the transport. Deep enough that writers on
  // several threads rarely wait and the transport gets large batches; the carrier seals further
  // ahead than this anyway.
  std::size_t write_queue_limit = 1024 * 1024;
  // Outgoing bytes at which the peer counts as not reading at all (control replies pile up).
  std::size_t write_queue_hard_limit = 8 * 1024 * 1024;
};

// A stream's receive window at an update that hands `consumed` bytes back `elapsed` after the
// previous update (or the first byte): doubled when the stream was the bottleneck, i.e. the reader
// took those bytes in under four round trips per window (two for the usual half window), but never
// past `ceiling` nor more than `spare` (what the connection window has left) above `window`.
std::uint32_t grown_window(std::uint32_t window, std::uint32_t ceiling, std::uint64_t spare, std::uint64_t consumed,
                           std::chrono::nanoseconds elapsed, std::chrono::nanoseconds round_trip);

namespace detail {
struct Conn;
struct StreamState;
}  // namespace detail

class Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> state);
  ~Stream() override;

  std::uint32_t id() const;
  // Bytes the peer still lets this side send before it must wait for a window update.
  std::uint64_t send_window() const;
  // This side's receive window as it stands (grown or not), and the bytes its buffer holds allocated.
  std::uint32_t receive_window() const;
  std::size_t buffer_capacity() const;
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  // Received bytes in place, for a relay that sends them on without copying them out: at most
  // `max` of them, as one span or two (where the buffer wraps); waits and fails as read_some does.
  // Both empty: the peer finished sending. The window counts them as read at once (as read_some's
  // copy would); they stay valid until consume(), and nothing else may read the stream meanwhile.
  asio::awaitable<std::array<std::span<const std::uint8_t>, 2>> peek(std::size_t max);
  // Takes the first `n` bytes of the last peek() as read and ends the peek.
  void consume(std::size_t n);
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  // Sends FIN.
  asio::awaitable<void> shutdown_write() override;
  // Forgets the stream; sends RST unless both sides already finished.
  void close() override;
  // Sends RST at once.
  void reset();

 private:
  // Until the stream has bytes to read (true) or the peer finished sending (false).
  asio::awaitable<bool> wait_readable();

  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

class Session {
 public:
  // Starts the reading and writing tasks on `ex`, which must run them one at a time (a strand when
  // its context has several threads); the transport is used and closed only there.
  Session(asio::any_io_executor ex, std::unique_ptr<ByteStream> transport, Config config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session (see close()).
  ~Session();

  // A new outbound stream. Throws IoError(Other, ...) when the stream limit is reached, the ids are
  // used up, the peer sent go-away, or the session has ended.
  asio::awaitable<std::unique_ptr<Stream>> open();
  // The next stream the peer opened; null once the session has ended.
  asio::awaitable<std::unique_ptr<Stream>> accept();
  // One round trip; throws when the session ends first.
  asio::awaitable<void> ping();
  // Tells the peer no more streams will be accepted; later inbound streams are reset.
  void go_away();
  // Ends the session: every stream fails (buffered data can still be read) and the transport
  // closes on the session's executor (before this returns when called there). Any thread.
  void close();
  // Completes when the session has ended.
  asio::awaitable<void> wait_closed();

  bool is_closed() const;
  std::string close_reason() const;
  std::size_t num_streams() const;
  const std::shared_ptr<detail::Conn>& conn() const { return conn_; }

 private:
  std::shared_ptr<detail::Conn> conn_;
};

}  // namespace ss::yamux
