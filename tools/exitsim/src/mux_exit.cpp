#include "exitsim/mux_exit.hpp"

#include "sarnsocket/error.hpp"
#include "sarnsocket/yamux.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <cstring>
#include <future>

namespace sarn::exitsim {

struct ControlStream {
  std::shared_ptr<ss::yamux::Stream> stream;
  asio::any_io_executor ex;
  std::vector<std::string> frames;
  std::vector<std::uint8_t> bytes;
  bool ended = false;
};

struct MuxExit::State {
  MuxExitOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::size_t carriers = 0;
  std::vector<StreamRequest> requests;
  std::vector<std::shared_ptr<ControlStream>> controls;
  std::vector<std::weak_ptr<ss::yamux::Session>> sessions;
  bool uninvited_closed = false;

  void changed() { cv.notify_all(); }
};

namespace {

using State = MuxExit::State;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Size of a destination header from its address type; 0 when not known yet or malformed.
std::size_t header_size(std::span<const std::uint8_t> h) {
  if (h.size() < 2 || h[0] != 0x05) return 0;
  if (h[1] == 0x01) return 8;
  if (h[1] == 0x04) return 20;
  if (h[1] == 0x03 && h.size() >= 3) return 3 + h[2] + 2;
  return 0;
}

asio::awaitable<void> read_control(std::shared_ptr<State> st, std::shared_ptr<ControlStream> cs) {
  try {
    for (;;) {
      std::array<std::uint8_t, 2> len{};
      co_await ss::read_exact(*cs->stream, len);
      std::vector<std::uint8_t> body(static_cast<std::size_t>(len[0] | (len[1] << 8)));
      if (!body.empty()) co_await ss::read_exact(*cs->stream, body);
      std::lock_guard lock(st->mutex);
      cs->bytes.insert(cs->bytes.end(), len.begin(), len.end());
      cs->bytes.insert(cs->bytes.end(), body.begin(), body.end());
      cs->frames.emplace_back(body.begin(), body.end());
      st->changed();
    }
  } catch (const std::exception&) {
  }
  std::lock_guard lock(st->mutex);
  cs->ended = true;
  st->changed();
}

asio::awaitable<void> open_controls(std::shared_ptr<State> st, std::shared_ptr<ss::yamux::Session> ys) {
  const auto ex = co_await asio::this_coro::executor;
  if (st->options.ack_delay.count() > 0) {
    asio::steady_timer t(ex, st->options.ack_delay);
    co_await t.async_wait(asio::use_awaitable);
  }
  for (int i = 0; i < st->options.control_streams; ++i) {
    std::shared_ptr<ss::yamux::Stream> s = co_await ys->open();
    const std::array<std::uint8_t, 1> first{st->options.ack_byte};
    co_await s->write_all(first);
    auto cs = std::make_shared<ControlStream>();
    cs->stream = s;
    cs->ex = ex;
    {
      std::lock_guard lock(st->mutex);
      st->controls.push_back(cs);
      st->changed();
    }
    asio::co_spawn(ex, read_control(st, cs), asio::detached);
  }
}

asio::awaitable<void> uninvited(std::shared_ptr<State> st, std::shared_ptr<ss::yamux::Session> ys) {
  try {
    auto s = co_await ys->open();
    const std::array<std::uint8_t, 3> hi{'h', 'i', '!'};
    co_await s->write_all(hi);
    std::array<std::uint8_t, 1> b{};
    co_await s->read_some(b);  // the core's reset fails this (or ends it)
  } catch (const std::exception&) {
  }
  std::lock_guard lock(st->mutex);
  st->uninvited_closed = true;
  st->changed();
}

asio::awaitable<void> serve_request(std::shared_ptr<State> st, std::unique_ptr<ss::yamux::Stream> s, bool prot) {
  try {
    std::array<std::uint8_t, 2> len{};
    co_await ss::read_exact(*s, len);
    std::vector<std::uint8_t> header(static_cast<std::size_t>((len[0] << 8) | len[1]));
    co_await ss::read_exact(*s, header);
    const std::size_t hsize = header_size(header);
    if (hsize == 0 || (header.size() != hsize && header.size() != hsize + 1)) co_return;
    auto dest = parse_destination_request(std::span(header).first(hsize));
    if (!dest) co_return;
    StreamRequest req{*dest, std::nullopt, header};
    if (header.size() == hsize + 1) req.flags = header.back();
    {
      std::lock_guard lock(st->mutex);
      st->requests.push_back(req);
      st->changed();
    }
    if (prot) {
      std::vector<std::uint8_t> verdict{0};
      if (st->options.verdict) verdict = st->options.verdict(*dest, req.flags.value_or(0));
      if (!verdict.empty()) co_await s->write_all(verdict);
      if (verdict.empty() || verdict[0] == 2) co_return;
    }
    bool allowed = false;
    for (auto& a : st->options.relay_allow) allowed |= a.host == dest->host && a.port == dest->port;
    std::array<std::uint8_t, 10> reply{0x05, static_cast<std::uint8_t>(allowed ? 0x00 : 0x05), 0x00, 0x01};
    if (!allowed) {
      co_await s->write_all(reply);
      co_await s->shutdown_write();
      co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(dest->host), dest->port),
                                asio::use_awaitable);
    co_await s->write_all(reply);
    auto target = ss::make_tcp_stream(std::move(sock));
    co_await relay(*s, *target);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> serve_mux(std::shared_ptr<State> st, Session session) {
  const auto ex = co_await asio::this_coro::executor;
  // "MUX2|" tz "|" tag "||" cid "||" caps, or "MUX2|" tz "|||" cid "|" without capabilities.
  const auto fields = split(session.hello, '|');
  std::string caps = fields.size() == 7 ? fields[6] : "";
  const bool offered = !caps.empty();
  const bool prot = offered && st->options.ack && caps.find("blk1") != std::string::npos;
  ss::yamux::Config cfg;
  cfg.client = false;
  auto ys = std::make_shared<ss::yamux::Session>(ex, std::move(session.transport), cfg);
  {
    std::lock_guard lock(st->mutex);
    ++st->carriers;
    st->sessions.push_back(ys);
    st->changed();
  }
  if (offered && st->options.ack) asio::co_spawn(ex, open_controls(st, ys), asio::detached);
  if (!offered && st->options.open_stream_without_caps) asio::co_spawn(ex, uninvited(st, ys), asio::detached);
  for (;;) {
    auto s = co_await ys->accept();
    if (!s) break;
    asio::co_spawn(ex, serve_request(st, std::move(s), prot), asio::detached);
  }
}

}  // namespace

MuxExit::MuxExit(MuxExitOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

// The simulator's executor may already be gone here: nothing is touched.
MuxExit::~MuxExit() = default;

Handler MuxExit::handler() {
  return [st = state_](Session s) -> asio::awaitable<void> {
    if (s.hello.rfind("MUX2|", 0) != 0) {
      auto legacy = legacy_relay(st->options.relay_allow);
      auto served = legacy(std::move(s));
      co_await std::move(served);
      co_return;
    }
    auto served = serve_mux(st, std::move(s));
    co_await std::move(served);
  };
}

std::size_t MuxExit::carriers() const {
  std::lock_guard lock(state_->mutex);
  return state_->carriers;
}

std::vector<StreamRequest> MuxExit::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t MuxExit::control_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->controls.size();
}

std::vector<std::string> MuxExit::control_frames(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->controls.size() ? state_->controls[i]->frames : std::vector<std::string>{};
}

std::vector<std::uint8_t> MuxExit::control_bytes(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->controls.size() ? state_->controls[i]->bytes : std::vector<std::uint8_t>{};
}

bool MuxExit::wait_control_frames(std::size_t i, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] {
    return i < state_->controls.size() && state_->controls[i]->frames.size() >= n;
  });
}

