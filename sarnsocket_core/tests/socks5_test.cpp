// The SOCKS5 front end to end: real sockets on loopback, the exit simulator (legacy and multiplexed)
// and a TCP echo destination.
#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/socks5.hpp"
#include "sarnsocket/yamux.hpp"
#include "loopback_front.hpp"
#include "socket_wait.hpp"

#include "exitsim/exitsim.hpp"
#include "exitsim/mux_exit.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/eventually.hpp"
#include "support/memory_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tcp = asio::ip::tcp;
namespace socks5 = ss::socks5;

const asio::ip::address kLoopback = asio::ip::address_v4::loopback();

using ss::testing::readable_within;
using ss::testing::set_timeouts;

// A destination that echoes what it gets and half-closes when its client does.
class EchoServer {
 public:
  explicit EchoServer(sarn::rt::Runtime& rt) : server_(rt, [](tcp::socket s) { return echo(std::move(s)); }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  static asio::awaitable<void> echo(tcp::socket s) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  ss::testing::LoopbackServer server_;
};

using ss::testing::Front;

// One session whose client is in memory: its bytes arrive in the given pieces, then its end.
// Returns everything the session wrote to the client and whether it half-closed the client.
struct SessionOutcome {
  Bytes written;
  bool shut = false;
};
SessionOutcome session_over(sarn::rt::Runtime& rt, std::shared_ptr<socks5::Upstream> up, Bytes input,
                            std::vector<std::size_t> pieces) {
  // The session owns its stream; this one hands the calls on to one the test keeps.
  struct Shared final : ss::ByteStream {
    std::shared_ptr<ss::testing::MemoryStream> s;
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> b) override { return s->read_some(b); }
    asio::awaitable<void> write_all(std::span<const std::uint8_t> d) override { return s->write_all(d); }
    asio::awaitable<void> shutdown_write() override { return s->shutdown_write(); }
    void close() override { s->close(); }
  };
  auto mem = std::make_shared<ss::testing::MemoryStream>(std::move(input), std::move(pieces));
  auto client = std::make_unique<Shared>();
  client->s = mem;
  auto strand = asio::make_strand(rt.executor());
  auto done = asio::co_spawn(strand, socks5::handle_session(std::move(client), kLoopback, std::move(up)),
                             asio::use_future);
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the session did not end";
    return {};
  }
  try {
    done.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the session failed: " << e.what();
  }
  return {mem->output, mem->write_shut};
}

