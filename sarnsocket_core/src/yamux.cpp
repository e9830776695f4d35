#include "sarnsocket/yamux.hpp"

#include "sarnsocket/error.hpp"
#include "sarnsocket/page_buffer.hpp"

#include <runtime/log.hpp>
#include <runtime/wait_queue.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ss::yamux {

namespace d = sarn::rt;

namespace {
constexpr std::string_view kLog = "sarnsocket_core::mux";
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kFirstRing = 4 * 1024;
constexpr std::size_t kFirstOut = 4 * 1024;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
}  // namespace

std::uint32_t grown_window(std::uint32_t window, std::uint32_t ceiling, std::uint64_t spare, std::uint64_t consumed,
                           std::chrono::nanoseconds elapsed, std::chrono::nanoseconds round_trip) {
  if (window >= ceiling || spare == 0 || round_trip.count() <= 0 || window == 0) return window;
  // elapsed < 4 * round_trip * consumed / window, without the division's rounding.
  const double limit = 4.0 * static_cast<double>(round_trip.count()) * static_cast<double>(consumed);
  if (static_cast<double>(elapsed.count()) * static_cast<double>(window) >= limit) return window;
  const std::uint64_t doubled = std::uint64_t{window} * 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({doubled, ceiling, window + spare}));
}

void encode_header(const Header& h, std::uint8_t* out) {
  out[0] = h.version;
  out[1] = static_cast<std::uint8_t>(h.type);
  put16(out + 2, h.flags);
  put32(out + 4, h.stream_id);
  put32(out + 8, h.length);
}

std::optional<Header> decode_header(std::span<const std::uint8_t, HEADER_SIZE> b, std::string* error) {
  if (b[0] != VERSION) {
    if (error) *error = "invalid protocol version " + std::to_string(b[0]);
    return std::nullopt;
  }
  if (b[1] > static_cast<std::uint8_t>(Type::GoAway)) {
    if (error) *error = "invalid frame type " + std::to_string(b[1]);
    return std::nullopt;
  }
  Header h;
  h.version = b[0];
  h.type = static_cast<Type>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = get32(b.data() + 4);
  h.length = get32(b.data() + 8);
  return h;
}

namespace detail {

// Frames queued for the write loop. Headers go in under the session mutex; a data frame's payload is
// copied in after the mutex is released, into the place reserved for it, so relays on several threads
// do not hold the mutex for their bulk copies. The write loop takes the bytes only while no copy into
// them runs, and the block never moves while one does: the first data frame of a block makes it big
// enough for all the data writers may queue, and a header that would need it to move waits in
// `spill_` and leads the next block.
class OutQueue {
 public:
  struct Block {
    PageBuffer data;  // grows to a megabyte or two for a busy sender
    std::size_t cap = 0;
    std::size_t size = 0;
  };

  // `room`: what a block carrying data holds, enough for every data frame writers may reserve.
  explicit OutQueue(std::size_t room) : room_(room) {}

  // ---- under the session mutex ----

  // Queued bytes, whether or not their copies are done.
  std::size_t size() const { return block_.size - skip_ + spill_.size(); }
  bool empty() const { return size() == 0; }
  bool copying() const { return copies_.load() != 0; }

  // A frame without payload.
  void put(const std::uint8_t* header) {
    if (spill_.empty() && fits(HEADER_SIZE, 0)) {
      std::memcpy(block_.data.data() + block_.size, header, HEADER_SIZE);
      block_.size += HEADER_SIZE;
    } else {
      spill_.insert(spill_.end(), header, header + HEADER_SIZE);
    }
  }

  // The offset of `n` reserved bytes, or none when they do not fit without moving the block.
  std::optional<std::size_t> reserve(std::size_t n) {
    if (!spill_.empty() || !fits(n, room_)) return std::nullopt;
    const std::size_t at = block_.size;
    block_.size += n;
    return at;
  }
  std::uint8_t* at(std::size_t offset) { return block_.data.data() + offset; }

  // A copy into reserved bytes starts: the block stays where it is until end_copy().
  void begin_copy() { copies_.fetch_add(1); }

  // Hands the queued bytes over in `batch` (whose old block becomes the queue's next one); only while
  // nothing is copying. Returns where the bytes lie.
  std::span<const std::uint8_t> take(Block& batch) {
    std::swap(block_, batch);
    const std::size_t from = skip_;
    skip_ = 0;
    block_.size = 0;
    if (!spill_.empty()) {
      ensure(spill_.size(), 0);
      std::memcpy(block_.data.data(), spill_.data(), spill_.size());
      block_.size = spill_.size();
      spill_.clear();
    }
    return {batch.data.data() + from, batch.size - from};
  }

  // Drops everything queued; bytes still being copied are passed over later, never sent.
  void discard() {
    spill_.clear();
    if (copying()) {
      skip_ = block_.size;
    } else {
      block_.size = 0;
      skip_ = 0;
    }
  }

