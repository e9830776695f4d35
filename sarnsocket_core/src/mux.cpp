#include "sarnsocket/mux.hpp"

#include "sarnsocket/lib_state.hpp"

#include <runtime/log.hpp>

#include <arpa/inet.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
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

// The carrier as a byte stream (see the header).
class NoiseByteStream final : public ByteStream {
 public:
  NoiseByteStream(std::unique_ptr<ByteStream> io, noise::NoiseSession session)
      : io_(std::move(io)), session_(std::move(session)) {}
  ~NoiseByteStream() override { close(); }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    while (plain_pos_ == plain_len_) {
      if (in_ended_) co_return 0;
      if (!co_await next_frame()) {
        in_ended_ = true;
        co_return 0;
      }
    }
    const std::size_t n = std::min(buffer.size(), plain_len_ - plain_pos_);
    std::memcpy(buffer.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return n;
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    // Every chunk becomes one frame; the frames of one call go out in one write.
    const std::size_t chunks = (data.size() + PLAINTEXT_PER_FRAME - 1) / PLAINTEXT_PER_FRAME;
    out_.resize(data.size() + chunks * (2 + noise::kTagLen));
    std::size_t at = 0;
    for (std::size_t off = 0; off < data.size(); off += PLAINTEXT_PER_FRAME) {
      const auto chunk = data.subspan(off, std::min(PLAINTEXT_PER_FRAME, data.size() - off));
      const std::size_t clen = chunk.size() + noise::kTagLen;
      out_[at] = static_cast<std::uint8_t>(clen >> 8);
      out_[at + 1] = static_cast<std::uint8_t>(clen);
      session_.encrypt_into(chunk, std::span(out_).subspan(at + 2, clen));
      at += 2 + clen;
    }
    co_await io_->write_all(std::span(out_.data(), at));
  }

  asio::awaitable<void> shutdown_write() override {
    try {
      co_await io_->shutdown_write();
    } catch (const IoError&) {
    }
  }

  void close() override {
    if (io_) io_->close();
  }

 private:
  // Reads and decrypts one frame; false when the inbound direction is over.
  asio::awaitable<bool> next_frame() {
    try {
      std::array<std::uint8_t, 2> len{};
      co_await read_exact(*io_, len);
      const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
      if (n == 0) co_return false;
      frame_.resize(n);
      co_await read_exact(*io_, frame_);
      if (n < noise::kTagLen) co_return false;
      plain_.resize(n - noise::kTagLen);
      plain_len_ = session_.decrypt_into(frame_, plain_);
      plain_pos_ = 0;
      co_return true;
    } catch (const std::exception&) {
      co_return false;
    }
  }

  std::unique_ptr<ByteStream> io_;
  noise::NoiseSession session_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
  std::size_t plain_len_ = 0;
  bool in_ended_ = false;
  std::vector<std::uint8_t> out_;
};

struct DriverState {
  std::unique_ptr<yamux::Session> session;
  sarn::rt::Receiver<OpenRequest> requests;
  std::shared_ptr<std::atomic<bool>> dead;
  std::shared_ptr<ctl::CapsGate> gate;
};

// Open requests, one at a time in channel order. Ends when every sender is gone or an open fails.
asio::awaitable<void> serve_open_requests(std::shared_ptr<DriverState> st) {
  for (;;) {
    auto request = co_await st->requests.recv();
    if (!request) co_return;
    try {
      auto stream = co_await st->session->open();
      std::unique_ptr<ByteStream> as_stream = std::move(stream);
      // A requester that stopped waiting: the value is dropped, which closes the stream.
      request->send(OpenResult{std::move(as_stream), std::nullopt});
    } catch (const IoError& e) {
      request->send(OpenResult{nullptr, IoError(ErrorKind::Other, std::string("open stream: ") + e.what())});
      co_return;
    }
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
  st->session->close();
}

}  // namespace

yamux::Config carrier_yamux_config() {
  yamux::Config c;
  c.client = true;
  c.max_streams = 256;
  c.stream_window = yamux::DEFAULT_WINDOW;
  c.connection_window = std::uint64_t{1} << 30;
  c.max_frame_payload = 16384;
  return c;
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
  if (load >= BUSY_LOAD && candidates < FEW_CANDIDATES) return {Choice::Dial, 0};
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

asio::awaitable<std::unique_ptr<ByteStream>> MuxCarrier::open_stream() {
  auto [reply, result] = sarn::rt::oneshot<OpenResult>();
  {
    auto permit = co_await commands.reserve();
    if (!permit) throw IoError(ErrorKind::BrokenPipe, "mux carrier gone");
    permit->send(std::move(reply));
  }
  auto r = co_await result.recv();
  if (!r) throw IoError(ErrorKind::BrokenPipe, "mux driver dropped");
  if (r->error) throw *r->error;
  co_return std::move(r->stream);
}

bool MuxCarrier::healthy() const { return !dead->load() && !commands.receiver_closed(); }

void spawn_driver(asio::any_io_executor ex, std::unique_ptr<yamux::Session> session,
                  sarn::rt::Receiver<OpenRequest> requests, std::shared_ptr<std::atomic<bool>> dead,
                  std::shared_ptr<ctl::CapsGate> gate) {
  auto st = std::make_shared<DriverState>(
      DriverState{std::move(session), std::move(requests), std::move(dead), std::move(gate)});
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

void MuxPool::prune_locked() {
  std::erase_if(carriers_, [](const std::shared_ptr<MuxCarrier>& c) { return !c->healthy(); });
}

std::vector<LoadEntry> MuxPool::loads_locked() const {
  std::vector<LoadEntry> out;
  out.reserve(carriers_.size());
  for (auto& c : carriers_) out.push_back({c->streams->load(), c->blocking_accepted});
  return out;
}

std::vector<std::shared_ptr<MuxCarrier>> MuxPool::carriers() const {
  std::lock_guard lock(mutex_);
  return carriers_;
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
    if (choice.kind == Choice::Use) co_return carriers_[choice.index];
  }

  const auto flags = ctl::caps();
  const std::string label = endpoint.host + ":" + std::to_string(endpoint.port);
  auto dial = options_.dial(std::move(tz), std::move(cid), std::move(endpoint), server_key);
  auto carrier = co_await std::move(dial);

  const auto ex = co_await asio::this_coro::executor;
  auto session = std::make_unique<yamux::Session>(ex, noise_bytestream(std::move(carrier)), options_.yamux);
  auto [commands, requests] = sarn::rt::channel<OpenRequest>(OPEN_CHANNEL);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ctl::CapsGate> gate;
  if (flags.any()) gate = ctl::CapsGate::make(dead);
  spawn_driver(ex, std::move(session), std::move(requests), dead, gate);

  bool acked = false;
  if (gate) {
    auto wait = gate->wait(*options_.clock, options_.caps_wait);
    acked = co_await std::move(wait);
    ctl::note_carrier_caps(acked);
  }
  lib::set_active_carrier(label);
  auto fresh = std::make_shared<MuxCarrier>(std::move(commands), dead, acked && flags.blocking,
                                            acked && flags.messaging, label);

  std::lock_guard lock(mutex_);
  prune_locked();
  const auto loads = loads_locked();
  if (eligible_count(loads, protected_only) >= RECHECK_COUNT) {
    const auto choice = choose(loads, protected_only);
    if (choice.kind == Choice::Use) co_return carriers_[choice.index];
  }
  carriers_.push_back(fresh);
  if (protected_only && !fresh->blocking_accepted)
    throw IoError(ErrorKind::Other, "redial was legacy on a protected session");
  co_return fresh;
}

}  // namespace ss::mux
