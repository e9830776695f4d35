#include "sarnsocket/yamux.hpp"

#include "sarnsocket/error.hpp"
#include "sarnsocket/page_buffer.hpp"
#include "sarnsocket/pipe.hpp"
#include "support/lending_stream.hpp"

#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace ss;
using namespace ss::yamux;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(Type t, std::uint16_t flags, std::uint32_t id, std::uint32_t len, Bytes payload = {}) {
  Bytes out(HEADER_SIZE);
  encode_header(Header{VERSION, t, flags, id, len}, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

asio::awaitable<Bytes> read_all(ByteStream& s) {
  Bytes out;
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    const auto n = co_await s.read_some(buf);
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  co_return out;
}

// Reads frames from a raw peer end until one of `type` arrives (or the stream ends).
asio::awaitable<std::optional<Header>> read_until(ByteStream& raw, Type type) {
  for (;;) {
    std::array<std::uint8_t, HEADER_SIZE> hb;
    try {
      co_await read_exact(raw, hb);
    } catch (const IoError&) {
      co_return std::nullopt;
    }
    auto h = decode_header(hb);
    if (!h) co_return std::nullopt;
    if (h->type == Type::Data && h->length > 0) {
      Bytes skip(h->length);
      co_await read_exact(raw, skip);
    }
    if (h->type == type) co_return h;
  }
}

class YamuxTest : public ::testing::Test {
 protected:
  sarn::rt::Runtime rt{3, 1};
  template <typename T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
};

TEST(YamuxHeader, EncodeDecodeAndRejects) {
  std::array<std::uint8_t, HEADER_SIZE> b;
  encode_header(Header{0, Type::WindowUpdate, SYN | ACK, 0x01020304, 0xA0B0C0D0}, b.data());
  EXPECT_EQ(b, (std::array<std::uint8_t, HEADER_SIZE>{0, 1, 0, 3, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  auto h = decode_header(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, Type::WindowUpdate);
  EXPECT_EQ(h->flags, SYN | ACK);
  EXPECT_EQ(h->stream_id, 0x01020304u);
  EXPECT_EQ(h->length, 0xA0B0C0D0u);

  std::string err;
  auto bad = b;
  bad[0] = 1;
  EXPECT_FALSE(decode_header(bad, &err));
  EXPECT_EQ(err, "invalid protocol version 1");
  bad = b;
  bad[1] = 4;
  EXPECT_FALSE(decode_header(bad, &err));
  EXPECT_EQ(err, "invalid frame type 4");
}

// Both roles over a pipe: many streams, each moving more than a window both ways, half-closes.
TEST_F(YamuxTest, ConcurrentStreamsBothWaysWithHalfClose) {
  auto [a, b] = make_pipe(64 * 1024);
  Session client(rt.executor(), std::move(a), Config{.client = true});
  auto server = std::make_shared<Session>(rt.executor(), std::move(b), Config{.client = false});
  constexpr int kStreams = 20;
  constexpr std::size_t kBytes = 700 * 1024;  // well over the 256 KiB window

  // Server: echo the reverse pattern back after reading everything.
  asio::co_spawn(
      rt.executor(),
      [](std::shared_ptr<Session> srv) -> asio::awaitable<void> {
        for (;;) {
          auto st = co_await srv->accept();
          if (!st) co_return;
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(
              ex,
              [](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
                auto got = co_await read_all(*s);
                std::reverse(got.begin(), got.end());
                co_await s->write_all(got);
                co_await s->shutdown_write();
              }(std::move(st)),
              asio::detached);
        }
      }(server),
      asio::detached);
  struct CloseAtEnd {
    std::shared_ptr<Session> s;
    ~CloseAtEnd() { s->close(); }
  } close_at_end{server};

  auto ok = run([](Session& cl) -> asio::awaitable<int> {
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(co_await cl.open());
    int good = 0;
    auto ex = co_await asio::this_coro::executor;
    // Write all, half-close, then read each back.
    for (int i = 0; i < kStreams; ++i) {
      auto data = pattern(kBytes, i);
      asio::co_spawn(
          ex,
          [](Stream* s, Bytes d) -> asio::awaitable<void> {
            co_await s->write_all(d);
            co_await s->shutdown_write();
          }(streams[i].get(), std::move(data)),
          asio::detached);
    }
    for (int i = 0; i < kStreams; ++i) {
      auto back = co_await read_all(*streams[i]);
      auto want = pattern(kBytes, i);
      std::reverse(want.begin(), want.end());
      if (back == want) ++good;
    }
    co_return good;
  }(client));
  EXPECT_EQ(ok, kStreams);
  EXPECT_EQ(client.num_streams(), 0u);  // FIN both ways forgets the streams
}

TEST_F(YamuxTest, ResetPingGoAwayAndStreamLimit) {
  auto [a, b] = make_pipe(64 * 1024);
  Session client(rt.executor(), std::move(a), Config{.client = true});
  Session server(rt.executor(), std::move(b), Config{.client = false});

  run([](Session& cl, Session& srv) -> asio::awaitable<void> {
    // Reset: the peer's read fails, its write fails.
    auto s = co_await cl.open();
    const Bytes abc{1, 2, 3};
    co_await s->write_all(abc);
    auto p = co_await srv.accept();
    Bytes buf(3);
    co_await read_exact(*p, buf);
    EXPECT_EQ(buf, (Bytes{1, 2, 3}));
    EXPECT_EQ(p->id(), 1u);
    s->reset();
    bool reset_seen = false;
    try {
      co_await p->read_some(buf);
    } catch (const IoError& e) {
      reset_seen = e.kind() == ErrorKind::ConnectionReset;
    }
    EXPECT_TRUE(reset_seen);

    co_await cl.ping();
    co_await srv.ping();

    // Stream limit: 256 open, the next open fails, closing one frees a slot.
    std::vector<std::unique_ptr<Stream>> many;
    for (int i = 0; i < 256; ++i) many.push_back(co_await cl.open());
    std::string text;
    try {
      co_await cl.open();
    } catch (const IoError& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "maximum number of streams reached");
    many.pop_back();
    auto again = co_await cl.open();
    EXPECT_TRUE(again);
    many.clear();
    again.reset();

    // Go-away: the peer refuses new streams, existing ones go on.
    auto keep = co_await cl.open();
    auto keep_srv = co_await srv.accept();
    while (keep_srv && keep_srv->id() != keep->id()) keep_srv = co_await srv.accept();
    srv.go_away();
    co_await srv.ping();  // the go-away arrived before the pong
    text.clear();
    try {
      co_await cl.open();
    } catch (const IoError& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "remote end is not accepting connections");
    const Bytes nine{9};
    co_await keep->write_all(nine);
    Bytes one(1);
    co_await read_exact(*keep_srv, one);
    EXPECT_EQ(one[0], 9);
  }(client, server));
}

TEST_F(YamuxTest, BufferedDataReadableAfterSessionEnds) {
  auto [a, b] = make_pipe(64 * 1024);
  Session client(rt.executor(), std::move(a), Config{.client = true});
  auto server = std::make_unique<Session>(rt.executor(), std::move(b), Config{.client = false});
  run([](Session& cl, std::unique_ptr<Session>& srv) -> asio::awaitable<void> {
    auto s = co_await cl.open();
    const Bytes seven{7};
    co_await s->write_all(seven);
    auto p = co_await srv->accept();
    const Bytes four{1, 2, 3, 4};
    co_await p->write_all(four);
    co_await cl.ping();  // the four bytes are in the client's buffer now
    srv.reset();         // the server goes away: the transport ends
    co_await cl.wait_closed();
    Bytes buf(4);
    co_await read_exact(*s, buf);
    EXPECT_EQ(buf, (Bytes{1, 2, 3, 4}));
    bool failed = false;
    try {
      co_await s->read_some(buf);
    } catch (const IoError& e) {
      failed = e.kind() == ErrorKind::ConnectionReset;
    }
    EXPECT_TRUE(failed);
    failed = false;
    try {
      co_await s->write_all(buf);
    } catch (const IoError& e) {
      failed = e.kind() == ErrorKind::BrokenPipe;
    }
    EXPECT_TRUE(failed);
  }(client, server));
}

// A raw peer that breaks the protocol is cut off with a go-away (protocol error); the other
// sessions of the process are not affected.
struct BadPeerCase {
  const char* name;
  bool client_role;  // the role of the session under test
  std::vector<Bytes> frames;
  const char* reason_part;
};

TEST_F(YamuxTest, MisbehavingPeerIsCutOff) {
  auto many_syn = [] {
    std::vector<Bytes> f;
    for (std::uint32_t i = 0; i < 257; ++i) f.push_back(frame(Type::WindowUpdate, SYN, 2 + 2 * i, 0));
    return f;
  }();
  const std::vector<BadPeerCase> cases = {
      {"bad version", true, {Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, "invalid protocol version"},
      {"bad type", true, {Bytes{0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, "invalid frame type"},
      {"wrong parity", true, {frame(Type::WindowUpdate, SYN, 3, 0)}, "wrong parity"},
      {"id already open", true, {frame(Type::WindowUpdate, SYN, 4, 0), frame(Type::WindowUpdate, SYN, 4, 0)}, "already open"},
      {"data on stream 0", false, {frame(Type::Data, 0, 0, 1, Bytes{1})}, "stream 0"},
      {"too many streams", true, many_syn, "more than 256 streams"},
      {"window overrun",
       false,
       {frame(Type::WindowUpdate, SYN, 1, 0), frame(Type::Data, 0, 1, 200000, Bytes(200000, 1)),
        frame(Type::Data, 0, 1, 70000, Bytes(70000, 2))},
       "receive window exceeded"},
      {"frame larger than a window", false, {frame(Type::Data, 0, 5, 300000)}, "exceeds the stream window"},
      {"data after FIN",
       false,
       {frame(Type::WindowUpdate, SYN | FIN, 1, 0), frame(Type::Data, 0, 1, 1, Bytes{1})},
       "data after FIN"},
  };
  // A healthy pair running beside the bad ones.
  auto [ga, gb] = make_pipe(64 * 1024);
  Session good_client(rt.executor(), std::move(ga), Config{.client = true});
  Session good_server(rt.executor(), std::move(gb), Config{.client = false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, raw] = make_pipe(1 << 20);
    Session s(rt.executor(), std::move(mine), Config{.client = c.client_role});
    auto code = run([](ByteStream& raw, const BadPeerCase& c) -> asio::awaitable<std::optional<Header>> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](ByteStream& r, std::vector<Bytes> frames) -> asio::awaitable<void> {
            try {
              for (auto& f : frames) co_await r.write_all(f);
            } catch (const IoError&) {
            }
          }(raw, c.frames),
          asio::detached);
      co_return co_await read_until(raw, Type::GoAway);
    }(*raw, c));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->length, GoAwayProtocolError);
    run(s.wait_closed());
    EXPECT_NE(s.close_reason().find(c.reason_part), std::string::npos) << s.close_reason();
  }
  run([](Session& cl) -> asio::awaitable<void> { co_await cl.ping(); }(good_client));
}

// A peer that floods pings and never reads the pongs is cut off once the replies pile up.
TEST_F(YamuxTest, PingFloodWithoutReadingIsCutOff) {
  auto [mine, raw] = make_pipe(16 * 1024);
  Config cfg{.client = true};
  cfg.write_queue_hard_limit = 64 * 1024;
  Session s(rt.executor(), std::move(mine), cfg);
  run([](ByteStream& raw, Session& s) -> asio::awaitable<void> {
    Bytes flood;
    for (std::uint32_t i = 0; i < 20000; ++i) {
      auto f = frame(Type::Ping, SYN, 0, i);
      flood.insert(flood.end(), f.begin(), f.end());
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ByteStream& raw, Bytes flood) -> asio::awaitable<void> {
          try {
            co_await raw.write_all(flood);
          } catch (const IoError&) {
          }
        }(raw, std::move(flood)),
        asio::detached);
    co_await s.wait_closed();
  }(*raw, s));
  EXPECT_NE(s.close_reason().find("does not read its replies"), std::string::npos) << s.close_reason();
  raw->close();
}

// Writing a stream the peer does not read stops at the window; reading resumes it.
TEST_F(YamuxTest, SenderStopsAtTheWindow) {
  auto [mine, raw] = make_pipe(1 << 20);
  Session s(rt.executor(), std::move(mine), Config{.client = true});
  run([](Session& s, ByteStream& raw) -> asio::awaitable<void> {
    auto st = co_await s.open();
    auto big = std::make_shared<Bytes>(300 * 1024, 0x5A);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](Stream* st, std::shared_ptr<Bytes> big, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
          co_await st->write_all(*big);
          *done = true;
        }(st.get(), big, done),
        asio::detached);
    // Count data bytes until 256 KiB: frames never exceed 16384 payload bytes.
    std::size_t got = 0;
    std::size_t max_payload = 0;
    while (got < DEFAULT_WINDOW) {
      std::array<std::uint8_t, HEADER_SIZE> hb;
      co_await read_exact(raw, hb);
      auto h = decode_header(hb);
      if (h->type != Type::Data) continue;
      Bytes p(h->length);
      co_await read_exact(raw, p);
      got += h->length;
      max_payload = std::max<std::size_t>(max_payload, h->length);
    }
    EXPECT_EQ(got, DEFAULT_WINDOW);
    EXPECT_EQ(max_payload, 16384u);
    // Nothing more is sent: a ping's answer arrives with no data frame before it.
    auto ping = frame(Type::Ping, SYN, 0, 77);
    co_await raw.write_all(ping);
    int data_frames = 0;
    for (;;) {
      std::array<std::uint8_t, HEADER_SIZE> hb;
      co_await read_exact(raw, hb);
      auto h = decode_header(hb);
      if (h->type == Type::Ping) {
        EXPECT_EQ(h->flags, ACK);
        EXPECT_EQ(h->length, 77u);
        break;
      }
      if (h->type == Type::Data) ++data_frames;
    }
    EXPECT_EQ(data_frames, 0);
    EXPECT_FALSE(*done);
    // Grant the rest.
    auto upd = frame(Type::WindowUpdate, 0, st->id(), 64 * 1024);
    co_await raw.write_all(upd);
    while (got < big->size()) {
      std::array<std::uint8_t, HEADER_SIZE> hb;
      co_await read_exact(raw, hb);
      auto h = decode_header(hb);
      if (h->type != Type::Data) continue;
      Bytes p(h->length);
      co_await read_exact(raw, p);
      got += h->length;
    }
    EXPECT_EQ(got, big->size());
  }(s, *raw));
}

// Yamux over real loopback TCP.
TEST_F(YamuxTest, OverTcp) {
  using asio::ip::tcp;
  tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  auto got = run([](tcp::acceptor& acc, std::uint16_t port) -> asio::awaitable<Bytes> {
    // A session's loops run one at a time, as on a carrier's strand; the run time has three threads.
    auto ex = asio::any_io_executor(asio::make_strand(co_await asio::this_coro::executor));
    tcp::socket c(ex);
    co_await c.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    auto s = co_await acc.async_accept(asio::use_awaitable);
    Session client(ex, make_tcp_stream(std::move(c)), Config{.client = true});
    Session server(ex, make_tcp_stream(std::move(s)), Config{.client = false});
    auto st = co_await client.open();
    auto data = pattern(2 << 20, 42);
    asio::co_spawn(
        ex,
        [](Stream* st, Bytes d) -> asio::awaitable<void> {
          co_await st->write_all(d);
          co_await st->shutdown_write();
        }(st.get(), data),
        asio::detached);
    auto ps = co_await server.accept();
    co_return co_await read_all(*ps);
  }(acc, port));
  const auto want = pattern(2 << 20, 42);
  ASSERT_EQ(got.size(), want.size());
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_TRUE(diff.first == got.end()) << "first difference at " << (diff.first - got.begin());
}

// close() from a thread outside the session's strand while its writer waits in a send to a peer
// that does not read: the transport closes under the strand (ThreadSanitizer sees any close that
// runs beside the writer), the peer reads what was sent and then the end, the stream's writer fails.
TEST_F(YamuxTest, CloseFromAnotherThreadWhileSending) {
  using asio::ip::tcp;
  tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Small buffers (the accepted socket takes the listener's): a few kilobytes fill them, and the
  // session's writer then waits in its send.
  acc.set_option(asio::socket_base::receive_buffer_size(4096));
  const auto strand = asio::any_io_executor(asio::make_strand(rt.executor()));
  tcp::socket c(strand);
  c.open(tcp::v4());
  c.set_option(asio::socket_base::send_buffer_size(4096));
  c.connect(acc.local_endpoint());
  tcp::socket peer = acc.accept();
  Session client(strand, make_tcp_stream(std::move(c)), Config{.client = true});
  auto stream = run(client.open());
  auto writer = asio::co_spawn(
      rt.executor(),
      [](Stream& st) -> asio::awaitable<std::string> {
        const auto data = pattern(2 * DEFAULT_WINDOW, 7);  // more than the peer's window
        try {
          co_await st.write_all(data);
        } catch (const IoError& e) {
          co_return e.what();
        }
        co_return "written";
      }(*stream),
      asio::use_future);
  // The whole window queued: the session's writer holds frames the buffers cannot take.
  for (int i = 0; i < 5000 && stream->send_window() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(stream->send_window(), 0u) << "the stream never queued its window";

  client.close();  // from the test's thread

  ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the writer never failed";
  EXPECT_EQ(writer.get(), "yamux session ended: closed");
  std::size_t received = 0;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    pollfd p{peer.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the peer never saw the end after " << received << " bytes";
    const auto n = ::recv(peer.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  EXPECT_GT(received, 0u);
  EXPECT_TRUE(client.is_closed());
}

// Over a lending transport, payload goes from the lent bytes straight into the streams: frames
// and headers cut at every place across the transport's reads arrive intact, windows and FIN as
// over any other transport.
TEST_F(YamuxTest, LentBytesCutAnywhereArriveIntact) {
  struct Case {
    std::size_t chunk;  // bytes per lent read
    std::size_t bytes;  // per stream
  };
  for (const auto c : {Case{1, 20000}, Case{5, 100000}, Case{12, 100000}, Case{13, 300000}, Case{16384 + 7, 600000},
                       Case{65536, 600000}}) {
    SCOPED_TRACE(c.chunk);
    auto [a, b] = make_pipe(64 * 1024);
    Session client(rt.executor(), std::make_unique<ss::testing::LendingStream>(std::move(a), c.chunk), Config{.client = true});
    Session server(rt.executor(), std::move(b), Config{.client = false});
    const auto good = run([](Session& cl, Session& srv, std::size_t bytes) -> asio::awaitable<int> {
      constexpr int kStreams = 3;
      std::vector<std::unique_ptr<Stream>> mine;
      const Bytes one{1};
      for (int i = 0; i < kStreams; ++i) {
        mine.push_back(co_await cl.open());
        co_await mine.back()->write_all(one);  // the SYN reaches the server
      }
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kStreams; ++i) {
        auto theirs = co_await srv.accept();
        const auto id = theirs->id();
        asio::co_spawn(
            ex,
            [](std::unique_ptr<Stream> s, Bytes d) -> asio::awaitable<void> {
              co_await s->write_all(d);
              co_await s->shutdown_write();
              co_await read_all(*s);
            }(std::move(theirs), pattern(bytes, id)),
            asio::detached);
      }
      int good = 0;
      for (auto& s : mine) {
        const auto got = co_await read_all(*s);
        if (got == pattern(bytes, s->id())) ++good;
        co_await s->shutdown_write();
      }
      co_await cl.ping();  // the server has every frame: closing it ends the client's reads only
      co_return good;
    }(client, server, c.bytes));
    EXPECT_EQ(good, 3);
    server.close();
    run(client.wait_closed());
    EXPECT_EQ(client.close_reason(), "connection closed by peer");
  }
}

// Sends `frames` from a raw peer, then a ping, and returns once its answer is back: by then the
// session has taken in every frame before it. Returns the window the session granted meanwhile.
asio::awaitable<std::uint64_t> send_and_sync(ByteStream& raw, std::vector<Bytes> frames) {
  for (const auto& f : frames) co_await raw.write_all(f);
  const auto ping = frame(Type::Ping, SYN, 0, 99);
  co_await raw.write_all(ping);
  std::uint64_t granted = 0;
  for (;;) {
    std::array<std::uint8_t, HEADER_SIZE> hb;
    co_await read_exact(raw, hb);
    const auto h = decode_header(hb);
    if (h->type == Type::Ping) co_return granted;
    if (h->type == Type::WindowUpdate) granted += h->length;
  }
}

Bytes joined(const std::array<std::span<const std::uint8_t>, 2>& spans) {
  Bytes out(spans[0].begin(), spans[0].end());
  out.insert(out.end(), spans[1].begin(), spans[1].end());
  return out;
}

// Peeked bytes count as read for the window at once (as copied-out bytes do), yet stay where they
// are until consume(), while the ring grows under them: first within the window, then past it
// with what the peer sends into the window they freed.
TEST_F(YamuxTest, PeekedBytesFreeTheWindowAndOutliveTheRingGrowing) {
  auto [mine, raw] = make_pipe(1 << 20);
  Session s(rt.executor(), std::move(mine), Config{.client = true});
  run([](Session& s, ByteStream& raw) -> asio::awaitable<void> {
    auto st = co_await s.open();
    const auto data = pattern(DEFAULT_WINDOW + 100000, 5);
    const auto frames = [&](std::size_t from, std::size_t to) {
      std::vector<Bytes> out;
      for (std::size_t at = from; at < to; at += 16384) {
        const std::size_t n = std::min<std::size_t>(16384, to - at);
        out.push_back(frame(Type::Data, at == 0 ? ACK : 0, st->id(), static_cast<std::uint32_t>(n),
                            Bytes(data.begin() + at, data.begin() + at + n)));
      }
      return out;
    };
    const auto slice = [&](std::size_t from, std::size_t to) { return Bytes(data.begin() + from, data.begin() + to); };
    co_await send_and_sync(raw, frames(0, 1000));
    const auto first = co_await st->peek(1 << 20);
    EXPECT_EQ(joined(first), slice(0, 1000));
    // The whole window: the 4 KiB ring is replaced several times while `first` is out.
    EXPECT_EQ(co_await send_and_sync(raw, frames(1000, DEFAULT_WINDOW)), 0u);
    EXPECT_EQ(joined(first), slice(0, 1000));
    st->consume(1000);
    // More than half the window peeked: the window reopens for it and for the 1000 read before.
    const auto big = co_await st->peek(200000);
    EXPECT_EQ(joined(big), slice(1000, 201000));
    EXPECT_EQ(co_await send_and_sync(raw, {}), 201000u);
    // The peer sends into that window: the ring grows past the window while `big` is out.
    auto rest = frames(DEFAULT_WINDOW, data.size());
    rest.push_back(frame(Type::WindowUpdate, FIN, st->id(), 0));
    co_await send_and_sync(raw, std::move(rest));
    EXPECT_EQ(joined(big), slice(1000, 201000));
    st->consume(200000);
    Bytes got = slice(0, 201000);
    for (std::size_t max = 1;; max = max * 3 + 1) {
      const auto spans = co_await st->peek(max);
      const std::size_t n = spans[0].size() + spans[1].size();
      if (n == 0) break;
      EXPECT_LE(n, max);
      const auto part = joined(spans);
      got.insert(got.end(), part.begin(), part.end());
      st->consume(n);
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }(s, *raw));
}

// A reset or the end of the session while bytes are peeked: they stay readable and consumable,
// what is left after them is read, then the stream fails.
TEST_F(YamuxTest, PeekedBytesSurviveResetAndSessionEnd) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "session end");
    auto [mine, raw] = make_pipe(1 << 20);
    Session s(rt.executor(), std::move(mine), Config{.client = true});
    run([](Session& s, std::unique_ptr<ByteStream>& raw, bool reset) -> asio::awaitable<void> {
      auto st = co_await s.open();
      const auto data = pattern(5000, 6);
      std::vector<Bytes> frames;
      frames.push_back(frame(Type::Data, ACK, st->id(), 5000, data));
      co_await send_and_sync(*raw, std::move(frames));
      const auto spans = co_await st->peek(3000);
      if (reset) {
        frames.clear();
        frames.push_back(frame(Type::WindowUpdate, RST, st->id(), 0));
        co_await send_and_sync(*raw, std::move(frames));
      } else {
        raw->close();
        co_await s.wait_closed();
      }
      EXPECT_EQ(joined(spans), Bytes(data.begin(), data.begin() + 3000));
      st->consume(3000);
      const auto rest = co_await st->peek(1 << 20);
      EXPECT_EQ(joined(rest), Bytes(data.begin() + 3000, data.end()));
      st->consume(2000);
      bool failed = false;
      try {
        co_await st->peek(1);
      } catch (const IoError& e) {
        failed = e.kind() == ErrorKind::ConnectionReset;
      }
      EXPECT_TRUE(failed);
    }(s, raw, reset));
  }
}

// Writers on several threads fill streams of one session at once over TCP. Their payload goes into
// the session's write queue outside its lock, so this checks that every byte of every stream still
// arrives, in order, with writes larger than the window and a write queue small enough that the
// writers keep waiting for the transport.
TEST_F(YamuxTest, WritersOnManyThreadsKeepEveryStreamIntact) {
  using asio::ip::tcp;
  struct Case {
    std::uint32_t max_frame;
    std::size_t queue_limit;
    std::size_t bytes;      // per stream
    std::size_t max_write;  // the largest single write
  };
  const Case cases[] = {
      {16384, Config{}.write_queue_limit, 3 << 20, 1 << 20},  // the defaults, writes of up to four windows
      {3000, 8 * 1024, 1 << 20, 300 * 1024},  // frames of odd size, a queue that is always full
  };
  constexpr int kWriters = 6;
  sarn::rt::Runtime writers(kWriters, 1, "writers", sarn::rt::Layout::PerThread);

  // Reads a stream to its end, half-closes it, and says what is wrong with what arrived.
  auto check = [](std::unique_ptr<Stream> st, std::size_t bytes) -> asio::awaitable<std::string> {
    auto got = co_await read_all(*st);
    co_await st->shutdown_write();
    if (got.size() != bytes + 1) co_return "stream " + std::to_string(st->id()) + ": " + std::to_string(got.size()) + " bytes";
    const auto want = pattern(bytes, 100 + got[0]);
    const auto diff = std::mismatch(want.begin(), want.end(), got.begin() + 1);
    if (diff.first != want.end())
      co_return "writer " + std::to_string(got[0]) + ": first difference at " + std::to_string(diff.first - want.begin());
    co_return "";
  };
  auto write = [](Session& cl, std::uint8_t who, Case k) -> asio::awaitable<std::string> {
    auto st = co_await cl.open();
    const auto data = pattern(k.bytes, 100 + who);
    co_await st->write_all(std::span(&who, 1));
    std::mt19937 rng(who);
    for (std::size_t off = 0; off < data.size();) {
      const std::size_t n = std::min<std::size_t>(data.size() - off, 1 + rng() % k.max_write);
      co_await st->write_all(std::span(data).subspan(off, n));
      off += n;
    }
    co_await st->shutdown_write();
    auto rest = co_await read_all(*st);  // the peer's FIN once it has checked everything
    co_return rest.empty() ? "" : "unexpected bytes back";
  };

  for (const auto& k : cases) {
    SCOPED_TRACE("max_frame " + std::to_string(k.max_frame) + ", queue " + std::to_string(k.queue_limit));
    tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto client_ex = asio::any_io_executor(asio::make_strand(rt.executor()));
    const auto server_ex = asio::any_io_executor(asio::make_strand(rt.executor()));
    tcp::socket c(client_ex);
    c.connect(acc.local_endpoint());
    tcp::socket sv(server_ex);
    acc.accept(sv);
    Session client(client_ex, make_tcp_stream(std::move(c)),
                   Config{.client = true, .max_frame_payload = k.max_frame, .write_queue_limit = k.queue_limit});
    Session server(server_ex, make_tcp_stream(std::move(sv)), Config{.client = false});

    std::vector<std::future<std::string>> reads;
    auto accepted = asio::co_spawn(
        rt.executor(),
        [](Session& srv, decltype(check) check, std::size_t bytes,
           std::vector<std::future<std::string>>& reads) -> asio::awaitable<void> {
          for (int i = 0; i < kWriters; ++i) {
            auto st = co_await srv.accept();
            if (!st) co_return;
            reads.push_back(asio::co_spawn(co_await asio::this_coro::executor, check(std::move(st), bytes),
                                           asio::use_future));
          }
        }(server, check, k.bytes, reads),
        asio::use_future);
    std::vector<std::future<std::string>> writes;
    for (int i = 0; i < kWriters; ++i)
      writes.push_back(asio::co_spawn(writers.next_executor(), write(client, static_cast<std::uint8_t>(i), k),
                                      asio::use_future));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ASSERT_EQ(accepted.wait_until(deadline), std::future_status::ready) << "streams never arrived";
    accepted.get();
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(kWriters)) << server.close_reason();
    for (auto& f : reads) {
      ASSERT_EQ(f.wait_until(deadline), std::future_status::ready) << "a stream never ended";
      EXPECT_EQ(f.get(), "");
    }
    for (auto& f : writes) {
      ASSERT_EQ(f.wait_until(deadline), std::future_status::ready) << "a writer never finished";
      EXPECT_EQ(f.get(), "");
    }
    EXPECT_FALSE(client.is_closed()) << client.close_reason();
    EXPECT_FALSE(server.is_closed()) << server.close_reason();
  }
}

}  // namespace