  // ---- any thread ----

  // True when this was the last copy running.
  bool end_copy() { return copies_.fetch_sub(1) == 1; }

 private:
  // With nothing copying the block grows to hold `n` more bytes, and at least `least` in all.
  bool fits(std::size_t n, std::size_t least) {
    // A copy running means a data frame made the block big enough already.
    if (block_.size + n <= block_.cap && least <= block_.cap) return true;
    if (copying()) return false;
    ensure(block_.size + n, least);
    return true;
  }
  // A session that only sends control frames keeps a small block.
  void ensure(std::size_t need, std::size_t least) {
    if (need <= block_.cap && least <= block_.cap) return;
    std::size_t cap = std::max({kFirstOut, least, block_.cap});
    while (cap < need) cap *= 2;
    PageBuffer bigger(cap);
    if (block_.size > 0) std::memcpy(bigger.data(), block_.data.data(), block_.size);
    block_.data = std::move(bigger);
    block_.cap = cap;
  }

  const std::size_t room_;
  Block block_;
  std::size_t skip_ = 0;  // leading bytes discarded while a copy into them still ran
  std::vector<std::uint8_t> spill_;
  std::atomic<unsigned> copies_{0};
};

struct StreamState {
  StreamState(std::uint32_t i, std::mutex* mu, std::uint32_t recv, std::uint32_t win)
      : id(i), recv_window(recv), window(win) {
    readers->mutex = mu;
    writers->mutex = mu;
  }
  const std::uint32_t id;
  // Received, unread bytes: a ring that never exceeds the stream window plus what a peek holds.
  // Its pages go back to the system when it is freed, however large it grew.
  PageBuffer ring;
  std::size_t head = 0;
  std::size_t size = 0;
  std::size_t incoming = 0;  // bytes of the frame being received, not yet in the ring
  std::uint32_t recv_window;                 // bytes the peer may still send
  std::uint32_t window;                      // what updates top recv_window up to (grows, see top_up)
  // When the last update went out (or the first byte came); zero: nothing received yet.
  std::chrono::steady_clock::time_point epoch{};
  std::chrono::steady_clock::time_point last_data{};
  std::uint64_t send_window = DEFAULT_WINDOW;  // bytes we may still send
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool closed_locally = false;
  bool removed = false;  // no longer in the session's table
  // A peek's spans are out: a ring replaced meanwhile is kept until consume().
  bool peeked = false;
  std::vector<PageBuffer> retired;
  // Bytes at the head of the ring that a peek handed out: the window counts them as read, as it
  // does bytes copied out, so a relay sending from the ring keeps the peer as busy as one copying.
  std::size_t lent = 0;
  std::shared_ptr<d::WaitQueue> readers = std::make_shared<d::WaitQueue>();
  std::shared_ptr<d::WaitQueue> writers = std::make_shared<d::WaitQueue>();
};

struct Conn {
  Conn(asio::any_io_executor e, std::unique_ptr<ByteStream> t, Config c)
      : ex(std::move(e)),
        transport(std::move(t)),
        cfg(sane(c)),
        next_id(c.client ? 1 : 2),
        out(cfg.write_queue_limit + cfg.max_frame_payload + 2 * HEADER_SIZE),
        idle_timer(std::make_shared<asio::steady_timer>(ex)) {
    for (auto* q : {&accept_q, &writer_q, &room_q, &ping_q, &closed_q}) (*q)->mutex = &mu;
  }

