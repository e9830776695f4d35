/*
 * Serves the exit end of multiplexed carriers: a hello that starts with "MUX2|" gets a Yamux
 * session, and a carrier with another hello goes to the legacy relay. Every stream accepted from a
 * session starts with a length-prefixed, SOCKS5-style header, and becomes either a TCP relay to an
 * allowed destination or a UDP association. Depending on the hello and the options, this side also
 * opens streams of its own. The coroutines record what they see in one shared State under its
 * mutex, and the MuxExit accessors and timed waits read it from outside. The coroutines share
 * ownership of the State, so it can outlive the MuxExit.
 */
#include "exitsim/mux_exit.hpp"

#include "sarnsocket/error.hpp"
#include "sarnsocket/yamux.hpp"

#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <set>

namespace sarn::exitsim {

// A stream opened from this side. stream and ex are set before it is published in State::controls
// and do not change afterwards; frames, bytes and ended are guarded by State::mutex.
struct ControlStream {
  std::shared_ptr<ss::yamux::Stream> stream;
  asio::any_io_executor ex;
  // Frame bodies without their length prefix; bytes holds the same frames with it. An empty frame
  // adds an empty string here and two zero bytes there.
  std::vector<std::string> frames;
  std::vector<std::uint8_t> bytes;
  bool ended = false;
};

// The mutex guards everything but options, which the constructor fills before a handler exists and
// which is then read without a lock. No coroutine holds the mutex across a co_await.
struct MuxExit::State {
  MuxExitOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  // Running totals that never go down; open_carriers() works out the live number from sessions
  // instead.
  std::size_t carriers = 0;
  std::size_t udp_associations = 0;
  std::vector<StreamRequest> requests;
  std::vector<std::shared_ptr<ControlStream>> controls;
  // Weak, so that this record does not keep a finished session alive. Expired entries stay in the
  // list, and readers must skip them.
  std::vector<std::weak_ptr<ss::yamux::Session>> sessions;
  bool uninvited_closed = false;

