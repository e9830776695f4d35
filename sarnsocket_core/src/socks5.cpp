#include "sarnsocket/socks5.hpp"

#include "sarnsocket/ctl.hpp"
#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/lifecycle.hpp"
#include "sarnsocket/page_buffer.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/tunnel.hpp"
#include "sarnsocket/yamux.hpp"

#include <runtime/log.hpp>
#include <runtime/runtime.hpp>
#include <runtime/socks5_wire.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ss::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kLog = "sarnsocket_core::socks5";
// A request never needs more than this (7 + a 255-byte name); a client that keeps a request open
// past it is sent to the parser as it stands.
constexpr std::size_t kMaxRequest = 262;

IoError client_closed() { return IoError(ErrorKind::UnexpectedEof, "client closed"); }

// Appends one read of at most 512 bytes to `buf`; 0 when the client has finished sending.
asio::awaitable<std::size_t> read_more(ByteStream& client, Bytes& buf) {
  const auto old = buf.size();
  buf.resize(old + kReadSize);
  std::size_t n = 0;
  try {
    n = co_await client.read_some(std::span(buf).subspan(old));
  } catch (...) {
    buf.resize(old);
    throw;
  }
  buf.resize(old + n);
  co_return n;
}

// Raises a carrier's stream count for as long as a session holds a stream on it.

// One direction of a relay. Ends normally at end of stream (after passing the half-close on) and
// throws on a read or write error, which ends the other direction too.
asio::awaitable<void> pump(ByteStream& from, ByteStream& to, std::atomic<std::uint64_t>& counter) {
  if (auto* stream = dynamic_cast<yamux::Stream*>(&from)) {
    // A multiplexed stream's bytes go out from where the carrier's reader put them, not via a copy.
    for (;;) {
      auto peek = stream->peek(kRelayBuffer);
      const auto spans = co_await std::move(peek);
      const std::size_t n = spans[0].size() + spans[1].size();
      if (n == 0) break;
      counter.fetch_add(n);
      co_await to.write_all(spans[0]);
      if (!spans[1].empty()) co_await to.write_all(spans[1]);
      stream->consume(n);
    }
    try {
      co_await to.shutdown_write();
    } catch (const std::exception&) {
    }
    co_return;
  }
  // Left uninitialised: an idle session then keeps only the pages its reads have touched, and they
  // leave the process with the session.
  const PageBuffer storage(kRelayBuffer);
  const std::span<std::uint8_t> buf(storage.data(), kRelayBuffer);
  for (;;) {
    const std::size_t n = co_await from.read_some(buf);
    if (n == 0) {
      try {
        co_await to.shutdown_write();
      } catch (const std::exception&) {
      }
      co_return;
    }
    counter.fetch_add(n);
    co_await to.write_all(buf.first(n));
  }
}

// Both directions; a client's half-close keeps the way down open until the exit finishes.
asio::awaitable<void> relay(ByteStream& client, ByteStream& exit, flows::ByteCounter& counter) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto up = pump(client, exit, counter.up);
    auto down = pump(exit, client, counter.down);
    co_await (std::move(up) && std::move(down));
  } catch (const std::exception& e) {
    SARN_LOG_DEBUG(kLog, "[socks5] relay ended: {}", e.what());
  }
}

// The success reply, the early data and the relay of a connected session.
asio::awaitable<void> connected(std::unique_ptr<ByteStream> client, std::unique_ptr<ByteStream> exit,
                                ConnectRequest rq, Bytes req, std::optional<std::string> tag) {
  co_await client->write_all(reply(kSucceeded));

  const auto counter = flows::open(rq.host, rq.port);
  if (tag) flows::origin(rq.host, *tag);
  if (req.size() > rq.length) {
    const auto rest = std::span<const std::uint8_t>(req).subspan(rq.length);
    counter->up.fetch_add(rest.size());
    co_await exit->write_all(rest);
  }
  co_await relay(*client, *exit, *counter);
}

// Reads the verdict on a protected carrier and the exit's 10 bytes (the request went out with the
// stream's opening).
asio::awaitable<void> mux_exchange(ByteStream& stream, bool is_protected, std::string host, std::uint16_t port) {
  try {
    if (is_protected) {
      auto vop = ctl::read_verdict(stream);
      const ctl::Verdict verdict = co_await std::move(vop);
      ctl::apply(host, port, verdict);
    }
    std::array<std::uint8_t, 10> answer{};
    co_await read_exact(stream, answer);
    if (answer[0] != 0x05 || answer[1] != 0x00)
      throw IoError(ErrorKind::ConnectionRefused, "mux CONNECT refused: " + hex_list(answer));
  } catch (const IoError& e) {
    if (e.kind() == ErrorKind::UnexpectedEof) throw ctl::DialFailed();
    throw;
  }
}