  static Config sane(Config c) {
    if (c.stream_window < DEFAULT_WINDOW) c.stream_window = DEFAULT_WINDOW;
    if (c.max_frame_payload == 0) c.max_frame_payload = 16384;
    c.max_stream_window = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max(c.max_stream_window, c.stream_window), c.connection_window));
    return c;
  }

  asio::any_io_executor ex;
  std::unique_ptr<ByteStream> transport;
  Config cfg;
  std::atomic<bool> transport_closed{false};

  mutable std::mutex mu;
  bool closed = false;
  std::string reason;
  bool local_goaway = false;
  bool remote_goaway = false;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::uint64_t next_id;
  std::deque<std::shared_ptr<StreamState>> backlog;
  OutQueue out;
  // The write loop waits for copies into `out` to end: the last copier wakes it.
  std::atomic<bool> writer_parked{false};
  std::uint64_t buffered_total = 0;
  std::uint64_t granted_total = 0;  // the streams' windows added up, kept within connection_window
  std::shared_ptr<asio::steady_timer> idle_timer;  // used on `ex` only
  std::uint32_t next_ping = 1;
  std::unordered_set<std::uint32_t> pings_pending;
  std::unordered_set<std::uint32_t> pings_done;
  std::shared_ptr<d::WaitQueue> accept_q = std::make_shared<d::WaitQueue>();
  std::shared_ptr<d::WaitQueue> writer_q = std::make_shared<d::WaitQueue>();
  std::shared_ptr<d::WaitQueue> room_q = std::make_shared<d::WaitQueue>();
  std::shared_ptr<d::WaitQueue> ping_q = std::make_shared<d::WaitQueue>();
  std::shared_ptr<d::WaitQueue> closed_q = std::make_shared<d::WaitQueue>();

  // ---- everything below runs with `mu` held ----

  // A frame without payload.
  void emit(Type type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, d::Ready& ready) {
    std::uint8_t header[HEADER_SIZE];
    encode_header(Header{VERSION, type, flags, id, length}, header);
    out.put(header);
    // While a copy runs the writer waits for it, and its end wakes the writer.
    if (!out.copying()) writer_q->wake_all(ready);
  }

  void shutdown(std::string why, d::Ready& ready) {
    if (closed) return;
    closed = true;
    reason = std::move(why);
    SARN_LOG_DEBUG(kLog, "[mux] yamux session ended: {}", reason);
    for (auto& [id, s] : streams) {
      s->readers->wake_all(ready);
      s->writers->wake_all(ready);
    }
    for (auto* q : {&accept_q, &writer_q, &room_q, &ping_q, &closed_q}) (*q)->wake_all(ready);
    asio::post(ex, [t = idle_timer] { t->cancel(); });
  }

  bool grows() const { return cfg.max_stream_window > cfg.stream_window && cfg.round_trip; }

  std::shared_ptr<StreamState> add_stream(std::uint32_t id) {
    auto s = std::make_shared<StreamState>(id, &mu, DEFAULT_WINDOW + extra_window(), cfg.stream_window);
    granted_total += s->window;
    streams.emplace(id, s);
    return s;
  }

  // A peer that breaks the protocol is told so and cut off.
  void protocol_error(std::string why, d::Ready& ready) {
    if (closed) return;
    emit(Type::GoAway, 0, 0, GoAwayProtocolError, ready);
    shutdown("protocol error: " + why, ready);
  }

  void remove(const std::shared_ptr<StreamState>& s) {
    if (s->removed) return;
    s->removed = true;
    buffered_total -= s->size;
    granted_total -= s->window;
    streams.erase(s->id);
  }

  std::shared_ptr<StreamState> find(std::uint32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // The first `n` buffered bytes of `s` are read and leave the ring.
  void take(StreamState& s, std::size_t n, d::Ready& ready) {
    s.head = (s.head + n) % s.ring.size();
    s.size -= n;
    s.lent -= std::min(s.lent, n);
    if (s.removed) return;
    buffered_total -= n;
    top_up(s, ready);
  }

  // Tops the window up as the reference implementation does, once half of it is free; a stream
  // that got there fast has its window grown in the same update.
  void top_up(StreamState& s, d::Ready& ready) {
    if (s.removed || s.remote_fin || closed) return;
    // Bytes of a frame still being received already count against the window.
    const std::uint64_t held = std::uint64_t{s.size - s.lent} + s.incoming + s.recv_window;
    if (held >= s.window) return;  // also after the window shrank below credit still out
    std::uint64_t delta = s.window - held;
    if (delta < s.window / 2) return;
    if (grows() && s.epoch != std::chrono::steady_clock::time_point{}) {
      const auto t = now();
      const auto grown = grown_window(s.window, cfg.max_stream_window, cfg.connection_window - granted_total,
                                      delta, t - s.epoch, cfg.round_trip());
      granted_total += grown - s.window;
      delta += grown - s.window;
      s.window = grown;
      s.epoch = t;
    }
    s.recv_window += static_cast<std::uint32_t>(delta);
    emit(Type::WindowUpdate, 0, s.id, static_cast<std::uint32_t>(delta), ready);
  }

  // Streams idle for idle_after: their buffers are freed and their windows return to the start.
  void shrink_idle() {
    const auto t = now();
    for (auto& [id, s] : streams) {
      if (s->size > 0 || s->incoming > 0 || s->peeked || t - s->last_data < cfg.idle_after) continue;
      granted_total -= s->window - cfg.stream_window;
      s->window = cfg.stream_window;
      s->epoch = {};
      s->ring = PageBuffer();
      s->head = 0;
    }
  }

  // The window delta announced with SYN/ACK when our stream window exceeds the protocol default.
  std::uint32_t extra_window() const { return cfg.stream_window - DEFAULT_WINDOW; }

  void close_transport() {
    if (transport_closed.exchange(true)) return;
    transport->close();
  }
};

}  // namespace detail

using detail::Conn;
using detail::StreamState;