bool MuxExit::control_ended(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->controls.size() && state_->controls[i]->ended;
}

bool MuxExit::wait_control_ended(std::size_t i, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit,
                             [&] { return i < state_->controls.size() && state_->controls[i]->ended; });
}

bool MuxExit::send_control(std::size_t i, std::vector<std::uint8_t> bytes) {
  std::shared_ptr<ControlStream> cs;
  {
    std::lock_guard lock(state_->mutex);
    if (i >= state_->controls.size()) return false;
    cs = state_->controls[i];
  }
  auto done = asio::co_spawn(
      cs->ex,
      [](std::shared_ptr<ControlStream> cs, std::vector<std::uint8_t> b) -> asio::awaitable<bool> {
        try {
          co_await cs->stream->write_all(b);
          co_return true;
        } catch (const std::exception&) {
          co_return false;
        }
      }(cs, std::move(bytes)),
      asio::use_future);
  return done.get();
}

std::vector<std::uint8_t> MuxExit::frame(std::string_view text) {
  std::vector<std::uint8_t> out(2 + text.size());
  out[0] = static_cast<std::uint8_t>(text.size() & 0xFF);
  out[1] = static_cast<std::uint8_t>(text.size() >> 8);
  if (!text.empty()) std::memcpy(out.data() + 2, text.data(), text.size());
  return out;
}

bool MuxExit::wait_uninvited_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->uninvited_closed; });
}

void MuxExit::drop_all() {
  std::vector<std::weak_ptr<ss::yamux::Session>> sessions;
  {
    std::lock_guard lock(state_->mutex);
    sessions = state_->sessions;
  }
  for (auto& w : sessions) {
    if (auto s = w.lock()) s->close();
  }
}

}  // namespace sarn::exitsim