  // Called with the mutex held, after the change. It wakes all waiters because they wait for
  // different conditions on the one variable.
  void changed() { cv.notify_all(); }
};

namespace {

using State = MuxExit::State;

// Keeps empty fields: "a||b" gives three and an empty string gives one. serve_mux relies on this
// when it counts the fields of a hello.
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
  // Version, type, address and port: 2 + 4 + 2 = 8 for IPv4 and 2 + 16 + 2 = 20 for IPv6. A domain
  // has a length byte before it, so an 11-character name gives 3 + 11 + 2 = 16.
  if (h[1] == 0x01) return 8;
  if (h[1] == 0x04) return 20;
  if (h[1] == 0x03 && h.size() >= 3) return 3 + h[2] + 2;
  return 0;
}

// Collects the frames of one control stream until a read throws, which is the only way out of the
// loop.
asio::awaitable<void> read_control(std::shared_ptr<State> st, std::shared_ptr<ControlStream> cs) {
  try {
    for (;;) {
      std::array<std::uint8_t, 2> len{};
      co_await ss::read_exact(*cs->stream, len);
      // Control frames carry their length low byte first, unlike stream headers and datagrams: 05
      // 01 means 5 + 256 = 261 bytes.
      std::vector<std::uint8_t> body(static_cast<std::size_t>(len[0] | (len[1] << 8)));
      if (!body.empty()) co_await ss::read_exact(*cs->stream, body);
      // Taken only after both reads and released at the end of the iteration, so a frame shows up
      // whole in bytes and frames together.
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
  // The first byte goes out before the stream is published in controls. send_control finds streams
  // only there, so it cannot put bytes ahead of it.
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
    // Reading runs in a coroutine of its own, so the next control stream opens without waiting for
    // this one to end.
    asio::co_spawn(ex, read_control(st, cs), asio::detached);
  }
}

// Opens a stream towards a peer that offered no capabilities and waits for its end. The flag is
// also set when open or write_all throws, so it does not prove that the greeting was delivered.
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

// ---- UDP associations ----------------------------------------------------------------------------
// The stream request 00 02 05 FD opens an association; then every message in both directions is a
// u16 big-endian length and one whole SOCKS5 UDP datagram (RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA).
// Datagrams to allowed destinations leave from one UDP socket of the association; answers come back
// only from endpoints the association has sent to, with their source as the datagram's address.

constexpr std::uint8_t kUdpAssociate = 0xFD;
// The largest value of the u16 length, so a buffer of this size takes any framed datagram without
// a further check.
constexpr std::size_t kDatagramMax = 65535;
// Returns the error as a value instead of throwing, so one failed lookup or send does not end the
// association.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);


bool allowed(const State& st, const Destination& d) { return allows(st.options.relay_allow, d); }

// The destination of a SOCKS5 UDP datagram and where its data starts; empty when the header is
// short, fragmented (FRAG != 0) or of an unknown address type.
std::optional<std::pair<Destination, std::size_t>> udp_destination(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  std::size_t end = 0;
  // Four bytes come before the address and two port bytes follow it: 10 in all for IPv4 and 22 for
  // IPv6. A domain adds its length byte, and an empty domain leaves end at 0 and is refused.
  if (d[3] == 0x01) end = 4 + 4 + 2;
  else if (d[3] == 0x04) end = 4 + 16 + 2;
  else if (d[3] == 0x03 && d.size() >= 5 && d[4] > 0) end = 5 + d[4] + 2;
  if (end == 0 || d.size() < end) return std::nullopt;
  // Swaps RSV RSV FRAG for the version byte, so the parser for stream requests can read the
  // address. An IPv4 header of 10 bytes becomes a request of 8.
  std::vector<std::uint8_t> request{0x05};
  request.insert(request.end(), d.begin() + 3, d.begin() + static_cast<std::ptrdiff_t>(end));
  auto dest = parse_destination_request(request);
  if (!dest) return std::nullopt;
  return std::pair{std::move(*dest), end};
}

// Turns a v4-mapped IPv6 address into plain IPv4 and leaves others as they are. A dual-stack
// socket reports IPv4 peers in the mapped form.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// State of one association, used by udp_up and udp_down. Both run on the stream's strand, so
// contacted needs no lock.
struct UdpAssociation {
  explicit UdpAssociation(asio::any_io_executor ex) : socket(ex) {}
  asio::ip::udp::socket socket;
  std::set<asio::ip::udp::endpoint> contacted;  // answers are taken from these only
};

// `||` ends at the first branch that completes without an exception, so a failing branch must
// complete normally for the other to be cancelled.
asio::awaitable<void> quietly(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (const std::exception&) {
  }
}

// Core to destinations: reads framed datagrams until the stream ends.
asio::awaitable<void> udp_up(std::shared_ptr<State> st, ss::yamux::Stream& s, UdpAssociation& a) {
  // Reused for each datagram: d and data are views into it, so the send must finish before the
  // next read.
  std::vector<std::uint8_t> buf(kDatagramMax);
  asio::ip::udp::resolver resolver(a.socket.get_executor());
  const bool v6 = a.socket.local_endpoint().address().is_v6();
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    co_await ss::read_exact(s, len);
    const std::span<std::uint8_t> d(buf.data(), std::size_t(len[0]) << 8 | len[1]);
    co_await ss::read_exact(s, d);
    const auto dest = udp_destination(d);
    // The datagram has been read whole by now, so skipping it keeps the stream in step with the
    // framing. The check uses the host as the peer sent it, before names or the resolver map it.
    if (!dest || !allowed(*st, dest->first)) continue;
    std::error_code ec;
    asio::ip::address to = asio::ip::make_address(dial_host(st->options.names, dest->first.host), ec);
    if (ec) {
      auto [rec, results] = co_await resolver.async_resolve(dest->first.host, "", kTuple);
      if (rec || results.empty()) continue;
      to = results.begin()->endpoint().address();
    }
    to = plain(to);
    if (to.is_v6() && !v6) continue;
    asio::ip::udp::endpoint target(to, dest->first.port);
    // An IPv6 socket needs IPv4 targets in mapped form. It also reports their answers that way, so
    // contacted must hold this form for the lookup in udp_down to match.
    if (v6 && to.is_v4()) target.address(asio::ip::make_address_v6(asio::ip::v4_mapped, to.to_v4()));
    // Recorded before the send suspends, or udp_down could drop a quick answer as coming from a
    // stranger.
    a.contacted.insert(target);
    const auto data = d.subspan(dest->second);
    co_await a.socket.async_send_to(asio::buffer(data.data(), data.size()), target, kTuple);  // a loss is UDP's
  }
}

// Destinations to core: each answer from a contacted endpoint, behind a SOCKS5 UDP header.
asio::awaitable<void> udp_down(ss::yamux::Stream& s, UdpAssociation& a) {
  std::vector<std::uint8_t> in(kDatagramMax);
  std::vector<std::uint8_t> out;
  // Room for the length prefix, the largest header written here (4 + 16 + 2) and the data, so out
  // does not grow later.
  out.reserve(2 + 22 + kDatagramMax);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await a.socket.async_receive_from(asio::buffer(in), from, kTuple);
    if (ec == asio::error::connection_refused) continue;  // an earlier datagram found no listener
    if (ec) co_return;
    // Compares the endpoint as the socket reported it; plain() is applied afterwards, for the
    // header only.
    if (!a.contacted.contains(from)) continue;
    const auto addr = plain(from.address());
    out.assign({0, 0, 0, 0, 0});  // length (filled in below), RSV RSV FRAG
    if (addr.is_v4()) {
      out.push_back(0x01);
      const auto b = addr.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(0x04);
      const auto b = addr.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<std::uint8_t>(from.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(from.port() & 0xFF));
    // The length leaves out its own two bytes. For 100 bytes from an IPv4 peer, out holds 12 bytes
    // here, so body is 12 - 2 + 100 = 110.
    const std::size_t body = out.size() - 2 + n;
    if (body > kDatagramMax) continue;  // does not fit the framing
    out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    out[0] = static_cast<std::uint8_t>(body >> 8);
    out[1] = static_cast<std::uint8_t>(body & 0xFF);
    co_await s.write_all(out);
  }
}

// Runs one UDP association: the verdict if prot is set, then the SOCKS5 reply, then both
// directions until one ends. An association is counted before the verdict, so refused ones are
// included.
asio::awaitable<void> serve_udp(std::shared_ptr<State> st, std::unique_ptr<ss::yamux::Stream> s, bool prot) {
  using namespace asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(st->mutex);
    ++st->udp_associations;
    st->changed();
  }
  if (prot) {
    // Without a callback the verdict is a single 0. An empty verdict ends the stream with nothing
    // written; one that starts with 2 is written first and then ends it. No destination is known
    // yet, hence "udp" and port 0.
    std::vector<std::uint8_t> verdict{0};
    if (st->options.verdict) verdict = st->options.verdict(Destination{"udp", 0}, 0);
    if (!verdict.empty()) co_await s->write_all(verdict);
    if (verdict.empty() || verdict[0] == 2) co_return;
  }
  UdpAssociation a(co_await asio::this_coro::executor);
  // One dual-stack socket where IPv6 is available, else IPv4 only.
  std::error_code ec;
  // Each step runs only if the one before it succeeded, and v6_only has to be cleared before the
  // bind. Port 0 lets the system choose.
  a.socket.open(asio::ip::udp::v6(), ec);
  if (!ec) a.socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.socket.bind({asio::ip::address_v6::any(), 0}, ec);
  if (ec) {
    std::error_code ignored;
    // The IPv6 socket may still be open after a failed option or bind, and opening an open socket
    // is an error.
    a.socket.close(ignored);
    a.socket.open(asio::ip::udp::v4(), ec);
    if (!ec) a.socket.bind({asio::ip::address_v4::any(), 0}, ec);
  }
  // The six bytes left at zero are an IPv4 address and port. The reply goes out on failure too,
  // with code 1.
  std::array<std::uint8_t, 10> reply{0x05, static_cast<std::uint8_t>(ec ? 0x01 : 0x00), 0x00, 0x01};
  co_await s->write_all(reply);
  if (ec) co_return;
  auto up = quietly(udp_up(st, *s, a));
  auto down = quietly(udp_down(*s, a));
  // Both branches refer to a and *s, which live in this frame. The operator cancels the loser and
  // waits for it to finish, so neither outlives them.
  auto either = std::move(up) || std::move(down);
  co_await std::move(either);  // the stream ended (or failed): the association ends
}