// A blocking SOCKS5 client speaking raw bytes.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    socket_.connect({kLoopback, port});
    set_timeouts(socket_.native_handle());
  }
  void send(const Bytes& b) { asio::write(socket_, asio::buffer(b)); }
  Bytes read(std::size_t n) {
    Bytes b(n);
    asio::read(socket_, asio::buffer(b));
    return b;
  }
  // True when the server closed without sending anything more.
  bool closed() {
    std::uint8_t b;
    std::error_code ec;
    socket_.read_some(asio::buffer(&b, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
};

Bytes connect_request(const std::string& host, std::uint16_t port, std::uint8_t ver = 5, std::uint8_t cmd = 1) {
  Bytes b{ver, cmd, 0, 3, static_cast<std::uint8_t>(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kNoAuth = {5, 1, 0};
const Bytes kOk = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kFail = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kRefused = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kUnsupported = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

nlohmann::json flow_of(const std::string& host) {
  auto doc = nlohmann::json::parse(ss::flows::to_json());
  for (const auto& f : doc["flows"])
    if (f["host"] == host) return f;
  return nullptr;
}

// The record is opened right after the success reply, so a client may look before it exists.
nlohmann::json wait_flow(const std::string& host) {
  for (int i = 0; i < 200; ++i) {
    auto f = flow_of(host);
    if (!f.is_null()) return f;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

class Socks5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ss::blocklist::reset_for_testing();
    ss::flows::clear();
  }
  // An upstream over a legacy (non-multiplexed) exit that relays to the echo server.
  std::shared_ptr<socks5::Upstream> legacy_upstream(sarn::exitsim::ExitSim& sim) {
    return std::make_shared<socks5::Upstream>(std::vector{sim.endpoint()}, sim.public_key(), 0, false);
  }
  sarn::exitsim::Options relay_to(std::uint16_t port) {
    sarn::exitsim::Options o;
    o.relay_allow = {{"127.0.0.1", port}, {"echo.test", port}, {"::1", port}};
    return o;
  }
  // Echo destinations answer under these names once the exit resolves them.
  sarn::rt::Runtime rt{4};
  EchoServer echo{rt};
};

TEST_F(Socks5Test, MethodChoiceAndUnsupportedCommands) {
  sarn::exitsim::ExitSim sim(relay_to(echo.port()));
  Front front(rt, legacy_upstream(sim));
  struct Case {
    Bytes greeting;
    Bytes choice;
  } cases[] = {{{5, 1, 1}, {5, 0}}, {{5, 2, 0, 2}, {5, 0}}, {{5, 1, 2}, {5, 2}}};
  for (const auto& c : cases) {
    Client cl(front.port());
    cl.send(c.greeting);
    EXPECT_EQ(cl.read(2), c.choice);
    if (c.choice[1] == 2) {
      cl.send({1, 1, 'u', 1, 'p'});
      EXPECT_EQ(cl.read(2), (Bytes{1, 0}));
    }
    cl.send(connect_request("x.test", 80, 5, 2));  // BIND
    EXPECT_EQ(cl.read(10), kUnsupported);
    EXPECT_TRUE(cl.closed());
  }
  // Version 4 with command 3 goes to the UDP association (multiplexing off: 07); with command 1 the
  // request is refused without a reply.
  Client udp(front.port());
  udp.send(cat({kNoAuth, connect_request("x.test", 53, 4, 3)}));
  EXPECT_EQ(udp.read(2), (Bytes{5, 0}));
  EXPECT_EQ(udp.read(10), kUnsupported);
  Client bad(front.port());
  bad.send(cat({kNoAuth, connect_request("x.test", 53, 4, 1)}));
  EXPECT_EQ(bad.read(2), (Bytes{5, 0}));
  EXPECT_TRUE(bad.closed());
}

TEST_F(Socks5Test, BadGreetingsAndOverlongAuthCloseWithoutReply) {
  sarn::exitsim::ExitSim sim(relay_to(echo.port()));
  Front front(rt, legacy_upstream(sim));
  {
    Client cl(front.port());
    cl.send({4, 1, 0});
    EXPECT_TRUE(cl.closed());
  }
  {
    Client cl(front.port());
    cl.send({5, 3, 0});
    cl.shutdown_send();  // the greeting never completes
    EXPECT_TRUE(cl.closed());
  }
  {
    // The longest username/password request (255 + 255 bytes) arriving in pieces is reassembled.
    Bytes auth = {1, 255};
    auth.resize(257, 'u');
    auth.push_back(255);
    auth.resize(513, 'p');
    const auto out = session_over(rt, legacy_upstream(sim), cat({{5, 1, 2}, auth, connect_request("x.test", 1, 5, 2)}),
                                  {3, 300, 213});
    EXPECT_EQ(out.written, cat({{5, 2}, {1, 0}, kUnsupported}));
  }
}

TEST_F(Socks5Test, LegacyCarrierInOneSegmentWithOriginTagAndEarlyData) {
  sarn::exitsim::ExitSim sim(relay_to(echo.port()));
  auto up = legacy_upstream(sim);
  Front front(rt, up);
  const auto before = up->state().connections.load();
  Client cl(front.port());
  // Greeting, username/password, CONNECT and five data bytes in one segment.
  std::string user = "o:";
  for (int i = 0; i < 200; ++i) user += 'x';
  Bytes auth = {1, static_cast<std::uint8_t>(user.size())};
  auth.insert(auth.end(), user.begin(), user.end());
  auth.insert(auth.end(), {1, 'p'});
  cl.send(cat({{5, 1, 2}, auth, connect_request("127.0.0.1", echo.port()), {'h', 'e', 'l', 'l', 'o'}}));
  EXPECT_EQ(cl.read(2), (Bytes{5, 2}));
  EXPECT_EQ(cl.read(2), (Bytes{1, 0}));
  EXPECT_EQ(cl.read(10), kOk);
  EXPECT_EQ(cl.read(5), (Bytes{'h', 'e', 'l', 'l', 'o'}));  // the early bytes went first
  cl.send({'!'});
  EXPECT_EQ(cl.read(1), (Bytes{'!'}));
  EXPECT_EQ(up->state().connections.load(), before + 1);
  auto f = flow_of("127.0.0.1");
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(f["origins"][0], std::string(128, 'x'));
  EXPECT_GE(f["bytes_up"].get<std::uint64_t>(), 5u);
}

TEST_F(Socks5Test, SplitRequestIsReassembledAndHalfCloseKeepsTheWayDown) {
  sarn::exitsim::ExitSim sim(relay_to(echo.port()));
  const Bytes req = connect_request("127.0.0.1", echo.port());
  Bytes payload(100000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  // The greeting in two pieces, the request in two, then the payload; the input's end is the
  // client's half-close.
  const auto out = session_over(rt, legacy_upstream(sim), cat({kNoAuth, req, payload}), {1, 2, 6, req.size() - 6});
  EXPECT_EQ(out.written, cat({{5, 0}, kOk, payload}));  // the echo still reaches a client that half-closed
  EXPECT_TRUE(out.shut);
}

TEST_F(Socks5Test, BlockedHostIsRefusedAndCounted) {
  sarn::exitsim::ExitSim sim(relay_to(echo.port()));
  auto up = legacy_upstream(sim);
  Front front(rt, up);
  ss::blocklist::set_blocking_enabled(true);
  ASSERT_EQ(ss::blocklist::set_user_rule("blocked.test", "deny"), "ok:deny");
  const auto before = up->state().connections.load();
  Client cl(front.port());
  cl.send(cat({kNoAuth, connect_request("blocked.test", 443)}));
  EXPECT_EQ(cl.read(2), (Bytes{5, 0}));
  EXPECT_EQ(cl.read(10), kRefused);
  EXPECT_TRUE(cl.closed());
  EXPECT_EQ(up->state().connections.load(), before);
  auto f = flow_of("blocked.test");
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(f["blocked"], 1);
  EXPECT_EQ(sim.upgrades(), 0u);
  ss::blocklist::set_blocking_enabled(false);
}

TEST_F(Socks5Test, OwnCarrierRotatesFromTheActiveEndpoint) {
  sarn::exitsim::ExitSim sim(relay_to(echo.port()));
  // Endpoints 0 and 2 refuse connections; active index 2: attempts go 2, 0, 1.
  auto closed_port = [&] {
    tcp::acceptor a(rt.executor(), {kLoopback, 0});
    return a.local_endpoint().port();  // closed again when `a` goes
  };
  auto dead0 = sim.endpoint();
  dead0.port = closed_port();
  auto dead2 = sim.endpoint();
  dead2.port = closed_port();
  auto up = std::make_shared<socks5::Upstream>(std::vector{dead0, sim.endpoint(), dead2}, sim.public_key(), 2, false);
  Front front(rt, up);
  Client cl(front.port());
  cl.send(cat({kNoAuth, connect_request("127.0.0.1", echo.port())}));
  EXPECT_EQ(cl.read(2), (Bytes{5, 0}));
  EXPECT_EQ(cl.read(10), kOk);
  EXPECT_EQ(up->active(), 1u);

  // No endpoint answers at all: 01.
  auto none = std::make_shared<socks5::Upstream>(std::vector{dead0}, sim.public_key(), 0, false);
  Front front2(rt, none);
  Client c2(front2.port());
  c2.send(cat({kNoAuth, connect_request("127.0.0.1", echo.port())}));
  EXPECT_EQ(c2.read(2), (Bytes{5, 0}));
  EXPECT_EQ(c2.read(10), kFail);
}

TEST_F(Socks5Test, MultiplexedStreamsVerdictsAndFallBack) {
  sarn::exitsim::MuxExitOptions mo;
  mo.relay_allow = {{"127.0.0.1", echo.port()}, {"::1", echo.port()}};
  sarn::exitsim::MuxExit mx(mo);
  auto opts = relay_to(echo.port());
  opts.handler = mx.handler();
  sarn::exitsim::ExitSim sim(opts);
  auto up = std::make_shared<socks5::Upstream>(std::vector{sim.endpoint()}, sim.public_key(), 0, true);
  Front front(rt, up);
  for (int i = 0; i < 3; ++i) {
    Client cl(front.port());
    cl.send(cat({kNoAuth, connect_request("127.0.0.1", echo.port()), {'a', 'b'}}));
    EXPECT_EQ(cl.read(2), (Bytes{5, 0}));
    EXPECT_EQ(cl.read(10), kOk);
    EXPECT_EQ(cl.read(2), (Bytes{'a', 'b'}));
  }
  EXPECT_EQ(mx.carriers(), 1u);  // the three sessions shared one carrier
  ASSERT_EQ(mx.requests().size(), 3u);
  EXPECT_EQ(mx.requests()[0].destination.host, "127.0.0.1");

  // IPv6 literal: reaches the flows as "::1".
  {
    Client cl(front.port());
    Bytes req = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    req.push_back(static_cast<std::uint8_t>(echo.port() >> 8));
    req.push_back(static_cast<std::uint8_t>(echo.port() & 0xFF));
    cl.send(cat({kNoAuth, req}));
    cl.read(2);
    cl.read(10);
    EXPECT_FALSE(wait_flow("::1").is_null()) << ss::flows::to_json();
  }
  // A destination the exit refuses (05 05): not 05 00, no protected session: falls back to a carrier
  // of its own, whose legacy exit closes it; the client sees exactly one reply.
  {
    const auto upgrades = sim.upgrades();
    Client cl(front.port());
    cl.send(cat({kNoAuth, connect_request("elsewhere.test", 9)}));
    EXPECT_EQ(cl.read(2), (Bytes{5, 0}));
    EXPECT_EQ(cl.read(10), kOk);  // the own carrier answers without waiting for the exit
    EXPECT_TRUE(cl.closed());
    EXPECT_EQ(sim.upgrades(), upgrades + 1);
  }
}

// A multiplexed exit that answers UDP association requests and echoes every framed datagram.
struct UdpExit {
  enum class Mode { Accept, Refuse, Silent } mode = Mode::Accept;
  std::atomic<int> associations{0};
  sarn::exitsim::Handler handler() {
    return [this](sarn::exitsim::Session s) -> asio::awaitable<void> {
      ss::yamux::Config cfg;
      cfg.client = false;
      auto ex = co_await asio::this_coro::executor;
      ss::yamux::Session session(ex, std::move(s.transport), cfg);
      for (;;) {
        auto aop = session.accept();
        auto stream = co_await std::move(aop);
        if (!stream) co_return;
        asio::co_spawn(ex, serve(std::shared_ptr<ss::yamux::Stream>(std::move(stream))), asio::detached);
      }
    };
  }
  asio::awaitable<void> serve(std::shared_ptr<ss::yamux::Stream> st) {
    try {
      std::array<std::uint8_t, 4> req{};
      co_await ss::read_exact(*st, req);
      ++associations;
      if (mode == Mode::Silent) {
        std::array<std::uint8_t, 1> b{};
        co_await st->read_some(b);
        co_return;
      }
      const Bytes answer = mode == Mode::Accept ? kOk : kUnsupported;
      co_await st->write_all(answer);
      for (;;) {
        std::array<std::uint8_t, 2> len{};
        co_await ss::read_exact(*st, len);
        Bytes d(std::size_t(len[0]) << 8 | len[1]);
        co_await ss::read_exact(*st, d);
        Bytes framed{len[0], len[1]};
        framed.insert(framed.end(), d.begin(), d.end());
        co_await st->write_all(framed);
      }
    } catch (const std::exception&) {
    }
  }
};

TEST_F(Socks5Test, UdpAssociationRelaysAndCachesRefusals) {
  UdpExit ux;
  auto opts = relay_to(echo.port());
  opts.handler = ux.handler();
  sarn::exitsim::ExitSim sim(opts);
  socks5::FrontOptions fo;
  fo.udp_associate_limit = 300ms;
  auto up = std::make_shared<socks5::Upstream>(std::vector{sim.endpoint()}, sim.public_key(), 0, true, fo);
  Front front(rt, up);

  Client cl(front.port());
  cl.send(cat({kNoAuth, Bytes{5, 3, 0, 1, 9, 9, 9, 9, 0, 1}}));  // DST makes no difference
  EXPECT_EQ(cl.read(2), (Bytes{5, 0}));
  Bytes rep = cl.read(10);
  ASSERT_EQ(Bytes(rep.begin(), rep.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  const std::uint16_t relay_port = static_cast<std::uint16_t>(rep[8] << 8 | rep[9]);

  asio::io_context io;
  asio::ip::udp::socket u(io, {kLoopback, 0});
  set_timeouts(u.native_handle());
  const asio::ip::udp::endpoint relay{kLoopback, relay_port};
  const Bytes dgram = {0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'q', 'u', 'e', 'r', 'y'};
  u.send_to(asio::buffer(dgram), relay);
  u.send_to(asio::buffer(Bytes{}), relay);  // zero length: not sent on (the echo would come back first)
  Bytes back(100);
  back.resize(u.receive(asio::buffer(back)));
  EXPECT_EQ(back, dgram);
  // A second datagram to another destination counts into the first one's record.
  const Bytes other = {0, 0, 0, 1, 198, 51, 100, 7, 0, 53, 'x'};
  u.send_to(asio::buffer(other), relay);
  back.resize(100);
  back.resize(u.receive(asio::buffer(back)));
  EXPECT_EQ(back, other);
  auto f = flow_of("192.0.2.1");
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(f["udp_connections"], 1);
  EXPECT_TRUE(flow_of("198.51.100.7").is_null()) << ss::flows::to_json();

  // A datagram from another local address is not relayed.
  asio::ip::udp::socket stranger(io, {asio::ip::make_address("127.0.0.2"), 0});
  stranger.send_to(asio::buffer(dgram), relay);
  EXPECT_FALSE(readable_within(stranger.native_handle(), 300ms));

  // Closing the control connection ends the association: its relay port is let go.
  cl.socket().close();
  ASSERT_TRUE(sarn::testing::eventually([&] {
    std::error_code bind_ec;
    asio::ip::udp::socket probe(io);
    probe.open(asio::ip::udp::v4(), bind_ec);
    probe.bind(relay, bind_ec);
    return !bind_ec;
  })) << "the association kept its relay port";
  std::error_code ec;
  u.send_to(asio::buffer(dgram), relay, 0, ec);
  EXPECT_FALSE(readable_within(u.native_handle(), 300ms));

  // The exit refuses: 07, and the next association on that carrier fails without a stream.
  ux.mode = UdpExit::Mode::Refuse;
  {
    Client c2(front.port());
    c2.send(cat({kNoAuth, Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}));
    c2.read(2);
    EXPECT_EQ(c2.read(10), kUnsupported);
  }
  const int seen = ux.associations.load();
  {
    Client c3(front.port());
    c3.send(cat({kNoAuth, Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}));
    c3.read(2);
    EXPECT_EQ(c3.read(10), kUnsupported);
  }
  EXPECT_EQ(ux.associations.load(), seen);
}

TEST_F(Socks5Test, UdpAssociationTimeOutDoesNotMarkTheCarrier) {
  UdpExit ux;
  ux.mode = UdpExit::Mode::Silent;
  auto opts = relay_to(echo.port());
  opts.handler = ux.handler();
  sarn::exitsim::ExitSim sim(opts);
  socks5::FrontOptions fo;
  fo.udp_associate_limit = 200ms;
  auto up = std::make_shared<socks5::Upstream>(std::vector{sim.endpoint()}, sim.public_key(), 0, true, fo);
  Front front(rt, up);
  for (int i = 0; i < 2; ++i) {
    Client c(front.port());
    c.send(cat({kNoAuth, Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}));
    c.read(2);
    EXPECT_EQ(c.read(10), kUnsupported);
  }
  EXPECT_EQ(ux.associations.load(), 2);  // the second one was tried again
}

// Many sessions at once on one carrier, each with a megabyte both ways, all arrive intact: the first
// relays on the carrier's thread, the others on the other workers (those accepted on the carrier's
// thread leave it), and the exit relays them on several threads of its own.
TEST_F(Socks5Test, SessionsOnEveryWorkerShareOneCarrierIntact) {
  sarn::rt::Runtime spread(3, 1, "spread", sarn::rt::Layout::PerThread);
  EchoServer far_echo{spread};
  sarn::exitsim::MuxExitOptions mo;
  mo.relay_allow = {{"127.0.0.1", far_echo.port()}};
  sarn::exitsim::MuxExit mx(mo);
  auto opts = relay_to(far_echo.port());
  opts.handler = mx.handler();
  opts.workers = 3;
  sarn::exitsim::ExitSim sim(opts);
  socks5::FrontOptions fo;
  fo.spread = [&spread] { return spread.next_executor(); };
  auto up = std::make_shared<socks5::Upstream>(std::vector{sim.endpoint()}, sim.public_key(), 0, true, std::move(fo));
  Front front(spread, up, [&spread] { return spread.next_executor(); });

  {
    // The first session dials the carrier; the others find it in the pool.
    Client cl(front.port());
    cl.send(cat({kNoAuth, connect_request("127.0.0.1", far_echo.port()), {'x'}}));
    EXPECT_EQ(cl.read(12), cat({{5, 0}, kOk}));
    EXPECT_EQ(cl.read(1), Bytes{'x'});
  }
  constexpr int kSessions = 6;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kSessions; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      Client cl(front.port());
      cl.send(cat({kNoAuth, connect_request("127.0.0.1", far_echo.port())}));
      if (cl.read(2) != Bytes{5, 0} || cl.read(10) != kOk) return false;
      Bytes data(1 << 20);
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
      std::thread writer([&] { cl.send(data); });
      const Bytes back = cl.read(data.size());
      writer.join();
      return back == data;
    }));
  }
  for (auto& d : done) EXPECT_TRUE(d.get());
  EXPECT_EQ(mx.carriers(), 1u);
  EXPECT_EQ(mx.requests().size(), static_cast<std::size_t>(kSessions + 1));
}

// A request-answer protocol whose both ends write in two small pieces and turn Nagle's rule off, as
// interactive programs do: neither piece may wait for the other side's delayed acknowledgement of
// the one before it (about 40 ms). The fastest of several rounds is compared, so a slow scheduler
// alone cannot fail it.
TEST_F(Socks5Test, SmallPiecesCrossTheRelayWithoutWaitingForAcknowledgements) {
  ss::testing::LoopbackServer dest(rt, [](tcp::socket s) -> asio::awaitable<void> {
    const auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    asio::steady_timer pause(s.get_executor());
    for (;;) {
      std::array<std::uint8_t, 2> ask{};
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(ask), tuple);
      if (ec) co_return;
      const std::uint8_t a = 'a', b = 'b';
      co_await asio::async_write(s, asio::buffer(&a, 1), tuple);
      pause.expires_after(2ms);
      co_await pause.async_wait(tuple);
      co_await asio::async_write(s, asio::buffer(&b, 1), tuple);
    }
  });
  sarn::exitsim::MuxExitOptions mo;
  mo.relay_allow = {{"127.0.0.1", dest.port()}};
  sarn::exitsim::MuxExit mx(mo);
  for (const bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "multiplexed exit" : "legacy exit");
    auto opts = relay_to(dest.port());
    if (mux) opts.handler = mx.handler();
    sarn::exitsim::ExitSim sim(opts);
    auto up = std::make_shared<socks5::Upstream>(std::vector{sim.endpoint()}, sim.public_key(), 0, mux);
    Front front(rt, up);
    Client cl(front.port());
    cl.socket().set_option(tcp::no_delay(true));
    cl.send(cat({kNoAuth, connect_request("127.0.0.1", dest.port())}));
    ASSERT_EQ(cl.read(12), cat({{5, 0}, kOk}));
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 12; ++round) {
      const auto start = std::chrono::steady_clock::now();
      cl.send({'q'});
      std::this_thread::sleep_for(2ms);
      cl.send({'q'});
      ASSERT_EQ(cl.read(1), Bytes{'a'});
      ASSERT_EQ(cl.read(1), Bytes{'b'});
      if (round >= 4) fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(fastest, 30ms);
  }
}

TEST(Socks5MuxFailure, Decisions) {
  using socks5::MuxFailure;
  struct Case {
    std::exception_ptr error;
    bool is_protected;
    MuxFailure want;
  } cases[] = {
      {std::make_exception_ptr(ss::IoError(ss::ErrorKind::PermissionDenied, "refused by exit")), true, MuxFailure::Refuse},
      {std::make_exception_ptr(ss::IoError(ss::ErrorKind::PermissionDenied, "x")), false, MuxFailure::Refuse},
      {std::make_exception_ptr(ss::ctl::DialFailed()), false, MuxFailure::Fail},
      {std::make_exception_ptr(ss::IoError(ss::ErrorKind::Other, "exit could not reach the destination")), false,
       MuxFailure::FallBack},  // the type decides, not the text
      {std::make_exception_ptr(ss::IoError(ss::ErrorKind::TimedOut, "mux CONNECT timed out")), true, MuxFailure::Fail},
      {std::make_exception_ptr(ss::IoError(ss::ErrorKind::ConnectionRefused, "x")), false, MuxFailure::FallBack},
  };
  for (const auto& c : cases) EXPECT_EQ(socks5::mux_failure(c.error, c.is_protected), c.want);
}

}  // namespace
