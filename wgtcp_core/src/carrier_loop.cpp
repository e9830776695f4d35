// One task owns the Carrier. Its sources (carrier reads, open requests, the two ticks) are small
// tasks that hand events to it through one bounded queue, so the loop handles them in arrival
// order and never cancels an operation that may already have taken bytes or a request: the reads
// and ticks of a connection end with it, the request forwarder lives as long as the loop.
#include "wgtcp/carrier_loop.hpp"

#include <platform/own_socket.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>
#include <runtime/unique_fd.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

namespace wgtcp::carrier {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Event {
  enum class Kind { Read, Open, TimerTick, StackTick, StreamWake };
  Kind kind = Kind::Read;
  std::uint64_t gen = 0;  // connection the event belongs to (reads and ticks)
  Chunk bytes;  // a read's whole buffer, of which the first `length` bytes were read
  std::size_t length = 0;
  asio::error_code ec;
  std::optional<OpenRequest> request;
};
using EventTx = sarn::rt::Sender<Event>;
using EventRx = sarn::rt::Receiver<Event>;
constexpr std::size_t kEventQueue = 16;

// The carrier's socket carries the project's own mark before it connects, so the tunnel's routing
// sends it around the tunnel. Without CAP_NET_ADMIN it goes unmarked (said once): no tunnel routes
// can exist then either.
std::error_code mark_carrier_socket(int fd) {
  static sarn::platform::net::OwnSocketMarker marker([](std::uint32_t) {
    SARN_LOG_WARN(kLogTarget, "cannot mark the carrier's socket (SO_MARK needs CAP_NET_ADMIN); dialling unmarked");
  });
  return marker.mark(fd);
}

bool split_endpoint(const std::string& ep, std::string& host, std::uint16_t& port) {
  const auto colon = ep.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = ep.substr(0, colon);
  const std::string digits = ep.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// The protect-hook path: a fresh socket handed to the hook, which may block (a host's own call into
// its platform), so it runs on the run time's blocking pool when there is one. The socket travels
// with the task and back, so it is closed once whatever happens to the dial.
asio::awaitable<Result<sarn::UniqueFd>> protect_with_hook(const tcp::endpoint& ep, const ProtectHook& hook,
                                                         sarn::rt::Runtime* runtime) {
  sarn::UniqueFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) co_return Error(std::system_category().message(errno));
  if (const auto ec = mark_carrier_socket(fd.get())) co_return Error(ec.message());
  auto call = [&hook](sarn::UniqueFd s) {
    hook(s.get());  // its result is not consulted
    return s;
  };
  try {
    if (runtime == nullptr) co_return call(std::move(fd));
    auto op = runtime->blocking([call, s = std::make_shared<sarn::UniqueFd>(std::move(fd))] { return call(std::move(*s)); });
    sarn::UniqueFd back = co_await std::move(op);
    co_return std::move(back);
  } catch (const std::exception& e) {
    co_return Error(std::string("dial task join: ") + e.what());
  } catch (...) {
    co_return Error("dial task join: unknown failure");
  }
}

asio::awaitable<Result<tcp::socket>> dial_inner(const std::string& endpoint, const LoopOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  std::string host;
  std::uint16_t port = 0;
  if (!split_endpoint(endpoint, host, port)) co_return Error("connect to " + endpoint, Error("invalid socket address"));

  std::vector<tcp::endpoint> candidates;
  asio::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    candidates.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), nothrow);
    if (rec) co_return Error("connect to " + endpoint, Error(rec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }

  if (const ProtectHook* hook = protect_hook()) {
    if (candidates.empty()) co_return Error("connect to " + endpoint, Error("could not resolve " + endpoint));
    const tcp::endpoint ep = candidates.front();
    auto protect = protect_with_hook(ep, *hook, o.runtime);
    auto fd = co_await std::move(protect);
    if (!fd.ok()) co_return Error("connect to " + endpoint, fd.error());
    tcp::socket sock(ex);
    sock.assign(ep.protocol(), fd.value().get(), ec);
    if (ec) co_return Error("connect to " + endpoint, Error(ec.message()));
    (void)fd.value().release();  // the socket owns it now
    asio::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    auto [cec] = co_await sock.async_connect(ep, nothrow);
    if (cec) co_return Error("connect to " + endpoint, Error(cec.message()));
    co_return Result<tcp::socket>(std::move(sock));
  }

  if (candidates.empty()) co_return Error("connect to " + endpoint, Error("could not resolve to any address"));
  asio::error_code last;
  for (const auto& ep : candidates) {
    tcp::socket sock(ex);
    sock.open(ep.protocol(), ec);
    if (!ec) ec = mark_carrier_socket(sock.native_handle());
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await sock.async_connect(ep, nothrow);
    if (!cec) co_return Result<tcp::socket>(std::move(sock));
    last = cec;
  }
  co_return Error("connect to " + endpoint, Error(last.message()));
}