// Handles one accepted stream from header to relay. It owns the stream, and an exception from a
// read, a write or the connect ends this request only.
asio::awaitable<void> serve_request(std::shared_ptr<State> st, std::unique_ptr<ss::yamux::Stream> s, bool prot) {
  try {
    std::array<std::uint8_t, 2> len{};
    co_await ss::read_exact(*s, len);
    std::vector<std::uint8_t> header(static_cast<std::size_t>((len[0] << 8) | len[1]));
    co_await ss::read_exact(*s, header);
    // The stream moves into serve_udp, so nothing after this branch may run for it. Associations
    // do not appear in requests().
    if (header == std::vector<std::uint8_t>{0x05, kUdpAssociate}) {
      auto served = serve_udp(st, std::move(s), prot);
      co_await std::move(served);
      co_return;
    }
    const std::size_t hsize = header_size(header);
    // One flags byte may follow the destination: an IPv4 header has 8 bytes without it and 9 with
    // it. Other lengths end the stream without a reply.
    if (hsize == 0 || (header.size() != hsize && header.size() != hsize + 1)) co_return;
    auto dest = parse_destination_request(std::span(header).first(hsize));
    if (!dest) co_return;
    StreamRequest req{*dest, std::nullopt, header};
    if (header.size() == hsize + 1) req.flags = header.back();
    {
      std::lock_guard lock(st->mutex);
      // Recorded before the verdict and the allow check, so requests() also lists destinations
      // that are then refused.
      st->requests.push_back(req);
      st->changed();
    }
    if (st->options.on_request) st->options.on_request(req);
    if (prot) {
      // Same rules as in serve_udp, but here the callback gets the real destination and the flags,
      // or 0 if there were none. The verdict comes before the SOCKS5 reply.
      std::vector<std::uint8_t> verdict{0};
      if (st->options.verdict) verdict = st->options.verdict(*dest, req.flags.value_or(0));
      if (!verdict.empty()) co_await s->write_all(verdict);
      if (verdict.empty() || verdict[0] == 2) co_return;
    }
    bool allowed = false;
    // Host text and port must match an entry exactly. The host is the one requested, not the
    // address that dial_host gives for it.
    for (auto& a : st->options.relay_allow) allowed |= a.host == dest->host && a.port == dest->port;
    std::array<std::uint8_t, 10> reply{0x05, static_cast<std::uint8_t>(allowed ? 0x00 : 0x05), 0x00, 0x01};
    if (!allowed) {
      co_await s->write_all(reply);
      co_await s->shutdown_write();
      co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    // make_address resolves no names, so dial_host must yield a numeric address here. If it does
    // not, or the connect fails, the exception ends the stream before a success reply is written.
    co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(dial_host(st->options.names, dest->host)), dest->port),
                                asio::use_awaitable);
    std::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_await s->write_all(reply);
    auto target = ss::make_tcp_stream(std::move(sock));
    co_await relay(*s, *target);
  } catch (const std::exception&) {
  }
}