namespace {

// Reads frames from the transport until it ends or the peer misbehaves. A transport that lends its
// received bytes (ViewSource) has payload copied from them straight into the streams' rings; only a
// header cut across two of its reads is put together here.
class Reader {
 public:
  explicit Reader(std::shared_ptr<Conn> c)
      : c_(std::move(c)), lender_(dynamic_cast<ViewSource*>(c_->transport.get())) {
    if (!lender_) buf_.resize(kReadBuffer);
  }

  asio::awaitable<void> run() {
    std::string why;
    try {
      why = co_await loop();
    } catch (const IoError& e) {
      why = std::string("transport failed: ") + e.what();
    } catch (const std::exception& e) {
      why = std::string("transport failed: ") + e.what();
    }
    d::Ready ready;
    std::lock_guard lock(c_->mu);
    c_->shutdown(why, ready);
  }

 private:
  // Up to `max` of the next received bytes, where they lie; empty when the transport ended.
  asio::awaitable<std::span<const std::uint8_t>> next_bytes(std::size_t max) {
    if (pos_ == end_ && view_.empty()) {
      if (lender_) {
        auto op = lender_->read_view(std::numeric_limits<std::size_t>::max());
        view_ = co_await std::move(op);
      } else {
        auto op = c_->transport->read_some(std::span(buf_));
        end_ = co_await std::move(op);
        pos_ = 0;
      }
    }
    std::span<const std::uint8_t> got;
    if (pos_ < end_) {
      got = std::span<const std::uint8_t>(buf_).subspan(pos_, std::min(max, end_ - pos_));
      pos_ += got.size();
    } else {
      got = view_.first(std::min(max, view_.size()));
      view_ = view_.subspan(got.size());
    }
    co_return got;
  }

  // The next frame header; null when the transport ended first (`partial`: inside the header).
  asio::awaitable<const std::uint8_t*> next_header(bool& partial) {
    partial = false;
    if (view_.size() >= HEADER_SIZE) {
      const auto* h = view_.data();
      view_ = view_.subspan(HEADER_SIZE);
      co_return h;
    }
    if (end_ - pos_ >= HEADER_SIZE) {
      const auto* h = buf_.data() + pos_;
      pos_ += HEADER_SIZE;
      co_return h;
    }
    std::size_t got = 0;
    while (got < HEADER_SIZE) {
      const auto part = co_await next_bytes(HEADER_SIZE - got);
      if (part.empty()) {
        partial = got > 0;
        co_return nullptr;
      }
      std::memcpy(header_.data() + got, part.data(), part.size());
      got += part.size();
    }
    co_return header_.data();
  }

  // Returns the reason the session ended.
  asio::awaitable<std::string> loop() {
    for (;;) {
      {
        // Replies we owe (acks, resets, pongs) piling up: the peer sends but never reads.
        d::Ready ready;
        std::lock_guard lock(c_->mu);
        if (c_->out.size() > c_->cfg.write_queue_hard_limit) {
          c_->out.discard();
          c_->protocol_error("peer does not read its replies", ready);
          co_return c_->reason;
        }
      }
      bool partial = false;
      const std::uint8_t* raw = co_await next_header(partial);
      if (!raw) co_return partial ? "connection closed inside a frame header" : "connection closed by peer";
      std::string error;
      const auto h = decode_header(std::span<const std::uint8_t, HEADER_SIZE>(raw, HEADER_SIZE), &error);
      if (!h) {
        d::Ready ready;
        std::lock_guard lock(c_->mu);
        c_->protocol_error(error, ready);
        co_return c_->reason;
      }
      bool go_on = true;
      switch (h->type) {
        case Type::Data: go_on = co_await on_data(*h); break;
        case Type::WindowUpdate: go_on = on_window_update(*h); break;
        case Type::Ping: go_on = on_ping(*h); break;
        case Type::GoAway: go_on = on_go_away(*h); break;
      }
      if (!go_on) {
        std::lock_guard lock(c_->mu);
        co_return c_->reason.empty() ? std::string("session closed") : c_->reason;
      }
    }
  }

  // SYN and ACK before the payload; false when the session was cut off.
  bool open_flags(const Header& h, d::Ready& ready) {
    auto& c = *c_;
    if (c.closed) return false;
    if (h.stream_id == 0) {
      c.protocol_error("stream frame on stream 0", ready);
      return false;
    }
    if (!(h.flags & SYN)) return true;
    const bool peer_odd = !c.cfg.client;
    if ((h.stream_id % 2 == 1) != peer_odd) {
      c.protocol_error("stream id " + std::to_string(h.stream_id) + " has the wrong parity", ready);
      return false;
    }
    // Peers may send the SYNs of concurrently opened streams out of order, so only an id that is
    // still open counts as a duplicate.
    if (c.streams.count(h.stream_id)) {
      c.protocol_error("stream id " + std::to_string(h.stream_id) + " is already open", ready);
      return false;
    }
    if (c.local_goaway) {
      c.emit(Type::WindowUpdate, RST, h.stream_id, 0, ready);
      return true;
    }
    if (c.streams.size() >= c.cfg.max_streams) {
      c.protocol_error("peer opened more than " + std::to_string(c.cfg.max_streams) + " streams", ready);
      return false;
    }
    auto s = c.add_stream(h.stream_id);
    c.backlog.push_back(s);
    c.emit(Type::WindowUpdate, ACK, s->id, c.extra_window(), ready);
    c.accept_q->wake_all(ready);
    return true;
  }