asio::awaitable<Result<tcp::socket>> dial(const std::string& endpoint, const LoopOptions& o) {
  auto op = dial_inner(endpoint, o);
  auto r = co_await sarn::rt::with_timeout(*o.clock, o.connect_limit, std::move(op));
  if (!r) co_return Error("connect timed out");
  if (r->ok()) {
    asio::error_code ignore;
    r->value().set_option(tcp::no_delay(true), ignore);
  }
  co_return std::move(*r);
}

asio::awaitable<asio::error_code> write_op(tcp::socket& sock, std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), nothrow);
  if (!ec && n == 0) ec = asio::error::broken_pipe;  // nothing accepted counts as a failure
  co_return ec;
}

asio::awaitable<std::optional<Error>> write_records(tcp::socket& sock, std::span<const std::uint8_t> data,
                                                    const LoopOptions& o) {
  auto op = write_op(sock, data);
  auto r = co_await sarn::rt::with_timeout(*o.clock, o.write_limit, std::move(op));
  if (!r) co_return Error("timed out");
  if (*r) co_return Error(r->message());
  co_return std::nullopt;
}

// The write limit of a connection's data path. A timer raced against every write would be armed
// and cancelled once per write (and a cancelled wait ends in a thrown error); instead one watcher
// per connection looks at the write in progress and cancels the socket once it is overdue.
struct WriteWatch {
  std::optional<sarn::rt::Clock::time_point> since;  // start of the write in progress
  bool expired = false;
};

asio::awaitable<std::optional<Error>> watched_write(tcp::socket& sock, std::span<const std::uint8_t> data,
                                                    WriteWatch& watch, const LoopOptions& o) {
  watch.since = o.clock->now();
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), nothrow);
  watch.since.reset();
  if (watch.expired) co_return Error("timed out");
  if (!ec && n == 0) ec = asio::error::broken_pipe;  // nothing accepted counts as a failure
  if (ec) co_return Error(ec.message());
  co_return std::nullopt;
}

// Looks four times per limit, so an overdue write ends at most a quarter of the limit late.
asio::awaitable<void> watch_writes(tcp::socket& sock, WriteWatch& watch, const LoopOptions& o) {
  const auto period = std::max<sarn::rt::Clock::duration>(o.write_limit / 4, std::chrono::milliseconds(1));
  for (;;) {
    auto sleep = o.clock->sleep_for(period);
    co_await std::move(sleep);
    if (watch.since && o.clock->now() - *watch.since >= o.write_limit) {
      watch.expired = true;
      asio::error_code ignore;
      sock.cancel(ignore);
      co_return;
    }
  }
}

asio::awaitable<void> forward_requests(Carrier& c, EventTx tx) {
  while (c.requests) {
    auto r = co_await c.requests->recv();
    if (!r) {
      c.requests.reset();  // closed and drained: left out from now on
      co_return;
    }
    Event e;
    e.kind = Event::Kind::Open;
    e.request.emplace(std::move(*r));
    auto op = tx.send(std::move(e));
    if (!co_await std::move(op)) co_return;
  }
}