// Runs `op` while counted in `n`.
asio::awaitable<void> counted(std::shared_ptr<std::atomic<int>> n, asio::awaitable<void> op) {
  // Lowers the count from a destructor, so it also happens when op throws or the coroutine is
  // destroyed early. serve_mux has already raised it.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{*n};
  co_await std::move(op);
}

// Runs one carrier: reads the hello, starts the Yamux session and any streams of this side's own,
// then spawns a coroutine for each accepted stream.
asio::awaitable<void> serve_mux(std::shared_ptr<State> st, Session session) {
  const auto ex = co_await asio::this_coro::executor;
  // "MUX2|" tz "|" tag "||" cid "||" caps, or "MUX2|" tz "|||" cid "|" without capabilities.
  const auto fields = split(session.hello, '|');
  // The form with capabilities splits into seven fields, with caps last; the form without them
  // gives six.
  std::string caps = fields.size() == 7 ? fields[6] : "";
  const bool offered = !caps.empty();
  // Decides whether streams get a verdict before the SOCKS5 reply: the peer must list blk1 and the
  // options must enable ack.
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
  // Each stream on a strand of its own. The first busy stream relays on the carrier's thread (handing
  // bytes between its relay and the carrier wakes no other thread); streams beside it relay on the
  // simulator's other threads, as one thread alone cannot keep up with the carrier and eight relays.
  const auto home = sarn::rt::context_executor(ex);
  // Shared, because stream coroutines may still be running when the accept loop has returned.
  const auto relaying = std::make_shared<std::atomic<int>>(0);
  auto relay_executor = [&] {
    if (relaying->load() == 0 || !session.next_executor) return home;
    // An executor can turn out to belong to the home context, so a second one is tried before
    // settling for home.
    for (int tries = 0; tries < 2; ++tries) {
      auto e = session.next_executor();
      if (!sarn::rt::same_context(e, home)) return e;
    }
    return home;  // a single context
  };
  for (;;) {
    auto s = co_await ys->accept();
    if (!s) break;
    // Chosen before the count goes up, so a lone stream sees zero and stays at home. Counting here
    // rather than inside the coroutine makes the next accepted stream see this one even if it has
    // not started.
    auto at = asio::make_strand(relay_executor());
    relaying->fetch_add(1);
    asio::co_spawn(at, counted(relaying, serve_request(st, std::move(s), prot)), asio::detached);
  }
}

}  // namespace