  // FIN and RST after the payload.
  void close_flags(const Header& h, const std::shared_ptr<StreamState>& s, d::Ready& ready) {
    if (!s || s->removed) return;
    if (h.flags & RST) {
      s->reset = true;
      c_->remove(s);
      s->readers->wake_all(ready);
      s->writers->wake_all(ready);
      return;
    }
    if (h.flags & FIN) {
      s->remote_fin = true;
      if (s->local_fin) c_->remove(s);
      s->readers->wake_all(ready);
    }
  }

  asio::awaitable<bool> on_data(const Header& h) {
    std::shared_ptr<StreamState> s;
    {
      d::Ready ready;
      std::lock_guard lock(c_->mu);
      if (!open_flags(h, ready)) co_return false;
      s = c_->find(h.stream_id);
      if (h.length > c_->cfg.max_stream_window) {
        c_->protocol_error("data frame of " + std::to_string(h.length) + " bytes exceeds the stream window", ready);
        co_return false;
      }
      if (s && !s->reset && !s->closed_locally) {
        if (h.length > s->recv_window) {
          c_->protocol_error("receive window exceeded on stream " + std::to_string(s->id), ready);
          co_return false;
        }
        if (s->remote_fin && h.length > 0) {
          c_->protocol_error("data after FIN on stream " + std::to_string(s->id), ready);
          co_return false;
        }
        if (c_->buffered_total + h.length > c_->cfg.connection_window) {
          c_->protocol_error("connection receive window exceeded", ready);
          co_return false;
        }
        s->recv_window -= h.length;
        s->incoming = h.length;
        s->last_data = now();
        if (s->epoch == std::chrono::steady_clock::time_point{}) s->epoch = s->last_data;
      } else {
        s = nullptr;  // unknown or forgotten stream: the payload is read and dropped
      }
    }
    std::uint32_t remaining = h.length;
    while (remaining > 0) {
      const auto part = co_await next_bytes(remaining);
      if (part.empty()) {
        std::lock_guard lock(c_->mu);
        if (c_->reason.empty()) c_->reason = "connection closed inside a data frame";
        co_return false;
      }
      const std::size_t take = part.size();
      if (s) {
        d::Ready ready;
        std::lock_guard lock(c_->mu);
        if (!s->removed && !s->closed_locally) {
          // The ring never needs more than the window, so growing it always makes the bytes fit.
          if (s->ring.size() - s->size < take) grow(*s, s->size + take);
          const std::size_t cap = s->ring.size();
          const std::size_t tail = (s->head + s->size) % cap;
          const std::size_t first = std::min(take, cap - tail);
          std::memcpy(s->ring.data() + tail, part.data(), first);
          if (take > first) std::memcpy(s->ring.data(), part.data() + first, take - first);
          s->size += take;
          s->incoming -= take;
          c_->buffered_total += take;
          s->readers->wake_all(ready);
        }
      }
      remaining -= static_cast<std::uint32_t>(take);
    }
    d::Ready ready;
    std::lock_guard lock(c_->mu);
    if (c_->closed) co_return false;
    close_flags(h, s ? s : c_->find(h.stream_id), ready);
    co_return true;
  }

  bool on_window_update(const Header& h) {
    d::Ready ready;
    std::lock_guard lock(c_->mu);
    if (!open_flags(h, ready)) return false;
    auto s = c_->find(h.stream_id);
    if (s && h.length > 0) {
      s->send_window = std::min<std::uint64_t>(s->send_window + h.length, std::uint64_t{1} << 40);
      s->writers->wake_all(ready);
    }
    close_flags(h, s, ready);
    return !c_->closed;
  }

  bool on_ping(const Header& h) {
    d::Ready ready;
    std::lock_guard lock(c_->mu);
    if (h.flags & SYN) {
      c_->emit(Type::Ping, ACK, 0, h.length, ready);
    } else if (h.flags & ACK) {
      if (c_->pings_pending.erase(h.length)) {
        c_->pings_done.insert(h.length);
        c_->ping_q->wake_all(ready);
      }
    }
    return !c_->closed;
  }

  bool on_go_away(const Header& h) {
    d::Ready ready;
    std::lock_guard lock(c_->mu);
    c_->remote_goaway = true;
    if (h.length != GoAwayNormal) SARN_LOG_DEBUG(kLog, "[mux] peer sent go-away with code {}", h.length);
    return !c_->closed;
  }

