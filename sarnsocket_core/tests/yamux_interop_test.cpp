// Interoperability with an independent Yamux (Go's hashicorp/yamux), in both roles: 100 concurrent
// streams each moving 1 MiB both ways, checked byte for byte, with half-closes and resets.
#include "sarnsocket/yamux.hpp"

#include "sarnsocket/error.hpp"

#include <runtime/oneshot.hpp>
#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <runtime/testing/peers.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#ifndef YAMUX_GO_PEER
#define YAMUX_GO_PEER ""
#endif

namespace {

using namespace ss;
using namespace ss::yamux;
using asio::ip::tcp;

// Four times the 256 KiB default window, so no stream can finish unless window updates work.
constexpr std::size_t kSize = 1 << 20;
constexpr std::size_t kResetAfter = 64 * 1024;
constexpr int kStreams = 100;

// Each byte depends only on seed, direction and offset, so a receiver can check any position
// without keeping the data. The Go peer has to produce the same values, so any change to this
// unsigned 32-bit arithmetic must be made on both sides. Direction 0 is the opener's data, 1 the
// acceptor's.
std::uint8_t gen_byte(std::uint32_t seed, std::uint32_t dir, std::size_t i) {
  std::uint32_t v = static_cast<std::uint32_t>(i) * 2246822519u + seed * 3266489917u + dir * 668265263u;
  v ^= v >> 15;
  v *= 2654435761u;
  v ^= v >> 13;
  return static_cast<std::uint8_t>(v >> 24);
}

asio::awaitable<void> write_gen(ByteStream& s, std::uint32_t seed, std::uint32_t dir, std::size_t limit) {
  std::vector<std::uint8_t> buf(32 * 1024);
  for (std::size_t off = 0; off < limit;) {
    const std::size_t n = std::min(buf.size(), limit - off);
    // The offset is absolute, so the pattern does not restart with each 32 KiB piece.
    for (std::size_t j = 0; j < n; ++j) buf[j] = gen_byte(seed, dir, off + j);
    co_await s.write_all(std::span(buf.data(), n));
    off += n;
  }
}

// Goes on reading after a mismatch, so the stream still ends up at the right position and the
// sender is not left waiting for window.
asio::awaitable<bool> check_gen(ByteStream& s, std::uint32_t seed, std::uint32_t dir, std::size_t want) {
  std::vector<std::uint8_t> buf(32 * 1024);
  bool good = true;
  for (std::size_t off = 0; off < want;) {
    const std::size_t n = std::min(buf.size(), want - off);
    co_await read_exact(s, std::span(buf.data(), n));
    for (std::size_t j = 0; j < n; ++j) good &= buf[j] == gen_byte(seed, dir, off + j);
    off += n;
  }
  co_return good;
}

// Reset is the expected result for streams picked to be cut off; only Bad is a failure.
enum class Outcome { Ok, Bad, Reset };

// Runs beside the reader of the same stream. If both ends wrote their full 1 MiB before reading,
// both would stall on a full window. The shared pointer keeps the stream alive for this detached
// coroutine, and the one-shot channel carries the outcome back.
asio::awaitable<void> send_side(std::shared_ptr<Stream> s, std::uint32_t seed, std::uint32_t dir,
                                bool fin, sarn::rt::OneShotSender<bool> done) {
  bool ok = true;
  try {
    co_await write_gen(*s, seed, dir, kSize);
    if (fin) co_await s->shutdown_write();
  } catch (const IoError&) {
    ok = false;
  }
  done.send(ok);
}

// Our side opens the stream.
asio::awaitable<Outcome> opener(Session& session, std::uint32_t seed, std::uint8_t mode) {
  std::shared_ptr<Stream> s = co_await session.open();
  // The header is the seed in big-endian order, then the mode: seed 5000 (0x1388) with mode 0 is
  // sent as 00 00 13 88 00.
  std::array<std::uint8_t, 5> hdr{static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                                  static_cast<std::uint8_t>(seed >> 8), static_cast<std::uint8_t>(seed), mode};
  co_await s->write_all(hdr);
  if (mode == 1) {
    co_await write_gen(*s, seed, 0, kResetAfter);
    s->reset();
    co_return Outcome::Reset;
  }
  auto [tx, rx] = sarn::rt::oneshot<bool>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, send_side(s, seed, 0, true, std::move(tx)), asio::detached);
  bool good = co_await check_gen(*s, seed, 1, kSize);
  std::array<std::uint8_t, 2> status{};
  std::size_t got = 0;
  for (;;) {
    // The first read has room for two bytes, so a surplus byte is noticed. Once one has arrived,
    // reads go to index 1: status[0] is kept and the span never becomes empty. A second byte makes
    // got 2 and the outcome Bad.
    auto n = co_await s->read_some(std::span(status).subspan(std::min<std::size_t>(got, 1)));
    if (n == 0) break;
    got += n;
  }
  const bool sent = (co_await rx.recv()).value_or(false);
  co_return good && sent && got == 1 && status[0] == 1 ? Outcome::Ok : Outcome::Bad;
}

