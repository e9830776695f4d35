#include "sarnsocket/mux.hpp"

#include "sarnsocket/core_state.hpp"

#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <arpa/inet.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace ss::mux {

namespace {
constexpr std::string_view kLog = "sarnsocket_core::mux";

// Four decimal numbers 0-255 without leading zeros.
bool parse_ipv4_strict(std::string_view s, std::array<std::uint8_t, 4>& out) {
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    const std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool parse_ipv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  if (s.empty() || s.size() > 45) return false;
  char buf[46];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return ::inet_pton(AF_INET6, buf, out.data()) == 1;
}

// The carrier as a byte stream (see the header): a zero-length or undecryptable frame ends the
// inbound direction instead of failing it.
class NoiseByteStream final : public ByteStream, public ViewSource {
 public:
  // No crypto workers here: measured on this side, the hand-overs cost more than they free (the
  // carrier's thread is not the limit); the exit's side of the carrier is pipelined.
  NoiseByteStream(std::unique_ptr<ByteStream> io, noise::NoiseSession session)
      : inner_(std::move(io), std::move(session)) {
    // One carrier feeds many streams: a megabyte per socket read gives each stream's relay a longer
    // run per turn (8 streams: 1.10x in one A/B run), and there are only a few such carriers.
    inner_.set_receive_frames(16);
  }
  ~NoiseByteStream() override { close(); }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    auto op = read_view(buffer.size());
    const auto view = co_await std::move(op);
    if (!view.empty()) std::memcpy(buffer.data(), view.data(), view.size());
    co_return view.size();
  }

  // The multiplexer takes payload straight from the opened frame.
  asio::awaitable<std::span<const std::uint8_t>> read_view(std::size_t max) override {
    if (max == 0) co_return std::span<const std::uint8_t>{};
    while (plain_.empty()) {
      if (in_ended_) co_return std::span<const std::uint8_t>{};
      try {
        auto next = inner_.next_message();
        const auto message = co_await std::move(next);
        if (message)
          plain_ = *message;
        else
          in_ended_ = true;
      } catch (const std::exception&) {
        in_ended_ = true;
      }
    }
    const auto view = plain_.first(std::min(max, plain_.size()));
    plain_ = plain_.subspan(view.size());
    co_return view;
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    co_await inner_.write_all(data);
  }

  asio::awaitable<void> shutdown_write() override {
    try {
      co_await inner_.shutdown_write();
    } catch (const IoError&) {
    }
  }

  void close() override { inner_.close(); }

 private:
  noise::NoiseStream inner_;
  std::span<const std::uint8_t> plain_;
  bool in_ended_ = false;
};

struct DriverState {
  std::unique_ptr<yamux::Session> session;
  sarn::rt::Receiver<OpenRequest> requests;
  std::shared_ptr<std::atomic<bool>> dead;
  std::shared_ptr<ctl::CapsGate> gate;
  std::shared_ptr<std::atomic<std::size_t>> streams;  // sessions still relaying; may be null
};

// Open requests, one at a time in channel order. Ends when every sender is gone or an open fails.
asio::awaitable<void> serve_open_requests(std::shared_ptr<DriverState> st) {
  for (;;) {
    auto request = co_await st->requests.recv();
    if (!request) co_return;
    std::unique_ptr<ByteStream> stream;
    try {
      auto op = st->session->open();
      stream = co_await std::move(op);
    } catch (const IoError& e) {
      st->dead->store(true);  // before the requester hears of it, so no one picks this carrier again
      request->reply.send(OpenResult{nullptr, IoError(ErrorKind::Other, std::string("open stream: ") + e.what())});
      co_return;
    }
    // Queued right behind the opening, before the session's writer runs again.
    std::optional<IoError> failed;
    if (!request->first.empty()) {
      try {
        auto op = stream->write_all(request->first);
        co_await std::move(op);
      } catch (const IoError& e) {
        failed = e;
      }
    }
    // A requester that stopped waiting: the value is dropped, which closes the stream.
    if (failed)
      request->reply.send(OpenResult{nullptr, std::move(failed)});
    else
      request->reply.send(OpenResult{std::move(stream), std::nullopt});
  }
}