  // Rings start small and double up to what they must hold, so a quiet stream costs little memory.
  void grow(StreamState& s, std::size_t need) {
    std::size_t cap = std::max<std::size_t>(s.ring.size(), kFirstRing);
    while (cap < need) cap *= 2;
    // Past the window only while a peek holds bytes (or credit given before the window shrank):
    // room for a little more at once.
    const std::size_t window = s.window;
    cap = std::min<std::size_t>(cap, need > window ? need + window / 4 : window);
    PageBuffer bigger(cap);
    const std::size_t first = std::min(s.size, s.ring.size() - s.head);
    if (s.size > 0) {
      std::memcpy(bigger.data(), s.ring.data() + s.head, first);
      std::memcpy(bigger.data() + first, s.ring.data(), s.size - first);
    }
    s.ring.swap(bigger);
    s.head = 0;
    if (s.peeked) s.retired.push_back(std::move(bigger));
  }

  std::shared_ptr<Conn> c_;
  ViewSource* lender_;                   // the transport, when it lends its bytes
  std::span<const std::uint8_t> view_;   // lent bytes not yet taken (valid until the next read)
  std::vector<std::uint8_t> buf_;        // received bytes, from a transport that does not lend
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::array<std::uint8_t, HEADER_SIZE> header_{};  // a header put together from pieces
};

asio::awaitable<void> read_loop(std::shared_ptr<Conn> c) {
  Reader reader(c);
  co_await reader.run();
}

// Writes queued frames in batches; after the session ends it flushes what is left (a go-away, the
// last window updates), half-closes and closes the transport.
asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
  detail::OutQueue::Block block;
  for (;;) {
    std::span<const std::uint8_t> batch;
    {
      d::Ready ready;
      std::lock_guard lock(c->mu);
      c->writer_parked.store(false);
      if (!c->out.empty() && !c->out.copying()) {
        batch = c->out.take(block);
        c->room_q->wake_all(ready);
      } else if (c->closed && c->out.empty()) {
        break;
      }
    }
    if (batch.empty()) {
      // Queued bytes still being copied in count as not there yet; the last copier wakes us. The
      // flag is raised before the copies are counted, so either we see them end or the copier sees it.
      auto park = d::async_park(
          c->writer_q,
          [c] {
            c->writer_parked.store(true);
            return !c->out.copying() && (!c->out.empty() || c->closed);
          },
          0, asio::use_awaitable);
      co_await std::move(park);
      continue;
    }
    try {
      co_await c->transport->write_all(batch);
    } catch (const std::exception& e) {
      d::Ready ready;
      std::lock_guard lock(c->mu);
      c->out.discard();
      c->shutdown(std::string("transport write failed: ") + e.what(), ready);
      break;
    }
  }
  if (!c->transport_closed.load()) {
    // A transport may still hold accepted bytes (a pipelined carrier): its half-close sends them first.
    try {
      co_await c->transport->shutdown_write();
    } catch (const std::exception&) {
    }
  }
  c->close_transport();
}

// Gives idle streams' buffers back, every idle_after, until the session ends (which cancels the wait).
asio::awaitable<void> idle_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    c->idle_timer->expires_after(c->cfg.idle_after);
    std::error_code ec;
    co_await c->idle_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(c->mu);
    if (c->closed) co_return;
    c->shrink_idle();
  }
}

}  // namespace

// ---- Stream ------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

Stream::~Stream() { close(); }

std::uint32_t Stream::id() const { return state_->id; }

std::uint64_t Stream::send_window() const {
  std::lock_guard lock(conn_->mu);
  return state_->send_window;
}

std::uint32_t Stream::receive_window() const {
  std::lock_guard lock(conn_->mu);
  return state_->window;
}

std::size_t Stream::buffer_capacity() const {
  std::lock_guard lock(conn_->mu);
  return state_->ring.size();
}

asio::awaitable<bool> Stream::wait_readable() {
  auto c = conn_;
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      if (s->size > 0) co_return true;
      if (s->remote_fin) co_return false;
      if (s->reset) throw IoError(ErrorKind::ConnectionReset, "stream reset by peer");
      if (s->closed_locally) throw IoError(ErrorKind::NotConnected, "stream closed");
      if (c->closed) throw IoError(ErrorKind::ConnectionReset, "yamux session ended: " + c->reason);
    }
    auto park = d::async_park(
        s->readers, [c, s] { return s->size > 0 || s->remote_fin || s->reset || s->closed_locally || c->closed; }, 0,
        asio::use_awaitable);
    co_await std::move(park);
  }
}