// The peer opened the stream. Go's opener does not half-close before it has our status byte, so
// ours comes first and the peer's end follows.
asio::awaitable<Outcome> acceptor(std::shared_ptr<Stream> s) {
  std::array<std::uint8_t, 5> hdr{};
  co_await read_exact(*s, hdr);
  // hdr[0] is widened to unsigned first, because a byte of 0x80 or more shifted by 24 would not
  // fit in an int.
  const std::uint32_t seed = (std::uint32_t{hdr[0]} << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
  // In mode 2 this side resets the stream, after 64 KiB have come in.
  if (hdr[4] == 2) {
    co_await check_gen(*s, seed, 0, kResetAfter);
    s->reset();
    co_return Outcome::Reset;
  }
  auto [tx, rx] = sarn::rt::oneshot<bool>();
  auto ex = co_await asio::this_coro::executor;
  // No half-close here: the status byte still has to follow the payload.
  asio::co_spawn(ex, send_side(s, seed, 1, false, std::move(tx)), asio::detached);
  const bool good = co_await check_gen(*s, seed, 0, kSize);
  // Waits for the sender to finish, or the status byte could land in the middle of the payload.
  const bool sent = (co_await rx.recv()).value_or(false);
  if (!good || !sent) co_return Outcome::Bad;
  const std::array<std::uint8_t, 1> one{1};
  co_await s->write_all(one);
  co_await s->shutdown_write();
  std::array<std::uint8_t, 1> extra{};
  const auto more = co_await s->read_some(extra);  // the peer's end
  co_return more == 0 ? Outcome::Ok : Outcome::Bad;
}

// Blocks until the peer prints a line. Gives an empty string at end of output or on a read error,
// and drops the line ending.
std::string read_line(FILE* f) {
  std::array<char, 256> line{};
  if (!std::fgets(line.data(), line.size(), f)) return {};
  std::string s(line.data());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class YamuxInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be checked here: popen starts a shell, so it returns a valid pipe even when the
    // program does not exist.
    if (std::string(YAMUX_GO_PEER).empty() || !std::filesystem::exists(YAMUX_GO_PEER)) {
      SARN_MISSING_PEER("Go or golang-github-hashicorp-yamux-dev is missing: no Go Yamux peer was built");
    }
  }
  sarn::rt::Runtime rt{4, 1};
};

TEST_F(YamuxInterop, GoServerProjectClient) {
  FILE* peer = ::popen((std::string(YAMUX_GO_PEER) + " server").c_str(), "r");
  ASSERT_NE(peer, nullptr);
  // The peer prints its port first, so waiting for this line also keeps the connect from coming
  // too early.
  const auto first = read_line(peer);
  // rfind with position 0 matches only at the start. It guards the parsing below, where "port
  // 40123" yields 40123.
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));

  tcp::socket sock(rt.executor());
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  auto session = std::make_unique<Session>(rt.executor(), make_tcp_stream(std::move(sock)), Config{.client = true});
  rt.block_on(session->ping());

  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < kStreams; ++i) {
    // Streams 19, 39, 59, 79 and 99 use the reset mode, which gives the 5 resets and 95 complete
    // streams expected below.
    const std::uint8_t mode = i % 20 == 19 ? 1 : 0;
    results.push_back(asio::co_spawn(rt.executor(), opener(*session, 5000 + i, mode), asio::use_future));
  }
  int ok = 0, resets = 0, bad = 0;
  for (auto& r : results) {
    // get() waits for the stream and rethrows any exception that left opener.
    switch (r.get()) {
      case Outcome::Ok: ++ok; break;
      case Outcome::Reset: ++resets; break;
      case Outcome::Bad: ++bad; break;
    }
  }
  EXPECT_EQ(ok, 95);
  EXPECT_EQ(resets, 5);
  EXPECT_EQ(bad, 0);
  session->close();
  const auto summary = read_line(peer);
  EXPECT_EQ(summary, "ok=95 bad=0 resets=5");
  // pclose waits for the peer to exit, so its exit status is checked too.
  EXPECT_EQ(::pclose(peer), 0);
}

TEST_F(YamuxInterop, GoClientProjectServer) {
  // Port 0 lets the system choose a free port. The socket listens before the peer is started, so
  // the peer cannot connect too soon.
  tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  FILE* peer = ::popen((std::string(YAMUX_GO_PEER) + " client " + std::to_string(port) + " " +
                        std::to_string(kStreams))
                           .c_str(),
                       "r");
  ASSERT_NE(peer, nullptr);
  auto sock = acc.accept();
  Session session(rt.executor(), make_tcp_stream(std::move(sock)), Config{.client = false});

  struct Counts {
    // Atomic because streams finish on different runtime threads.
    std::atomic<int> ok{0}, resets{0}, bad{0};
  };
  auto counts = std::make_shared<Counts>();
  // The lambdas capture nothing and take their state as parameters, which are kept in the
  // coroutine frame. Captures would live in the temporary lambda, which is gone before the
  // coroutine ends.
  asio::co_spawn(
      rt.executor(),
      [](Session& srv, std::shared_ptr<Counts> counts) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          std::shared_ptr<Stream> st = co_await srv.accept();
          // A null stream means that the session has ended.
          if (!st) co_return;
          asio::co_spawn(
              ex,
              [](std::shared_ptr<Stream> st, std::shared_ptr<Counts> counts) -> asio::awaitable<void> {
                // Starts as Bad, so a stream that ends in an IoError is counted as a failure.
                Outcome o = Outcome::Bad;
                try {
                  o = co_await acceptor(st);
                } catch (const IoError&) {
                }
                (o == Outcome::Ok ? counts->ok : o == Outcome::Reset ? counts->resets : counts->bad)++;
              }(st, counts),
              asio::detached);
        }
      }(session, counts),
      asio::detached);

  const auto summary = read_line(peer);
  EXPECT_EQ(summary, "ok=95 bad=0 resets=5");
  EXPECT_EQ(::pclose(peer), 0);
  rt.block_on(session.wait_closed());
  EXPECT_EQ(counts->ok.load(), 95);
  EXPECT_EQ(counts->resets.load(), 5);
  EXPECT_EQ(counts->bad.load(), 0);
}

}  // namespace
