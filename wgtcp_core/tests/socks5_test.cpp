// The service's SOCKS5 front against real loopback clients, with the test playing the carrier loop:
// it takes each OpenRequest and answers, drops or ignores it.
#include "wgtcp/socks5.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace wgtcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The left operand is taken by value, so the append changes a copy and shared pieces such as
// kChoice stay intact.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Used on both sides of comparisons so that a mismatch prints as readable bytes. The buffer holds
// two digits, a space and the terminating zero.
std::string hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// The front's answer to the greeting: version 5, method 0 (no authentication).
const Bytes kChoice{0x05, 0x00};
// A ten-byte SOCKS5 reply with an IPv4 address and port of zero. The codes used here are 0 for
// success, 1 general failure, 4 host unreachable, 7 command not supported and 8 address type not
// supported.
Bytes reply(std::uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }
// The port goes out high byte first: 443 becomes 01 BB. The command defaults to 1, CONNECT; the
// table passes 2 for BIND and 3 for UDP ASSOCIATE.
Bytes connect_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port, std::uint8_t cmd = 1) {
  return {0x05, cmd, 0x00, 0x01, a, b, c, d, std::uint8_t(port >> 8), std::uint8_t(port)};
}
// Address type 3 puts a single length byte before the name, so a name may have at most 255 bytes.
Bytes connect_name(const Bytes& name, std::uint16_t port) {
  Bytes r{0x05, 0x01, 0x00, 0x03, std::uint8_t(name.size())};
  r = r + name;
  r.push_back(std::uint8_t(port >> 8));
  r.push_back(std::uint8_t(port));
  return r;
}