// Read buffers travel to serve() inside their events and come back through `spare` once parsed
// (both tasks run on the loop's strand), so a read neither allocates nor copies.
using SpareBuffers = std::vector<Chunk>;
constexpr std::size_t kSpareBuffers = 4;

asio::awaitable<void> read_carrier(tcp::socket& sock, std::size_t size, std::uint64_t gen, EventTx tx,
                                   SpareBuffers& spare) {
  for (;;) {
    Chunk buf;
    if (!spare.empty()) {
      buf = std::move(spare.back());
      spare.pop_back();
    }
    if (buf.size() != size) buf.resize(size);  // kept at full size, so not cleared again per read
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
    Event e;
    e.kind = Event::Kind::Read;
    e.gen = gen;
    e.ec = ec;
    e.length = n;
    e.bytes = std::move(buf);
    auto op = tx.send(std::move(e));
    if (!co_await std::move(op) || ec || n == 0) co_return;
  }
}

// A client moved bytes of a stream: a pass over the streams follows at once. Ends with its session.
asio::awaitable<void> forward_wakes(sarn::rt::Receiver<std::uint8_t>& wakes, std::uint64_t gen, EventTx tx) {
  for (;;) {
    if (!co_await wakes.recv()) co_return;
    Event e;
    e.kind = Event::Kind::StreamWake;
    e.gen = gen;
    auto op = tx.send(std::move(e));
    if (!co_await std::move(op)) co_return;
  }
}

// First tick at once; each next one a full period after the previous was handed over, so a late
// tick never brings a burst of catch-up ticks.
asio::awaitable<void> tick(sarn::rt::Clock& clock, sarn::rt::Clock::duration period, Event::Kind kind,
                           std::uint64_t gen, EventTx tx) {
  for (;;) {
    Event e;
    e.kind = kind;
    e.gen = gen;
    auto op = tx.send(std::move(e));
    if (!co_await std::move(op)) co_return;
    auto sleep = clock.sleep_for(period);
    co_await std::move(sleep);
  }
}

void take(WgOutput& out, std::vector<Chunk>& outgoing, TunnelDevice* device) {
  if (out.kind == WgOutput::Kind::Network) {
    outgoing.push_back(std::move(out.bytes));
  } else if (out.kind == WgOutput::Kind::Tunnel && device != nullptr) {
    device->push_inbound(std::move(out.bytes));
  }
}

asio::awaitable<Error> serve(Carrier& c, tcp::socket& sock, EventRx& events, std::uint64_t gen, WriteWatch& watch,
                             SpareBuffers& spare, const LoopOptions& o) {
  std::vector<Chunk> outgoing;
  std::vector<std::uint8_t> records;
  records.reserve(65536);
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return Error("event queue closed");
    if (ev->kind != Event::Kind::Open && ev->gen != gen) continue;  // from an earlier connection
    switch (ev->kind) {
      case Event::Kind::Read:
        // Asio reports the peer's orderly close as an eof error; it is an ordinary end here.
        if (ev->ec == asio::error::eof || (!ev->ec && ev->length == 0)) co_return Error("carrier closed by peer");
        if (ev->ec) co_return Error("carrier read", Error(ev->ec.message()));
        c.parser.push(std::span<const std::uint8_t>(ev->bytes).first(ev->length));
        if (spare.size() < kSpareBuffers) spare.push_back(std::move(ev->bytes));
        while (auto message = c.parser.next_message()) {
          auto r = c.peer->decapsulate(*message);
          if (r.ok()) take(r.value(), outgoing, &c.netstack->device());
          std::vector<Chunk> queued;
          if (c.peer->drain_queued(queued).ok()) {
            for (auto& m : queued) outgoing.push_back(std::move(m));
          }
        }
        break;
      case Event::Kind::Open: c.open_stream(std::move(*ev->request)); break;
      case Event::Kind::TimerTick: {
        auto r = c.peer->update_timers();
        if (!r.ok()) co_return Error("wireguard timers: " + r.error().full());
        take(r.value(), outgoing, nullptr);
        break;
      }
      case Event::Kind::StackTick:
      case Event::Kind::StreamWake: break;
    }

    c.pump_streams();
    c.netstack->poll(o.clock->now());
    // Bytes the clients took give the window back and bytes they sent fill the send buffer: the
    // stack answers in this pass, not on the next event.
    if (c.pump_streams()) c.netstack->poll(o.clock->now());
    while (auto packet = c.netstack->device().pop_outbound()) {
      auto r = c.peer->encapsulate(*packet);
      if (r.ok()) take(r.value(), outgoing, nullptr);
    }
    if (!outgoing.empty()) {
      records.clear();
      for (const auto& m : outgoing) (void)record::encode(m, records);  // unframeable: dropped
      outgoing.clear();
      if (!records.empty()) {
        auto w = watched_write(sock, records, watch, o);
        auto err = co_await std::move(w);
        if (err) co_return Error("carrier write", std::move(*err));
      }
    }
    c.reap_streams();
  }
}