struct MuxStream {
  mux::StreamHold hold;
  std::unique_ptr<ByteStream> stream;
};

asio::awaitable<MuxStream> mux_attempt(Upstream& up, const std::string& tz, const std::string& cid,
                                       const ConnectRequest& req) {
  const auto& ep = up.endpoints()[up.active()];
  auto aop = up.pool().acquire(tz, cid, ep, up.server_key());
  auto carrier = co_await std::move(aop);
  mux::StreamHold hold(carrier);
  Bytes header = mux::dest_header(req.host, req.port);
  if (carrier->blocking_accepted) header.push_back(ctl::stream_flags(req.host));
  Bytes request;
  request.reserve(header.size() + 2);
  request.push_back(static_cast<std::uint8_t>(header.size() >> 8));
  request.push_back(static_cast<std::uint8_t>(header.size() & 0xFF));
  request.insert(request.end(), header.begin(), header.end());
  // The request leaves with the stream's opening: one carrier write, one wake-up of the exit.
  // Bounded like the exchange: writing the request can wait behind a carrier whose peer stopped reading.
  auto sop = carrier->open_stream(std::move(request));
  auto opened = co_await sarn::rt::with_timeout(up.clock(), up.options().mux_connect_limit, std::move(sop));
  if (!opened) throw IoError(ErrorKind::TimedOut, "mux CONNECT timed out");
  auto stream = std::move(*opened);
  auto xop = mux_exchange(*stream, carrier->blocking_accepted, req.host, req.port);
  const bool in_time = co_await sarn::rt::with_timeout(up.clock(), up.options().mux_connect_limit, std::move(xop));
  if (!in_time) throw IoError(ErrorKind::TimedOut, "mux CONNECT timed out");
  co_return MuxStream{std::move(hold), std::move(stream)};
}

asio::awaitable<tunnel::Carrier> dial_own(Upstream& up, std::string tz, std::string cid, config::Endpoint ep) {
  if (up.options().dial_own) {
    auto op = up.options().dial_own(std::move(tz), std::move(cid), std::move(ep), up.server_key());
    co_return co_await std::move(op);
  }
  auto op = tunnel::open_carrier(std::move(tz), std::move(cid), std::move(ep), up.server_key(), false);
  co_return co_await std::move(op);
}

// A carrier of its own: up to three endpoints from the active one; the destination request follows
// the hello as one message.
asio::awaitable<std::unique_ptr<noise::NoiseStream>> own_carrier(ByteStream& client, Upstream& up,
                                                                 const std::string& tz, const std::string& cid,
                                                                 const ConnectRequest& req) {
  const auto& eps = up.endpoints();
  if (eps.empty()) {
    co_await send_quietly(client, reply(kGeneralFailure));
    throw IoError(ErrorKind::NotConnected, "no endpoints");
  }
  const std::size_t start = up.active() % eps.size();
  const std::size_t attempts = std::min(eps.size(), kMaxOwnCarrierAttempts);
  std::optional<tunnel::Carrier> carrier;
  std::size_t chosen = start;
  std::exception_ptr last;
  for (std::size_t i = 0; i < attempts && !carrier; ++i) {
    const std::size_t idx = (start + i) % eps.size();
    try {
      auto op = dial_own(up, tz, cid, eps[idx]);
      carrier.emplace(co_await std::move(op));
      chosen = idx;
    } catch (...) {
      last = std::current_exception();
    }
  }
  if (!carrier) {
    co_await send_quietly(client, reply(kGeneralFailure));
    if (last) std::rethrow_exception(last);
    throw IoError(ErrorKind::NotConnected, "dial failed");
  }
  if (chosen != start) up.set_active(chosen);
  up.state().set_active_carrier(eps[chosen].label());
  auto stream = tunnel::carrier_stream(std::move(*carrier));
  std::exception_ptr failed;
  try {
    const Bytes dest = tunnel::destination_request(req.host, req.port);
    co_await stream->write_message(dest);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    co_await send_quietly(client, reply(kGeneralFailure));
    std::rethrow_exception(failed);
  }
  co_return stream;
}