namespace {

using std::chrono::milliseconds;

struct GrowCase {
  const char* name;
  std::uint32_t window, ceiling;
  std::uint64_t spare, consumed;
  milliseconds elapsed, rtt;
  std::uint32_t want;
};

TEST(YamuxWindow, GrowsOnlyWhileTheStreamIsTheBottleneck) {
  constexpr std::uint32_t M = 1 << 20, K = 1 << 10;
  const GrowCase cases[] = {
      {"half a window in one round trip", M, 16 * M, 1ull << 30, M / 2, milliseconds(50), milliseconds(50), 2 * M},
      {"just under two round trips", M, 16 * M, 1ull << 30, M / 2, milliseconds(99), milliseconds(50), 2 * M},
      {"two round trips: the peer, not the window, is slow", M, 16 * M, 1ull << 30, M / 2, milliseconds(100),
       milliseconds(50), M},
      {"a whole window may take up to four", M, 16 * M, 1ull << 30, M, milliseconds(199), milliseconds(50), 2 * M},
      {"at the ceiling", 16 * M, 16 * M, 1ull << 30, 8 * M, milliseconds(1), milliseconds(50), 16 * M},
      {"doubling stops at the ceiling", 12 * M, 16 * M, 1ull << 30, 6 * M, milliseconds(1), milliseconds(50), 16 * M},
      {"the connection window has little left", M, 16 * M, 300 * K, M / 2, milliseconds(1), milliseconds(50),
       M + 300 * K},
      {"the connection window is spent", M, 16 * M, 0, M / 2, milliseconds(1), milliseconds(50), M},
      {"no round trip known", M, 16 * M, 1ull << 30, M / 2, milliseconds(1), milliseconds(0), M},
      {"growth off (ceiling at the window)", M, M, 1ull << 30, M / 2, milliseconds(1), milliseconds(50), M},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grown_window(c.window, c.ceiling, c.spare, c.consumed, c.elapsed, c.rtt), c.want) << c.name;
}

// A stream the client opened and the server accepted, its first byte through.
asio::awaitable<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> open_pair(Session& client,
                                                                                       Session& server) {
  auto st = co_await client.open();
  co_await st->write_all(Bytes(1, 1));
  auto ps = co_await server.accept();
  Bytes one(1);
  co_await read_exact(*ps, one);
  co_return std::pair{std::move(st), std::move(ps)};
}

struct Sampled {
  Bytes data;
  std::uint32_t max_window = 0;
  std::size_t max_buffer = 0;
  std::uint32_t window_after_idle = 0;
  std::size_t buffer_after_idle = 0;
};

// One stream over loopback TCP, the far side writing `size` bytes as fast as it can; the reader
// notes its receive window and buffer as it goes, then waits (up to 10 s) for them to shrink back.
Sampled download(sarn::rt::Runtime& rt, Config client_cfg, std::size_t size) {
  using asio::ip::tcp;
  tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  return rt.block_on([](tcp::acceptor& acc, std::uint16_t port, Config cfg, std::size_t size) -> asio::awaitable<Sampled> {
    auto ex = asio::any_io_executor(asio::make_strand(co_await asio::this_coro::executor));
    tcp::socket c(ex);
    co_await c.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    auto s = co_await acc.async_accept(asio::use_awaitable);
    Session client(ex, make_tcp_stream(std::move(c)), cfg);
    Session server(ex, make_tcp_stream(std::move(s)), Config{.client = false});
    auto [st, ps] = co_await open_pair(client, server);
    // The writer's end stays open: a stream the peer closes is forgotten, not shrunk.
    asio::co_spawn(
        ex, [](Stream* ps, Bytes d) -> asio::awaitable<void> { co_await ps->write_all(d); }(ps.get(), pattern(size, 7)),
        asio::detached);
    Sampled out;
    Bytes buf(65536);
    while (out.data.size() < size) {
      const auto n = co_await st->read_some(buf);
      if (n == 0) break;
      out.data.insert(out.data.end(), buf.begin(), buf.begin() + n);
      out.max_window = std::max(out.max_window, st->receive_window());
      out.max_buffer = std::max(out.max_buffer, st->buffer_capacity());
    }
    asio::steady_timer tick(ex);
    for (int i = 0; i < 1000 && (st->receive_window() != cfg.stream_window || st->buffer_capacity() != 0); ++i) {
      tick.expires_after(milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    out.window_after_idle = st->receive_window();
    out.buffer_after_idle = st->buffer_capacity();
    co_return out;
  }(acc, port, client_cfg, size));
}

TEST_F(YamuxTest, WindowGrowsToTheCeilingAndShrinksWhenIdle) {
  constexpr std::size_t size = 24 << 20;
  constexpr std::uint32_t ceiling = 4 << 20;
  struct Case {
    const char* name;
    std::chrono::nanoseconds rtt;
    std::uint32_t want_max;
  } cases[] = {
      // Loopback delivers far faster than one window per (claimed) 50 ms: the window is the limit.
      {"a far carrier", milliseconds(50), ceiling},
      {"no round trip known", std::chrono::nanoseconds(0), DEFAULT_WINDOW},
  };
  for (const auto& c : cases) {
    Config cfg{.client = true};
    cfg.max_stream_window = ceiling;
    cfg.round_trip = [rtt = c.rtt] { return rtt; };
    cfg.idle_after = milliseconds(100);
    const auto got = download(rt, cfg, size);
    EXPECT_TRUE(got.data == pattern(size, 7)) << c.name;
    EXPECT_EQ(got.max_window, c.want_max) << c.name;
    EXPECT_LE(got.max_buffer, ceiling) << c.name;
    EXPECT_EQ(got.window_after_idle, DEFAULT_WINDOW) << c.name;
    EXPECT_EQ(got.buffer_after_idle, 0u) << c.name;
  }
}

// Two busy streams never hold more than the connection window between them.
TEST_F(YamuxTest, GrownWindowsStayWithinTheConnectionWindow) {
  using asio::ip::tcp;
  constexpr std::uint64_t connection = 3 << 20;
  tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  const auto most = run([](tcp::acceptor& acc, std::uint16_t port) -> asio::awaitable<std::uint64_t> {
    auto ex = asio::any_io_executor(asio::make_strand(co_await asio::this_coro::executor));
    tcp::socket c(ex);
    co_await c.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    auto s = co_await acc.async_accept(asio::use_awaitable);
    Config cfg{.client = true};
    cfg.max_stream_window = 2 << 20;
    cfg.connection_window = connection;
    cfg.round_trip = [] { return std::chrono::nanoseconds(milliseconds(50)); };
    Session client(ex, make_tcp_stream(std::move(c)), cfg);
    Session server(ex, make_tcp_stream(std::move(s)), Config{.client = false});
    std::vector<std::unique_ptr<Stream>> mine, theirs;
    for (int i = 0; i < 2; ++i) {
      auto [st, ps] = co_await open_pair(client, server);
      mine.push_back(std::move(st));
      // Kept open to the end: a stream the peer closes would leave its share to the other.
      asio::co_spawn(
          ex, [](Stream* ps) -> asio::awaitable<void> { co_await ps->write_all(pattern(16 << 20, 3)); }(ps.get()),
          asio::detached);
      theirs.push_back(std::move(ps));
    }
    std::uint64_t most = 0;
    Bytes buf(65536);
    std::vector<std::size_t> left(2, 16 << 20);
    while (left[0] + left[1] > 0) {
      for (int i = 0; i < 2; ++i) {
        if (left[i] == 0) continue;
        left[i] -= co_await mine[i]->read_some(std::span(buf).first(std::min(buf.size(), left[i])));
        most = std::max<std::uint64_t>(most, std::uint64_t{mine[0]->receive_window()} + mine[1]->receive_window());
      }
    }
    co_return most;
  }(acc, port));
  EXPECT_LE(most, connection);
  EXPECT_GT(most, 2 * DEFAULT_WINDOW);  // they did grow
}

}  // namespace

namespace {

// The process's resident bytes (/proc/self/statm).
std::size_t resident_bytes() {
  unsigned long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t MiB = 1 << 20;

// Buffers grown by doubling, as a stream's ring grows, written full and freed, twice: the second
// time the allocator would serve them from blocks it kept after the first, and keep them again.
TEST(PageBuffer, FreedLargeBuffersLeaveTheProcess) {
  const auto before = resident_bytes();
  for (int round = 0; round < 2; ++round) {
    std::vector<PageBuffer> held;
    for (std::size_t n = 4096; n <= 16 * MiB; n *= 2) {
      held.emplace_back(n);
      std::memset(held.back().data(), 0x5a, n);
      EXPECT_EQ(held.back().size(), n);
    }
    EXPECT_GE(resident_bytes(), before + 30 * MiB) << "round " << round;
  }
  EXPECT_LT(resident_bytes(), before + 2 * MiB) << "grew " << (double(resident_bytes()) - double(before)) / MiB;
  // Pages given back: resident again only as they are written, and reading as zero.
  PageBuffer big(4 * MiB);
  std::memset(big.data(), 0x5a, big.size());
  EXPECT_EQ(big.resident(), big.size());
  big.discard_from(MiB + 1);
  EXPECT_EQ(big.resident(), MiB + 4096);
  EXPECT_EQ(big.data()[MiB], 0x5a);
  EXPECT_EQ(big.data()[2 * MiB], 0);
  PageBuffer a(PageBuffer::kMapFrom), b;
  a.data()[0] = 1;
  b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), PageBuffer::kMapFrom);
  EXPECT_EQ(b.data()[0], 1);
}

// A far download whose reader falls behind fills a grown window's ring; once the stream ends, those
// megabytes leave the process. The first download sets up what every session takes (threads'
// arenas, queues); the later ones must not leave more behind.
TEST_F(YamuxTest, AFinishedDownloadsBuffersLeaveTheProcess) {
  using asio::ip::tcp;
  constexpr std::size_t size = 24 * MiB;
  std::size_t before = 0;
  for (int round = 0; round < 4; ++round) {
    tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acc.local_endpoint().port();
    std::promise<void> writer_done;
    auto writer_ended = writer_done.get_future();
    std::vector<std::weak_ptr<detail::Conn>> conns;
    const auto most = run([](tcp::acceptor& acc, std::uint16_t port, std::promise<void>& done,
                             std::vector<std::weak_ptr<detail::Conn>>& conns) -> asio::awaitable<std::size_t> {
      auto ex = asio::any_io_executor(asio::make_strand(co_await asio::this_coro::executor));
      tcp::socket c(ex);
      co_await c.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
      auto s = co_await acc.async_accept(asio::use_awaitable);
      Config cfg{.client = true};
      cfg.max_stream_window = 16 * MiB;
      cfg.round_trip = [] { return std::chrono::nanoseconds(std::chrono::milliseconds(50)); };
      Session client(ex, make_tcp_stream(std::move(c)), cfg);
      Session server(ex, make_tcp_stream(std::move(s)), Config{.client = false});
      conns = {client.conn(), server.conn()};
      auto [st, ps] = co_await open_pair(client, server);
      // The writer owns its end and stops when the reader resets the stream.
      asio::co_spawn(
          ex,
          [](std::unique_ptr<Stream> ps, std::promise<void>& done) -> asio::awaitable<void> {
            const Bytes piece = pattern(65536, 5);
            try {
              for (std::size_t sent = 0; sent < size; sent += piece.size()) co_await ps->write_all(piece);
            } catch (const IoError&) {
            }
            ps.reset();
            done.set_value();
          }(std::move(ps), done),
          asio::detached);
      // Read fast until the window has grown, then stop and let the bytes wait.
      Bytes buf(65536);
      std::size_t got = 0;
      while (st->receive_window() < 8 * MiB && got < size / 2) got += co_await st->read_some(buf);
      asio::steady_timer tick(ex);
      for (int i = 0; i < 1000 && st->buffer_capacity() < 4 * MiB; ++i) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
      }
      const auto most = st->buffer_capacity();
      st->reset();
      co_return most;
    }(acc, port, writer_done, conns));
    EXPECT_GE(most, 4 * MiB) << "round " << round << ": the bytes never waited";
    ASSERT_EQ(writer_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The sessions' tasks let go of their state a little after the sessions close.
    for (int i = 0; i < 3000 && std::ranges::any_of(conns, [](auto& w) { return !w.expired(); }); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::ranges::none_of(conns, [](auto& w) { return !w.expired(); }));
    if (round == 0) before = resident_bytes();
  }
  EXPECT_LT(resident_bytes(), before + 2 * MiB) << "grew " << (double(resident_bytes()) - double(before)) / MiB;
}

}  // namespace