asio::awaitable<std::size_t> Stream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  // Only this reader takes bytes out, so what it found is still there below.
  auto wait = wait_readable();
  if (!co_await std::move(wait)) co_return 0;
  auto& c = *conn_;
  auto& s = *state_;
  d::Ready ready;
  std::lock_guard lock(c.mu);
  const std::size_t cap = s.ring.size();
  const std::size_t n = std::min(buffer.size(), s.size);
  const std::size_t first = std::min(n, cap - s.head);
  std::memcpy(buffer.data(), s.ring.data() + s.head, first);
  if (n > first) std::memcpy(buffer.data() + first, s.ring.data(), n - first);
  c.take(s, n, ready);
  co_return n;
}

asio::awaitable<std::array<std::span<const std::uint8_t>, 2>> Stream::peek(std::size_t max) {
  std::array<std::span<const std::uint8_t>, 2> spans;
  if (max == 0) co_return spans;
  auto wait = wait_readable();
  if (!co_await std::move(wait)) co_return spans;
  auto& c = *conn_;
  auto& s = *state_;
  d::Ready ready;
  std::lock_guard lock(c.mu);
  const std::size_t n = std::min(max, s.size);
  const std::size_t first = std::min(n, s.ring.size() - s.head);
  spans[0] = {s.ring.data() + s.head, first};
  if (n > first) spans[1] = {s.ring.data(), n - first};
  s.peeked = true;
  if (n > s.lent) {
    s.lent = n;
    c.top_up(s, ready);
  }
  co_return spans;
}

void Stream::consume(std::size_t n) {
  auto& c = *conn_;
  auto& s = *state_;
  d::Ready ready;
  std::lock_guard lock(c.mu);
  s.peeked = false;
  s.retired.clear();
  if (n > 0) c.take(s, std::min(n, s.size), ready);
}

asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> data) {
  auto c = conn_;
  auto s = state_;
  const std::size_t max_frame = c->cfg.max_frame_payload;
  std::size_t off = 0;
  while (off < data.size()) {
    bool need_window = false;
    std::uint8_t* place = nullptr;
    std::size_t taken = 0;
    {
      std::lock_guard lock(c->mu);
      if (s->reset) throw IoError(ErrorKind::ConnectionReset, "stream reset by peer");
      if (s->local_fin || s->closed_locally) throw IoError(ErrorKind::BrokenPipe, "stream closed for writing");
      if (c->closed) throw IoError(ErrorKind::BrokenPipe, "yamux session ended: " + c->reason);
      // Only the frames' places and headers here; the payload is copied in below, unlocked. Each
      // frame but the last carries max_frame bytes, and the places lie back to back.
      std::optional<std::size_t> first;
      while (off + taken < data.size() && s->send_window > 0 && c->out.size() < c->cfg.write_queue_limit) {
        const std::size_t n = std::min<std::size_t>(
            {data.size() - off - taken, static_cast<std::size_t>(s->send_window), max_frame});
        const auto at = c->out.reserve(HEADER_SIZE + n);
        if (!at) break;
        encode_header(Header{VERSION, Type::Data, 0, s->id, static_cast<std::uint32_t>(n)}, c->out.at(*at));
        if (!first) first = at;
        s->send_window -= n;
        taken += n;
      }
      if (taken > 0) {
        c->out.begin_copy();
        place = c->out.at(*first);
      }
      need_window = off + taken < data.size() && s->send_window == 0;
    }
    if (taken > 0) {
      for (std::size_t done = 0; done < taken;) {
        const std::size_t n = std::min(taken - done, max_frame);
        std::memcpy(place + HEADER_SIZE, data.data() + off + done, n);
        place += HEADER_SIZE + n;
        done += n;
      }
      off += taken;
      if (c->out.end_copy() && c->writer_parked.load()) {
        d::Ready ready;
        std::lock_guard lock(c->mu);
        c->writer_q->wake_all(ready);
      }
      if (off == data.size()) break;
    }
    if (need_window) {
      auto park = d::async_park(
          s->writers,
          [c, s] { return s->send_window > 0 || s->reset || s->local_fin || s->closed_locally || c->closed; }, 0,
          asio::use_awaitable);
      co_await std::move(park);
    } else if (taken == 0) {
      // The queue is full: the write loop's next batch makes room.
      auto park = d::async_park(
          c->room_q, [c] { return c->out.size() < c->cfg.write_queue_limit || c->closed; }, 0, asio::use_awaitable);
      co_await std::move(park);
    }
  }
}

asio::awaitable<void> Stream::shutdown_write() {
  auto c = conn_;
  auto s = state_;
  d::Ready ready;
  std::lock_guard lock(c->mu);
  if (s->local_fin || s->reset || s->closed_locally || c->closed || s->removed) co_return;
  s->local_fin = true;
  c->emit(Type::WindowUpdate, FIN, s->id, 0, ready);
  if (s->remote_fin) c->remove(s);
  s->writers->wake_all(ready);
}