// Streams the exit opens: control streams with a gate, closed without one.
asio::awaitable<void> serve_inbound(std::shared_ptr<DriverState> st) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await st->session->accept();
    if (!stream) co_return;
    if (st->gate) {
      std::unique_ptr<ByteStream> as_stream = std::move(stream);
      asio::co_spawn(ex, ctl::run_control_stream(std::move(as_stream), st->gate), asio::detached);
    } else {
      SARN_LOG_WARN(kLog, "[mux] server opened a stream; ignoring");
      stream->close();
    }
  }
}

asio::awaitable<void> drive_connection(std::shared_ptr<DriverState> st) {
  {
    using namespace asio::experimental::awaitable_operators;
    auto either = serve_open_requests(st) || serve_inbound(st);
    co_await std::move(either);
  }
  st->dead->store(true);
  if (st->gate) st->gate->retire();
  st->requests.close();  // pending requests learn "mux driver dropped", later ones "mux carrier gone"
  // A dead carrier takes no new streams, but the sessions already relaying on it (an open refused
  // at the stream limit ends the driver) keep their streams until they finish.
  if (st->streams) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (st->streams->load() > 0 && !st->session->is_closed()) {
      tick.expires_after(std::chrono::milliseconds(250));
      auto wait = tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
  }
  st->session->close();
}

}  // namespace

yamux::Config carrier_yamux_config() {
  yamux::Config c;
  c.client = true;
  c.max_streams = 256;
  // One window must cover the bytes in flight between the exit and the client, or a single fast
  // download stalls on window updates: it starts at the protocol's and grows to the path.
  c.stream_window = CARRIER_STREAM_WINDOW;
  c.max_stream_window = CARRIER_STREAM_WINDOW_CEILING;
  c.connection_window = std::uint64_t{1} << 30;
  c.max_frame_payload = 16384;
  return c;
}

std::size_t busy_load_for(std::chrono::nanoseconds round_trip) {
  if (round_trip <= SHORT_ROUND_TRIP) return BUSY_LOAD;
  const auto scaled = std::chrono::nanoseconds(SHORT_ROUND_TRIP).count() * static_cast<long long>(BUSY_LOAD);
  const auto busy = static_cast<std::size_t>((scaled + round_trip.count() - 1) / round_trip.count());
  return std::max(busy, MIN_BUSY_LOAD);
}

Choice choose(std::span<const LoadEntry> entries, bool protected_only) {
  std::size_t candidates = 0;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (protected_only && !entries[i].is_protected) continue;
    ++candidates;
    if (!best || entries[i].load < entries[*best].load) best = i;
  }
  if (!best) return {Choice::Dial, 0};
  const auto load = entries[*best].load;
  if (load >= STREAM_CEILING) return candidates < FEW_CANDIDATES ? Choice{Choice::Dial, 0} : Choice{Choice::Ceiling, 0};
  if (load >= std::min(entries[*best].busy, BUSY_LOAD) && candidates < FEW_CANDIDATES) return {Choice::Dial, 0};
  return {Choice::Use, *best};
}

std::size_t eligible_count(std::span<const LoadEntry> entries, bool protected_only) {
  if (!protected_only) return entries.size();
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.is_protected; }));
}