// Greeting and the optional username/password step; returns the bytes after them and the origin tag.
asio::awaitable<Bytes> negotiate(ByteStream& client, std::optional<std::string>& tag) {
  Bytes buf;
  buf.reserve(2 * kReadSize);
  Greeting greeting{};
  for (;;) {
    const std::size_t n = co_await read_more(client, buf);
    if (n == 0 && buf.empty()) throw client_closed();
    auto r = parse_greeting(buf, n == 0);
    if (auto* e = std::get_if<IoError>(&r)) throw *e;
    if (auto* g = std::get_if<Greeting>(&r)) {
      greeting = *g;
      break;
    }
  }
  Bytes left(buf.begin() + static_cast<std::ptrdiff_t>(greeting.consumed), buf.end());
  if (!greeting.wants_userpass) {
    co_await client.write_all(::sarn::socks5::method_choice(::sarn::socks5::kMethodNone));
    co_return left;
  }
  co_await client.write_all(::sarn::socks5::method_choice(::sarn::socks5::kMethodUserPass));
  for (;;) {
    auto r = parse_userpass(left);
    if (auto* u = std::get_if<UserPass>(&r)) {
      if (auto t = origin_tag(u->username)) tag = std::move(t);
      left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(u->consumed));
      break;
    }
    const std::size_t n = co_await read_more(client, left);
    if (n == 0) throw client_closed();
    if (left.size() >= kAuthLimit) throw IoError(ErrorKind::InvalidData, "auth too long");
  }
  co_await client.write_all(::sarn::socks5::userpass_accepted());
  co_return left;
}

// The request, reassembled when it comes in pieces.
asio::awaitable<void> read_request(ByteStream& client, Bytes& req) {
  if (req.empty()) {
    const std::size_t n = co_await read_more(client, req);
    if (n == 0) throw client_closed();
  }
  while (req.size() < 2 || (req[1] == 0x01 && connect_truncated(req) && req.size() < kMaxRequest)) {
    const std::size_t n = co_await read_more(client, req);
    if (n == 0) break;
  }
  if (req.size() < 2) throw IoError(ErrorKind::InvalidData, "CONNECT too short");
}

// The thread of the carrier a multiplexed session would get now, if any.
std::optional<asio::any_io_executor> likely_home(Upstream& up) {
  if (!up.mux() || up.active() >= up.endpoints().size()) return std::nullopt;
  return up.pool().likely_home(ctl::protected_session());
}

class SocksFront final : public core::Front {
 public:
  explicit SocksFront(std::shared_ptr<Upstream> up) : up_(std::move(up)) {}
  asio::awaitable<void> serve_client(asio::ip::tcp::socket client) override {
    auto op = socks5::serve_client(std::move(client), up_);
    co_await std::move(op);
  }
  std::optional<asio::any_io_executor> session_executor() override { return likely_home(*up_); }

 private:
  std::shared_ptr<Upstream> up_;
};

}  // namespace

asio::awaitable<void> send_quietly(ByteStream& client, Reply r) {
  try {
    co_await client.write_all(r);
  } catch (const std::exception&) {
  }
}

namespace {

FrontOptions with_state(FrontOptions options) {
  if (!options.state) options.state = std::make_shared<core::CoreState>();
  if (!options.pool.state) options.pool.state = options.state;
  return options;
}

}  // namespace

Upstream::Upstream(std::vector<config::Endpoint> endpoints, noise::Key server_key, std::size_t active, bool mux,
                   FrontOptions options)
    : endpoints_(std::move(endpoints)),
      server_key_(server_key),
      active_(active),
      mux_(mux),
      options_(with_state(std::move(options))),
      pool_(std::make_shared<mux::MuxPool>(options_.pool)),
      clock_(options_.clock ? options_.clock : sarn::rt::steady_clock()) {}

std::string Upstream::active_label() const {
  const auto i = active_.load();
  return i < endpoints_.size() ? endpoints_[i].label() : std::string();
}

MuxFailure mux_failure(const std::exception_ptr& error, bool protected_session) {
  try {
    std::rethrow_exception(error);
  } catch (const ctl::DialFailed&) {
    return MuxFailure::Fail;
  } catch (const IoError& e) {
    if (e.kind() == ErrorKind::PermissionDenied) return MuxFailure::Refuse;
  } catch (...) {
  }
  return protected_session ? MuxFailure::Fail : MuxFailure::FallBack;
}

asio::awaitable<void> serve_client(asio::ip::tcp::socket client, std::shared_ptr<Upstream> upstream) {
  try {
    // One strand per session: the relay's && and the association's || cancel their losing side,
    // and a cancellation must not race the operation it cancels on another worker thread.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto op = asio::co_spawn(strand, handle_client(std::move(client), std::move(upstream)), asio::use_awaitable);
    co_await std::move(op);
  } catch (const std::exception& e) {
    SARN_LOG_DEBUG(kLog, "[socks5] session ended: {}", e.what());
  }
}