void Stream::close() {
  if (!conn_) return;
  d::Ready ready;
  std::lock_guard lock(conn_->mu);
  if (state_->closed_locally) return;
  state_->closed_locally = true;
  if (!state_->removed) {
    const bool finished = state_->local_fin && state_->remote_fin;
    if (!finished && !state_->reset && !conn_->closed) conn_->emit(Type::WindowUpdate, RST, state_->id, 0, ready);
    conn_->remove(state_);
  }
  state_->readers->wake_all(ready);
  state_->writers->wake_all(ready);
}

void Stream::reset() {
  d::Ready ready;
  std::lock_guard lock(conn_->mu);
  if (state_->removed || state_->reset || conn_->closed) return;
  state_->reset = true;
  conn_->emit(Type::WindowUpdate, RST, state_->id, 0, ready);
  conn_->remove(state_);
  state_->readers->wake_all(ready);
  state_->writers->wake_all(ready);
}

// ---- Session -----------------------------------------------------------------------------------

Session::Session(asio::any_io_executor ex, std::unique_ptr<ByteStream> transport, Config config)
    : conn_(std::make_shared<Conn>(ex, std::move(transport), config)) {
  asio::co_spawn(ex, read_loop(conn_), asio::detached);
  asio::co_spawn(ex, write_loop(conn_), asio::detached);
  if (conn_->grows()) asio::co_spawn(ex, idle_loop(conn_), asio::detached);
}

Session::~Session() { close(); }

asio::awaitable<std::unique_ptr<Stream>> Session::open() {
  auto c = conn_;
  d::Ready ready;
  std::lock_guard lock(c->mu);
  if (c->closed) throw IoError(ErrorKind::Other, "yamux session ended: " + c->reason);
  if (c->remote_goaway) throw IoError(ErrorKind::Other, "remote end is not accepting connections");
  if (c->streams.size() >= c->cfg.max_streams) throw IoError(ErrorKind::Other, "maximum number of streams reached");
  if (c->next_id > 0xFFFFFFFFu) throw IoError(ErrorKind::Other, "stream ids exhausted");
  const auto id = static_cast<std::uint32_t>(c->next_id);
  c->next_id += 2;
  auto s = c->add_stream(id);
  c->emit(Type::WindowUpdate, SYN, id, c->extra_window(), ready);
  co_return std::make_unique<Stream>(c, s);
}

asio::awaitable<std::unique_ptr<Stream>> Session::accept() {
  auto c = conn_;
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      if (!c->backlog.empty()) {
        auto s = std::move(c->backlog.front());
        c->backlog.pop_front();
        co_return std::make_unique<Stream>(c, std::move(s));
      }
      if (c->closed) co_return nullptr;
    }
    auto park = d::async_park(c->accept_q, [c] { return !c->backlog.empty() || c->closed; }, 0, asio::use_awaitable);
    co_await std::move(park);
  }
}

asio::awaitable<void> Session::ping() {
  auto c = conn_;
  std::uint32_t id;
  {
    d::Ready ready;
    std::lock_guard lock(c->mu);
    if (c->closed) throw IoError(ErrorKind::BrokenPipe, "yamux session ended: " + c->reason);
    id = c->next_ping++;
    c->pings_pending.insert(id);
    c->emit(Type::Ping, SYN, 0, id, ready);
  }
  auto park = d::async_park(c->ping_q, [c, id] { return c->pings_done.count(id) > 0 || c->closed; }, 0,
                            asio::use_awaitable);
  co_await std::move(park);
  std::lock_guard lock(c->mu);
  if (c->pings_done.erase(id)) co_return;
  c->pings_pending.erase(id);
  throw IoError(ErrorKind::BrokenPipe, "yamux session ended: " + c->reason);
}

void Session::go_away() {
  d::Ready ready;
  std::lock_guard lock(conn_->mu);
  if (conn_->closed || conn_->local_goaway) return;
  conn_->local_goaway = true;
  conn_->emit(Type::GoAway, 0, 0, GoAwayNormal, ready);
}

void Session::close() {
  {
    d::Ready ready;
    std::lock_guard lock(conn_->mu);
    conn_->shutdown("closed", ready);
  }
  // The loops may be inside a read or write on the transport: it is closed on their executor (at
  // once when called there, else queued), never from another thread under them.
  asio::dispatch(conn_->ex, [c = conn_] { c->close_transport(); });
}

asio::awaitable<void> Session::wait_closed() {
  auto c = conn_;
  auto park = d::async_park(c->closed_q, [c] { return c->closed; }, 0, asio::use_awaitable);
  co_await std::move(park);
}

bool Session::is_closed() const {
  std::lock_guard lock(conn_->mu);
  return conn_->closed;
}

std::string Session::close_reason() const {
  std::lock_guard lock(conn_->mu);
  return conn_->reason;
}

std::size_t Session::num_streams() const {
  std::lock_guard lock(conn_->mu);
  return conn_->streams.size();
}

}  // namespace ss::yamux