std::vector<std::uint8_t> dest_header(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out{0x05};
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  if (parse_ipv4_strict(host, v4)) {
    out.push_back(0x01);
    out.insert(out.end(), v4.begin(), v4.end());
  } else if (parse_ipv6(host, v6)) {
    out.push_back(0x04);
    out.insert(out.end(), v6.begin(), v6.end());
  } else if (!host.empty() && host.size() <= 255) {
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  } else {
    throw IoError(ErrorKind::InvalidInput, "destination hostname length out of range");
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

std::unique_ptr<ByteStream> noise_bytestream(std::unique_ptr<ByteStream> io, noise::NoiseSession session) {
  return std::make_unique<NoiseByteStream>(std::move(io), std::move(session));
}

std::unique_ptr<ByteStream> noise_bytestream(tunnel::Carrier carrier) {
  return noise_bytestream(std::move(carrier.io), std::move(carrier.session));
}

// ---- MuxCarrier ------------------------------------------------------------------------------

MuxCarrier::MuxCarrier(sarn::rt::Sender<OpenRequest> c, std::shared_ptr<std::atomic<bool>> d, bool blocking,
                       bool messaging, std::string l)
    : commands(std::move(c)),
      dead(std::move(d)),
      blocking_accepted(blocking),
      messaging_accepted(messaging),
      label(std::move(l)) {}

asio::awaitable<std::unique_ptr<ByteStream>> MuxCarrier::open_stream(std::vector<std::uint8_t> first) {
  if (dead->load()) throw IoError(ErrorKind::BrokenPipe, "mux carrier gone");
  auto [reply, result] = sarn::rt::oneshot<OpenResult>();
  {
    auto permit = co_await commands.reserve();
    if (!permit) throw IoError(ErrorKind::BrokenPipe, "mux carrier gone");
    permit->send(OpenRequest{std::move(reply), std::move(first)});
  }
  auto r = co_await result.recv();
  if (!r) throw IoError(ErrorKind::BrokenPipe, "mux driver dropped");
  if (r->error) throw *r->error;
  co_return std::move(r->stream);
}

bool MuxCarrier::healthy() const { return !dead->load() && !commands.receiver_closed(); }

RelayPlace place_relay(const MuxCarrier& carrier, const asio::any_io_executor& here,
                       const std::function<asio::any_io_executor()>& spread) {
  if (!carrier.home) return RelayPlace(here, nullptr);
  bool taken = false;
  if (carrier.home_taken->compare_exchange_strong(taken, true)) return RelayPlace(carrier.home, carrier.home_taken);
  if (!sarn::rt::same_context(here, carrier.home) || !spread) return RelayPlace(here, nullptr);
  // Two turns find another context whenever the run has more than one.
  for (int turn = 0; turn < 2; ++turn) {
    auto other = spread();
    if (!sarn::rt::same_context(other, carrier.home)) return RelayPlace(std::move(other), nullptr);
  }
  return RelayPlace(here, nullptr);
}

void spawn_driver(asio::any_io_executor ex, std::unique_ptr<yamux::Session> session,
                  sarn::rt::Receiver<OpenRequest> requests, std::shared_ptr<std::atomic<bool>> dead,
                  std::shared_ptr<ctl::CapsGate> gate, std::shared_ptr<std::atomic<std::size_t>> streams) {
  auto st = std::make_shared<DriverState>(DriverState{std::move(session), std::move(requests), std::move(dead),
                                                      std::move(gate), std::move(streams)});
  // On a strand: the two loops race (the first to end cancels the other) and a cancellation must
  // not cross a completion running on another worker thread.
  asio::co_spawn(asio::make_strand(ex), drive_connection(std::move(st)), asio::detached);
}

// ---- MuxPool ---------------------------------------------------------------------------------

MuxPool::MuxPool(PoolOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = sarn::rt::steady_clock();
  if (!options_.dial) {
    options_.dial = [](std::string tz, std::string cid, config::Endpoint ep,
                       noise::Key key) -> asio::awaitable<tunnel::Carrier> {
      auto open = tunnel::open_carrier(std::move(tz), std::move(cid), std::move(ep), key, true);
      co_return co_await std::move(open);
    };
  }
}

namespace {
std::shared_ptr<MuxCarrier> hold_one(const std::shared_ptr<MuxCarrier>& c) {
  ++*c->streams;
  return c;
}
}  // namespace

void MuxPool::prune_locked() {
  std::erase_if(carriers_, [](const std::shared_ptr<MuxCarrier>& c) { return !c->healthy(); });
}

std::vector<LoadEntry> MuxPool::loads_locked() const {
  std::vector<LoadEntry> out;
  out.reserve(carriers_.size());
  for (auto& c : carriers_) out.push_back({c->streams->load(), c->blocking_accepted, c->busy_load});
  return out;
}

std::vector<std::shared_ptr<MuxCarrier>> MuxPool::carriers() const {
  std::lock_guard lock(mutex_);
  return carriers_;
}

std::optional<asio::any_io_executor> MuxPool::likely_home(bool protected_only) {
  std::lock_guard lock(mutex_);
  prune_locked();
  const auto choice = choose(loads_locked(), protected_only);
  if (choice.kind != Choice::Use || !carriers_[choice.index]->home) return std::nullopt;
  return carriers_[choice.index]->home;
}

asio::awaitable<std::shared_ptr<MuxCarrier>> MuxPool::acquire(std::string tz, std::string cid,
                                                             config::Endpoint endpoint, noise::Key server_key) {
  const bool protected_only = ctl::protected_session();
  {
    std::lock_guard lock(mutex_);
    prune_locked();
    const auto loads = loads_locked();
    const auto choice = choose(loads, protected_only);
    if (choice.kind == Choice::Ceiling)
      throw IoError(ErrorKind::WouldBlock, "every mux carrier is at its stream ceiling");
    if (choice.kind == Choice::Use) co_return hold_one(carriers_[choice.index]);
  }

  const auto flags = ctl::caps();
  const std::string label = endpoint.host + ":" + std::to_string(endpoint.port);
  auto dial = options_.dial(std::move(tz), std::move(cid), std::move(endpoint), server_key);
  auto carrier = co_await std::move(dial);

  const auto home = sarn::rt::context_executor(co_await asio::this_coro::executor);
  auto cfg = options_.yamux;
  // The session reads it only while open, when the socket is still the carrier's.
  if (carrier.fd >= 0 && !cfg.round_trip) {
    cfg.round_trip = [fd = carrier.fd]() -> std::chrono::nanoseconds {
      const auto rtt = tunnel::carrier_round_trip(fd);
      return rtt.count() == 0 ? rtt : std::max<std::chrono::nanoseconds>(rtt, CARRIER_MIN_ROUND_TRIP);
    };
  }
  // Taken from the handshake's samples, while the socket is surely the carrier's: later ones would
  // count the queue of a busy carrier as well.
  const std::size_t busy_load = cfg.round_trip ? busy_load_for(cfg.round_trip()) : BUSY_LOAD;
  auto session = std::make_unique<yamux::Session>(asio::make_strand(home), noise_bytestream(std::move(carrier)), cfg);
  auto [commands, requests] = sarn::rt::channel<OpenRequest>(OPEN_CHANNEL);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ctl::CapsGate> gate;
  if (flags.any()) gate = ctl::CapsGate::make(dead);
  auto streams = std::make_shared<std::atomic<std::size_t>>(0);
  spawn_driver(home, std::move(session), std::move(requests), dead, gate, streams);

  bool acked = false;
  if (gate) {
    auto wait = gate->wait(*options_.clock, options_.caps_wait);
    acked = co_await std::move(wait);
    ctl::note_carrier_caps(acked);
  }
  if (options_.state) options_.state->set_active_carrier(label);
  auto fresh = std::make_shared<MuxCarrier>(std::move(commands), dead, acked && flags.blocking,
                                            acked && flags.messaging, label);
  fresh->home = home;
  fresh->streams = streams;
  fresh->busy_load = busy_load;

  std::lock_guard lock(mutex_);
  prune_locked();
  const auto loads = loads_locked();
  if (eligible_count(loads, protected_only) >= RECHECK_COUNT) {
    const auto choice = choose(loads, protected_only);
    if (choice.kind == Choice::Use) co_return hold_one(carriers_[choice.index]);
  }
  carriers_.push_back(fresh);
  if (protected_only && !fresh->blocking_accepted)
    throw IoError(ErrorKind::Other, "redial was legacy on a protected session");
  co_return hold_one(fresh);
}

}  // namespace ss::mux