asio::awaitable<Error> session(Carrier& c, tcp::socket& sock, EventTx tx, EventRx& rx, std::uint64_t gen,
                               const LoopOptions& o) {
  auto hs = c.peer->initiate_handshake();
  if (!hs.ok()) co_return hs.error();
  std::vector<std::uint8_t> first;
  if (auto re = record::encode(hs.value(), first)) co_return Error(re->to_string());
  auto w = write_records(sock, first, o);
  auto werr = co_await std::move(w);
  if (werr) co_return Error("write handshake", std::move(*werr));

  WriteWatch watch;
  SpareBuffers spare;
  auto s = serve(c, sock, rx, gen, watch, spare, o);
  auto reads = read_carrier(sock, o.read_buffer, gen, tx, spare);
  auto timers = tick(*o.clock, o.timer_tick, Event::Kind::TimerTick, gen, tx);
  auto stack = tick(*o.clock, o.stack_tick, Event::Kind::StackTick, gen, tx);
  auto writes = watch_writes(sock, watch, o);
  auto wakes = forward_wakes(*c.wakes, gen, tx);
  // The sources end when serve() does; a source that finishes by itself (the read after the
  // connection's end) leaves the others running.
  auto sources = std::move(reads) && std::move(timers) && std::move(stack) && std::move(writes) && std::move(wakes);
  auto all = std::move(s) || std::move(sources);
  auto result = co_await std::move(all);
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return Error("carrier sources ended");
}

asio::awaitable<void> main_loop(Carrier& c, const LoopOptions& o, EventTx tx, EventRx& rx) {
  auto delay = o.first_backoff;
  std::uint64_t gen = 0;
  for (;;) {
    auto d = dial(c.endpoint, o);
    Result<tcp::socket> conn = co_await std::move(d);
    if (!conn.ok()) {
      SARN_LOG_WARN(kLogTarget, "carrier connect failed: {}", conn.error().full());
    } else {
      ++gen;
      set_carrier_up(true);
      delay = o.first_backoff;
      tcp::socket sock = std::move(conn.value());
      auto s = session(c, sock, tx, rx, gen, o);
      Error err = co_await std::move(s);
      asio::error_code ignore;
      sock.close(ignore);
      set_carrier_up(false);  // before the line that reports it, so a reader of the log sees it down
      SARN_LOG_WARN(kLogTarget, "carrier lost: {}", err.full());
    }
    c.parser = RecordParser();
    auto sleep = o.clock->sleep_for(delay);
    co_await std::move(sleep);
    delay = std::min(delay * 2, o.max_backoff);
  }
}

}  // namespace

asio::awaitable<void> run(Carrier carrier, LoopOptions options) {
  auto [tx, rx] = sarn::rt::channel<Event>(kEventQueue);
  auto forward = forward_requests(carrier, tx);
  auto loop = main_loop(carrier, options, tx, rx);
  // The forwarder ends by itself once the requests are closed; the loop never does.
  auto both = std::move(forward) && std::move(loop);
  co_await std::move(both);
}

}  // namespace wgtcp::carrier