asio::awaitable<void> handle_client(asio::ip::tcp::socket socket, std::shared_ptr<Upstream> up) {
  std::error_code ec;
  // Relayed bytes leave as they arrive: under Nagle's rule a small piece behind one the app has
  // not acknowledged yet would wait for its delayed acknowledgement, about 40 ms.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto peer = socket.remote_endpoint(ec);
  const auto address = ec ? asio::ip::address() : peer.address();
  auto client = make_tcp_stream(std::move(socket));
  // A session whose stream will ride a carrier of another thread moves there before its greeting:
  // opening the stream, the exit's answer, the reply and the relay then run on one thread instead
  // of waking the other one at each step. The run's accept loop usually accepted it there already.
  if (const auto home = likely_home(*up); home && !sarn::rt::same_context(*home, co_await asio::this_coro::executor)) {
    auto moved = move_tcp_stream(std::move(client), *home);
    auto op = asio::co_spawn(asio::make_strand(*home), handle_session(std::move(moved), address, std::move(up)),
                             asio::use_awaitable);
    co_await std::move(op);
    co_return;
  }
  auto op = handle_session(std::move(client), address, std::move(up));
  co_await std::move(op);
}

asio::awaitable<void> handle_session(std::unique_ptr<ByteStream> client, asio::ip::address peer,
                                     std::shared_ptr<Upstream> up) {
  std::optional<std::string> tag;
  auto nop = negotiate(*client, tag);
  Bytes req = co_await std::move(nop);
  co_await read_request(*client, req);

  if (req[1] == 0x03) {
    auto uop = udp_associate(*client, peer, up);
    co_await std::move(uop);
    co_return;
  }
  if (req[1] != 0x01) {
    co_await send_quietly(*client, reply(kCommandNotSupported));
    co_return;
  }
  auto parsed = parse_connect(req);
  if (auto* e = std::get_if<IoError>(&parsed)) throw *e;
  const ConnectRequest rq = std::get<ConnectRequest>(parsed);
  if (blocklist::blocked(rq.host, rq.port)) {
    flows::refused(rq.host, rq.port);
    co_await send_quietly(*client, reply(kNotAllowed));
    co_return;
  }
  up->state().connections.fetch_add(1);
  const std::string tz = up->state().get_timezone();
  const std::string cid = up->state().client_id();

  std::optional<MuxStream> muxed;
  if (up->mux() && up->active() < up->endpoints().size()) {
    std::exception_ptr failure;
    try {
      auto op = mux_attempt(*up, tz, cid, rq);
      muxed.emplace(co_await std::move(op));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      switch (mux_failure(failure, ctl::protected_session())) {
        case MuxFailure::Refuse:
          flows::refused(rq.host, rq.port);
          co_await send_quietly(*client, reply(kNotAllowed));
          std::rethrow_exception(failure);
        case MuxFailure::Fail:
          co_await send_quietly(*client, reply(kGeneralFailure));
          std::rethrow_exception(failure);
        case MuxFailure::FallBack:
          SARN_LOG_DEBUG(kLog, "[socks5] mux attempt failed, using a carrier of its own");
          break;
      }
    }
  }
  std::unique_ptr<ByteStream> exit;
  std::optional<mux::RelayPlace> place;  // held until the relay ends
  if (muxed) {
    exit = std::move(muxed->stream);
    const auto here = co_await asio::this_coro::executor;
    place.emplace(mux::place_relay(muxed->hold.carrier(), here, up->options().spread));
    const auto at = place->executor();
    if (!sarn::rt::same_context(at, here)) {
      auto moved = move_tcp_stream(std::move(client), at);
      auto op = asio::co_spawn(asio::make_strand(at), connected(std::move(moved), std::move(exit), rq, std::move(req), tag),
                               asio::use_awaitable);
      co_await std::move(op);
      co_return;
    }
  } else {
    auto op = own_carrier(*client, *up, tz, cid, rq);
    exit = co_await std::move(op);
  }
  auto op = connected(std::move(client), std::move(exit), rq, std::move(req), tag);
  co_await std::move(op);
}


std::shared_ptr<core::Front> make_front(const config::EndpointPlan& plan, std::size_t active, FrontOptions options) {
  auto up = std::make_shared<Upstream>(plan.endpoints, plan.pubkey, active, plan.mux, std::move(options));
  return std::make_shared<SocksFront>(std::move(up));
}

}  // namespace ss::socks5