// A blocking loopback client with a receive limit so a broken front fails the test, not hangs it.
struct Client {
  int fd = -1;
  explicit Client(std::uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The kernel completes the connect from the listen backlog, so a client can be constructed
    // before the front's accept has run.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  // Returns void because ASSERT_EQ needs that; a failed send leaves this function but not the
  // calling test.
  void send_all(const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Everything until end of stream (or the receive limit).
  Bytes read_to_end() {
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Zero is the end of the stream and a negative value an error or the 5 s limit. Both end the
      // read, so the caller judges by the bytes alone.
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Loops because one recv may deliver fewer bytes than asked for. If the stream ends early the
  // result is cut to what came, so a comparison with the full text fails.
  Bytes read_n(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }
};

// Stands in for name lookup: returns a prepared answer and counts the calls. The function from
// fn() keeps a pointer to this object, so the object must outlive every connection that uses it.
struct Resolver {
  std::vector<asio::ip::address> answer;
  // Atomic because the lookup runs in the front's code while the test thread reads the count.
  std::atomic<int> calls{0};
  socks5::Resolve fn() {
    return [this](const std::string&, std::uint16_t) {
      ++calls;
      return answer;
    };
  }
};

// The carrier loop's side of one stream.
struct TunnelSide {
  // Yields what the client sent and then an empty optional once the client has ended its
  // direction.
  sarn::rt::StreamReceiver<Chunk> from_client;
  // Destroying this sender is how a test ends the stream towards the client.
  sarn::rt::StreamSender<Chunk> to_client;
};

// Owns the runtime, a loopback acceptor and the channel on which the front passes its
// OpenRequests. A test usually calls serve_one, connects a Client, takes the request with
// next_request and answers it with answer_ok, then moves data through the returned TunnelSide.
class Front : public ::testing::Test {
 protected:
  sarn::rt::Runtime rt{2, 1, "socks5-test"};
  // Released before the run time shuts down: its context goes with the shutdown.
  std::optional<asio::ip::tcp::acceptor> acceptor_slot{std::in_place, rt.context(),
                                                       asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
  // Refers to the object inside acceptor_slot, so it must not be used after TearDown has reset the
  // slot.
  asio::ip::tcp::acceptor& acceptor = *acceptor_slot;
  std::optional<sarn::rt::Sender<OpenRequest>> tx;
  // Optional so that a test can destroy the receiver and so act out the end of the carrier loop.
  std::optional<sarn::rt::Receiver<OpenRequest>> rx;
  Resolver resolver;

  // Also called by the table test for each case, so it has to work repeatedly: emplace replaces an
  // earlier channel end, and the address family goes back to IPv4.
  void SetUp() override {
    auto [s, r] = sarn::rt::channel<OpenRequest>(carrier::kOpenRequests);
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    set_tunnel_is_ipv6(false);
  }
  void TearDown() override {
    // The explicit close takes an error code so that a failure here does not throw out of
    // TearDown.
    std::error_code ignored;
    acceptor.close(ignored);
    acceptor_slot.reset();
    rt.shutdown(2000ms);
  }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Accepts the next client and serves it; the future holds handle_connection's result text.
  std::future<std::string> serve_one() {
    socks5::FrontOptions opts;
    opts.executor = rt.executor();
    opts.resolve = resolver.fn();
    // A copy for the coroutine, so it does not depend on the tx member, which SetUp may replace.
    auto sender = *tx;
    return asio::co_spawn(
        asio::make_strand(rt.executor()),
        [this, sender, opts]() -> asio::awaitable<std::string> {
          auto sock = co_await acceptor.async_accept(asio::use_awaitable);
          auto client = std::make_shared<socks5::Socket>(std::move(sock));
          auto op = socks5::handle_connection(client, sender, opts);
          auto r = co_await std::move(op);
          // On failure the whole error chain becomes the result text, which the table then
          // compares by its beginning.
          co_return r.ok() ? std::string("ok") : r.error().full();
        },
        asio::use_future);
  }

  // Takes the next request from the channel on the runtime and waits for it on the test thread. An
  // empty result means either that the limit passed or that the channel has ended.
  std::optional<OpenRequest> next_request(std::chrono::milliseconds limit = 5000ms) {
    auto f = asio::co_spawn(
        rt.executor(), [this]() -> asio::awaitable<std::optional<OpenRequest>> { co_return co_await rx->recv(); },
        asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // Plays a successful open by building one channel per direction and crossing the ends: the front
  // gets the sender towards the tunnel and the receiver from it, while the test keeps the opposite
  // two.
  static TunnelSide answer_ok(OpenRequest& req) {
    auto [to_tunnel, from_client] = sarn::rt::stream_channel<Chunk>(carrier::kStreamChannel);
    auto [to_client, from_tunnel] = sarn::rt::stream_channel<Chunk>(carrier::kStreamChannel);
    req.reply.send(StreamEnds{std::move(to_tunnel), std::move(from_tunnel), StreamWaker{}});
    return TunnelSide{std::move(from_client), std::move(to_client)};
  }

  std::optional<Chunk> recv_chunk(sarn::rt::StreamReceiver<Chunk>& r) {
    auto f = asio::co_spawn(
        rt.executor(), [&r]() -> asio::awaitable<std::optional<Chunk>> { co_return co_await r.recv(); },
        asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) {
      // An end of stream also gives an empty optional, so the timeout is reported as a failure of
      // its own. Otherwise a check that expects the end would pass on a front that merely stalls.
      ADD_FAILURE() << "no chunk within 5 s";
      return std::nullopt;
    }
    return f.get();
  }
  void send_chunk(sarn::rt::StreamSender<Chunk>& s, Chunk c) {
    auto f = asio::co_spawn(
        rt.executor(), [&s, c = std::move(c)]() mutable -> asio::awaitable<bool> { co_return co_await s.send(std::move(c)); },
        asio::use_future);
    // Waits until the channel has taken the chunk. This keeps consecutive sends in order and keeps
    // the referenced sender alive while the coroutine uses it.
    ASSERT_TRUE(f.get());
  }
};

// What the test does with the request: None expects none, Answer opens the stream, Error replies
// with an error, Drop destroys the request unanswered, and Gone destroys the receiver before the
// client connects.
enum class Carrier { None, Answer, Error, Drop, Gone };

// One exchange: the bytes the client sends, how the carrier side behaves, and what must come back
// to the client and out of handle_connection.
struct Case {
  const char* name;
  Bytes sent;
  Carrier carrier;
  Bytes expected;         // everything the client receives until end of stream
  std::string result;     // handle_connection's outcome ("ok" or the error chain's beginning)
  std::string dest = {};  // destination of the OpenRequest, when one is expected
  bool tunnel_v6 = false;
  std::vector<asio::ip::address> lookup = {};
  // Expected number of resolver calls. Zero in the cases with literal addresses shows that these
  // never go through a lookup.
  int lookups = 0;
};

TEST_F(Front, ByteExactTable) {
  const auto v4 = asio::ip::make_address("192.0.2.7");
  const auto v6 = asio::ip::make_address("2001:db8::7");
  const auto v6b = asio::ip::make_address("2001:db8::8");
  const Bytes greet{0x05, 0x01, 0x00};
  const Bytes data = text("from tunnel");
  // Address type 4, the sixteen bytes of 2001:db8::7, then port 01 BB, which is 443.
  Bytes v6req{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x01, 0xbb};

  // The lookup cases fix the choice of address. With {v4, v6} an IPv6 tunnel takes the second and
  // with {v6, v4} an IPv4 tunnel does too, so the family counts before the order. With no address
  // of the tunnel's family, {v6b, v6} gives the first. The malformed cases also fix where the
  // front falls silent: a bad greeting gets no bytes, and a bad request version gets nothing after
  // the method choice.
  const std::vector<Case> cases = {
      {"only username/password offered", Bytes{0x05, 0x01, 0x02} + connect_v4(10, 0, 0, 1, 80), Carrier::Answer,
       kChoice + reply(0) + data, "ok", "10.0.0.1:80"},
      {"no methods offered", Bytes{0x05, 0x00} + connect_v4(10, 0, 0, 1, 80), Carrier::Answer,
       kChoice + reply(0) + data, "ok", "10.0.0.1:80"},
      {"greeting version 4", Bytes{0x04, 0x01, 0x00}, Carrier::None, {}, "not SOCKS5 (version 4)"},
      {"greeting cut short", Bytes{0x05}, Carrier::None, {}, "read greeting"},
      {"request version 4", greet + Bytes{0x04, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0, 80}, Carrier::None, kChoice,
       "bad request version"},
      {"UDP ASSOCIATE", greet + connect_v4(10, 0, 0, 1, 80, 3), Carrier::None, kChoice + reply(7),
       "only CONNECT is supported"},
      {"BIND", greet + connect_v4(10, 0, 0, 1, 80, 2), Carrier::None, kChoice + reply(7), "only CONNECT is supported"},
      {"address type 5", greet + Bytes{0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80}, Carrier::None, kChoice + reply(8),
       "unknown address type 5"},
      {"IPv4 literal as a name: no lookup", greet + connect_name(text("10.0.0.1"), 443), Carrier::Answer,
       kChoice + reply(0) + data, "ok", "10.0.0.1:443"},
      {"::1 on an IPv4 tunnel", greet + connect_name(text("::1"), 22), Carrier::Answer, kChoice + reply(0) + data, "ok",
       "[::1]:22"},
      {"v4 and v6 on an IPv6 tunnel", greet + connect_name(text("both.test"), 80), Carrier::Answer,
       kChoice + reply(0) + data, "ok", "[2001:db8::7]:80", true, {v4, v6}, 1},
      {"v4 and v6 on an IPv4 tunnel", greet + connect_name(text("both.test"), 80), Carrier::Answer,
       kChoice + reply(0) + data, "ok", "192.0.2.7:80", false, {v6, v4}, 1},
      {"only v6 on an IPv4 tunnel", greet + connect_name(text("six.test"), 80), Carrier::Answer,
       kChoice + reply(0) + data, "ok", "[2001:db8::8]:80", false, {v6b, v6}, 1},
      {"name with byte 0xFF", greet + connect_name(Bytes{'a', 0xFF, 'b'}, 80), Carrier::None, kChoice,
       "domain is not UTF-8"},
      {"lookup finds nothing", greet + connect_name(text("nowhere.test"), 80), Carrier::None, kChoice + reply(4),
       "cannot resolve nowhere.test", "", false, {}, 1},
      {"IPv6 destination: reply still IPv4-shaped", greet + v6req, Carrier::Answer, kChoice + reply(0) + data, "ok",
       "[2001:db8::7]:443"},
      {"carrier answers an error", greet + connect_v4(10, 0, 0, 1, 80), Carrier::Error, kChoice + reply(4),
       "connect refused by stack", "10.0.0.1:80"},
      {"carrier drops the request", greet + connect_v4(10, 0, 0, 1, 80), Carrier::Drop, kChoice + reply(1),
       "carrier dropped the request", "10.0.0.1:80"},
      {"carrier loop gone", greet + connect_v4(10, 0, 0, 1, 80), Carrier::Gone, kChoice, "carrier event loop is gone"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh open-request channel per case
    // Must follow SetUp, which sets the flag to false.
    set_tunnel_is_ipv6(c.tunnel_v6);
    resolver.answer = c.lookup;
    resolver.calls = 0;
    // Done before the front is served, so its attempt to hand over the request finds no receiver.
    if (c.carrier == Carrier::Gone) rx.reset();
    auto result = serve_one();
    Client client(port());
    client.send_all(c.sent);
    if (c.carrier == Carrier::None || c.carrier == Carrier::Gone) {
      ::shutdown(client.fd, SHUT_WR);  // all sent: a front that waits for more sees end of stream
      EXPECT_EQ(hex(client.read_to_end()), hex(c.expected));
    } else {
      auto req = next_request();
      ASSERT_TRUE(req.has_value());
      asio::ip::tcp::endpoint ep(req->dest.address, req->dest.port);
      EXPECT_EQ(socks5::endpoint_text(ep), c.dest);
      if (c.carrier == Carrier::Answer) {
        auto side = answer_ok(*req);
        // Reads the 2 bytes of the method choice and the 10 of the reply before any tunnel data is
        // sent, so exactly the data is left for the final read.
        EXPECT_EQ(hex(client.read_n(10 + 2)), hex(Bytes(c.expected.begin(), c.expected.begin() + 12)));
        send_chunk(side.to_client, data);
        { auto drop = std::move(side.to_client); }
        ::shutdown(client.fd, SHUT_WR);
        EXPECT_FALSE(recv_chunk(side.from_client).has_value()) << "client end of stream reaches the tunnel";
        EXPECT_EQ(hex(client.read_to_end()), hex(data));
      } else if (c.carrier == Carrier::Error) {
        req->reply.send(Error("connect refused by stack"));
        EXPECT_EQ(hex(client.read_to_end()), hex(c.expected));
      } else {
        { auto drop = std::move(*req); }
        EXPECT_EQ(hex(client.read_to_end()), hex(c.expected));
      }
    }
    // The outcome comes first: once the connection has finished, the lookup count below can no
    // longer change.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get().rfind(c.result, 0), 0u);
    EXPECT_EQ(resolver.calls.load(), c.lookups);
  }
}

TEST_F(Front, BytesSentBeforeTheReplyAreTheFirstChunks) {
  auto result = serve_one();
  Client client(port());
  // Greeting, request and payload go out in one write, so the payload can reach the front before
  // the stream to the tunnel exists. None of it may be lost.
  client.send_all(Bytes{0x05, 0x01, 0x00} + connect_v4(10, 0, 0, 1, 80) + text("EARLY BYTES"));
  auto req = next_request();
  ASSERT_TRUE(req);
  auto side = answer_ok(*req);
  Bytes got;
  // TCP may split the 11 bytes of payload in any way, so chunks are gathered until all have come.
  while (got.size() < 11) {
    auto chunk = recv_chunk(side.from_client);
    ASSERT_TRUE(chunk);
    got = got + *chunk;
  }
  EXPECT_EQ(got, text("EARLY BYTES"));
  EXPECT_EQ(client.read_n(12), kChoice + reply(0));
}

TEST_F(Front, LargeWriteArrivesInOrderInChunksOfAtMost16384) {
  auto result = serve_one();
  Client client(port());
  client.send_all(Bytes{0x05, 0x01, 0x00} + connect_v4(10, 0, 0, 1, 80));
  auto req = next_request();
  ASSERT_TRUE(req);
  auto side = answer_ok(*req);
  EXPECT_EQ(client.read_n(12), kChoice + reply(0));
  Bytes big(40000);
  // The factor 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so
  // position 0 holds 0 and position 256 holds 1. Swapped or repeated blocks therefore show up in
  // the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + i / 251);
  client.send_all(big);
  ::shutdown(client.fd, SHUT_WR);
  Bytes got;
  std::size_t chunks = 0;
  // The loop ends at the end of stream that the client's shutdown causes; a stall ends it too, but
  // recv_chunk then records a failure.
  while (auto chunk = recv_chunk(side.from_client)) {
    EXPECT_LE(chunk->size(), socks5::kReadBuffer);
    EXPECT_FALSE(chunk->empty());
    got = got + *chunk;
    ++chunks;
  }
  // 40000 bytes in pieces of at most 16384 need at least three: two full ones carry only 32768.
  EXPECT_GE(chunks, 3u);
  EXPECT_EQ(got, big);
}

TEST_F(Front, AfterClientHalfCloseTunnelDataStillArrivesThenEndOfStream) {
  auto result = serve_one();
  Client client(port());
  client.send_all(Bytes{0x05, 0x01, 0x00} + connect_v4(10, 0, 0, 1, 80));
  auto req = next_request();
  ASSERT_TRUE(req);
  auto side = answer_ok(*req);
  EXPECT_EQ(client.read_n(12), kChoice + reply(0));
  ::shutdown(client.fd, SHUT_WR);
  // The client's half-close must reach the tunnel as an end of stream before the other direction
  // is tried.
  EXPECT_FALSE(recv_chunk(side.from_client).has_value());
  std::this_thread::sleep_for(20ms);  // the client direction has ended; the other stays open
  send_chunk(side.to_client, text("late one"));
  send_chunk(side.to_client, text(" and two"));
  // Two sends of eight bytes each, read back as one run of 16 because TCP keeps no chunk borders.
  EXPECT_EQ(client.read_n(16), text("late one and two"));
  { auto drop = std::move(side.to_client); }
  EXPECT_EQ(client.read_to_end(), Bytes{});
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "ok");
}

TEST_F(Front, RequestQueuedWhenTheCarrierLoopEndsGetsGeneralFailure) {
  auto result = serve_one();
  Client client(port());
  client.send_all(Bytes{0x05, 0x01, 0x00} + connect_v4(10, 0, 0, 1, 80));
  // Reading the method choice first leaves only the reply for the final read.
  EXPECT_EQ(client.read_n(2), kChoice);
  ASSERT_TRUE(sarn::testing::eventually([&] { return rx->queued() == 1; }));  // in the channel, untaken
  // Destroys the channel with the request still inside, so its reply end goes with it. The client
  // then gets reply code 1, whereas in the "carrier loop gone" case the receiver has vanished
  // before the request is sent and no reply follows.
  rx.reset();
  EXPECT_EQ(client.read_to_end(), reply(1));
  EXPECT_EQ(result.get(), "carrier dropped the request");
}

TEST_F(Front, LookupRunsOnTheBlockingPool) {
  socks5::FrontOptions opts;
  opts.executor = rt.executor();
  // The setting that serve_one leaves out; this is why the test builds its own options and
  // coroutine.
  opts.runtime = &rt;
  std::atomic<bool> on_worker{true};
  const auto caller = std::this_thread::get_id();
  // Captures on_worker and caller by reference, so both must stay alive until the lookup has run;
  // the wait for the request below ensures that.
  opts.resolve = [&](const std::string& name, std::uint16_t) {
    on_worker = std::this_thread::get_id() != caller;
    // Only the exact name yields an address, so the destination checked below also shows that the
    // name reached the resolver unchanged.
    return name == "pool.test" ? std::vector{asio::ip::make_address("10.1.2.3")} : std::vector<asio::ip::address>{};
  };
  auto sender = *tx;
  auto f = asio::co_spawn(
      asio::make_strand(rt.executor()),
      [this, sender, opts]() -> asio::awaitable<std::string> {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        auto op = socks5::handle_connection(std::make_shared<socks5::Socket>(std::move(sock)), sender, opts);
        auto r = co_await std::move(op);
        co_return r.ok() ? std::string("ok") : r.error().full();
      },
      asio::use_future);
  Client client(port());
  client.send_all(Bytes{0x05, 0x01, 0x00} + connect_name(text("pool.test"), 8080));
  auto req = next_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->dest.address, asio::ip::make_address("10.1.2.3"));
  EXPECT_EQ(req->dest.port, 8080);
  EXPECT_TRUE(on_worker.load());
}

TEST_F(Front, ServeReportsABindFailureWithTheAddress) {
  // The fixture's acceptor is already listening on this endpoint, so a second bind to it must
  // fail.
  auto taken = acceptor.local_endpoint();
  auto sender = *tx;
  auto f = asio::co_spawn(rt.executor(), socks5::serve(taken, sender, socks5::FrontOptions{}), asio::use_future);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  // The outer message names the address and the system's reason sits in the cause, so the two are
  // checked separately.
  EXPECT_EQ(r.error().message(), "bind SOCKS5 listener on 127.0.0.1:" + std::to_string(taken.port()));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), std::error_code(EADDRINUSE, std::generic_category()).message());
}

TEST_F(Front, ServeAcceptsClientsAndHandsRequestsOn) {
  asio::ip::tcp::endpoint free_ep;
  {
    // The probe lives only in this block: its port is known afterwards, and its socket is closed
    // before serve binds the same endpoint.
    asio::ip::tcp::acceptor probe(rt.context(), {asio::ip::address_v4::loopback(), 0});
    free_ep = probe.local_endpoint();
  }
  auto sender = *tx;
  socks5::FrontOptions opts;
  opts.executor = rt.executor();
  auto f = asio::co_spawn(rt.executor(), socks5::serve(free_ep, sender, opts), asio::use_future);
  std::unique_ptr<Client> client;
  // serve binds inside its coroutine, so the listener may not be there yet. Up to 100 tries, 10 ms
  // apart, wait for it. The probe that succeeds closes without sending anything, and the front
  // must go on serving after such a client.
  for (int i = 0; i < 100; ++i) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(free_ep.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(probe);
    if (up) break;
    std::this_thread::sleep_for(10ms);
  }
  // Two clients in turn, each with its own destination, show that the accept loop continues after
  // the first and that each request carries its own address.
  for (int i = 0; i < 2; ++i) {
    Client c(free_ep.port());
    c.send_all(Bytes{0x05, 0x01, 0x00} + connect_v4(10, 0, 0, std::uint8_t(i + 1), 80));
    auto req = next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->dest.address, asio::ip::make_address("10.0.0." + std::to_string(i + 1)));
  }
  // A zero wait only asks whether the future is ready; timeout means that serve is still running
  // after its clients have left.
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
}

}  // namespace