MuxExit::MuxExit(MuxExitOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

// The simulator's executor may already be gone here: nothing is touched.
MuxExit::~MuxExit() = default;

// The closure holds the state, not the MuxExit, so it may outlive this object. The coroutine reads
// st through the closure, so the Handler must stay alive until the call has finished.
Handler MuxExit::handler() {
  return [st = state_](Session s) -> asio::awaitable<void> {
    if (s.hello.rfind("MUX2|", 0) != 0) {
      auto legacy = legacy_relay(st->options.relay_allow, st->options.names);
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

// Skips sessions that are gone as well as those that still exist but are closed.
std::size_t MuxExit::open_carriers() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (auto& w : state_->sessions) {
    if (auto s = w.lock(); s && !s->is_closed()) ++n;
  }
  return n;
}

std::size_t MuxExit::udp_associations() const {
  std::lock_guard lock(state_->mutex);
  return state_->udp_associations;
}

std::vector<StreamRequest> MuxExit::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t MuxExit::control_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->controls.size();
}

// Index i follows the order of publication across all carriers. The result is a copy, usable
// without the lock, and is empty when there is no such stream.
std::vector<std::string> MuxExit::control_frames(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->controls.size() ? state_->controls[i]->frames : std::vector<std::string>{};
}

std::vector<std::uint8_t> MuxExit::control_bytes(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->controls.size() ? state_->controls[i]->bytes : std::vector<std::uint8_t>{};
}

// Also waits for stream i to appear. n counts frames since the stream opened, not new ones, so it
// returns at once if enough have arrived; false means the limit passed.
bool MuxExit::wait_control_frames(std::size_t i, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] {
    return i < state_->controls.size() && state_->controls[i]->frames.size() >= n;
  });
}

// False also when stream i does not exist yet.
bool MuxExit::control_ended(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->controls.size() && state_->controls[i]->ended;
}

bool MuxExit::wait_control_ended(std::size_t i, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit,
                             [&] { return i < state_->controls.size() && state_->controls[i]->ended; });
}

// Writes raw bytes, which frame() can prepare, and blocks until the write is done. Do not call it
// from the only thread that runs the carrier's executor, as the write could then never proceed.
bool MuxExit::send_control(std::size_t i, std::vector<std::uint8_t> bytes) {
  std::shared_ptr<ControlStream> cs;
  {
    // Covers the lookup only. Held across done.get(), it would stall the carrier's coroutines,
    // which take the same mutex.
    std::lock_guard lock(state_->mutex);
    if (i >= state_->controls.size()) return false;
    cs = state_->controls[i];
  }
  // The lambda captures nothing because the closure dies with this statement while the coroutine
  // may still run; parameters are kept in the coroutine's frame.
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

// Builds the format that read_control parses: "abc" becomes 03 00 61 62 63. The length has 16
// bits, so text must not exceed 65535 bytes.
std::vector<std::uint8_t> MuxExit::frame(std::string_view text) {
  std::vector<std::uint8_t> out(2 + text.size());
  out[0] = static_cast<std::uint8_t>(text.size() & 0xFF);
  out[1] = static_cast<std::uint8_t>(text.size() >> 8);
  // An empty string_view may hold a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(out.data() + 2, text.data(), text.size());
  return out;
}

// The flag covers all carriers and is never reset, so after the first such stream has ended this
// returns true at once.
bool MuxExit::wait_uninvited_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->uninvited_closed; });
}

// Closes the sessions known at the moment of the copy; carriers that arrive later are untouched.
// The copy lets close() run without the mutex held.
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
