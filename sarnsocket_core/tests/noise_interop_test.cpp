// The project's Noise against an independent implementation: Go's flynn/noise, built by the build
// from tests/interop/noise_peer.go. Skips where Go or the package is missing.
#include "sarnsocket/noise.hpp"
#include "sarnsocket/tunnel.hpp"

#include <runtime/runtime.hpp>

#include <gtest/gtest.h>
#include <runtime/testing/peers.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

#ifndef SARN_NOISE_PEER
#define SARN_NOISE_PEER ""
#endif

namespace {

// A path that was never configured and one whose file cannot be opened both come back as an empty
// string, so callers need only one test.
std::string peer_path() {
  const std::string p = SARN_NOISE_PEER;
  if (p.empty() || !std::ifstream(p)) return {};
  return p;
}

// A macro rather than a function because it declares `peer` in the test's own scope, where the
// later command lines use it. The closing static_assert only absorbs the semicolon at the call.
#define REQUIRE_PEER()                                                                                 \
  const std::string peer = peer_path();                                                                \
  if (peer.empty()) {                                                                                  \
    SARN_MISSING_PEER("the Go Noise peer was not built (needs golang-go and golang-github-flynn-noise-dev)"); \
  }                                                                                                    \
  static_assert(true)

// Lengths jump around but stay between 0 and 65519, the most plaintext one frame holds: i = 0
// gives an empty message, i = 1 gives 7919 bytes, i = 9 gives 71271 - 65520 = 5751. Mixing i into
// the bytes makes a swapped or repeated echo show up.
std::vector<std::uint8_t> message(int i) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>((i * 7919) % 65520));
  for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(k ^ static_cast<std::size_t>(i));
  return m;
}

// Go initiates; we answer as the responder and echo every transport message.
TEST(NoiseInterop, GoInitiatorAgainstOurResponder) {
  REQUIRE_PEER();
  sarn::rt::Runtime rt(2);
  const auto server = ss::noise::KeyPair::generate();
  asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  // The key is copied into the coroutine, but the acceptor is held by reference and must outlive
  // it.
  auto serve = [](asio::ip::tcp::acceptor& acc, ss::noise::KeyPair key) -> asio::awaitable<int> {
    auto socket = co_await acc.async_accept(asio::use_awaitable);
    auto io = ss::make_tcp_stream(std::move(socket));
    ss::noise::NkResponder hs(key);
    // Both handshake messages travel as plain length-prefixed frames on the raw stream; only
    // afterwards do the stream and the session move into NoiseStream.
    const auto m1 = co_await ss::noise::read_frame(*io);
    EXPECT_TRUE(hs.read_message1(m1).empty());
    const auto m2 = hs.write_message2({});
    co_await ss::noise::write_frame(*io, m2);
    ss::noise::NoiseStream s(std::move(io), hs.into_session());
    int echoed = 0;
    for (;;) {
      // The peer's end between messages finishes the exchange.
      ss::noise::Bytes m;
      try {
        auto got = co_await s.read_message();
        m = std::move(got);
      } catch (const ss::IoError& e) {
        // Any other error leaves the coroutine and resurfaces from done.get().
        if (e.kind() == ss::ErrorKind::UnexpectedEof) break;
        throw;
      }
      co_await s.write_message(m);
      ++echoed;
    }
    co_return echoed;
  };
  // Spawned before the peer starts, since this thread then blocks reading the peer's output.
  auto done = asio::co_spawn(rt.executor(), serve(acceptor, server), asio::use_future);
  // Folding stderr into the pipe puts the peer's complaints in the failure text, and makes any
  // stray output break the exact "ok\n" comparison.
  const std::string cmd = peer + " dial " + std::to_string(acceptor.local_endpoint().port()) + " " +
                          ss::noise::to_hex(server.public_key) + " 1000 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(done.get(), 1000);
}

// We open a real carrier (upgrade, NK initiator, hello) to a Go exit that echoes every message.
TEST(NoiseInterop, OurCarrierAgainstGoExit) {
  REQUIRE_PEER();
  FILE* p = ::popen((peer + " exit").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  // Blocks until the exit has printed its port and public key, which the connection below needs.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  unsigned port = 0;
  char keyhex[80] = {};
  ASSERT_EQ(std::sscanf(line, "%u %70s", &port, keyhex), 2) << line;
  ss::noise::Key key{};
  ASSERT_TRUE(ss::noise::key_from_hex(keyhex, key));

  sarn::rt::Runtime rt(2);
  ss::config::Endpoint ep;
  ep.host = "127.0.0.1";
  ep.port = static_cast<std::uint16_t>(port);
  ep.sni = "exit.test";
  ep.path = "/";
  auto talk = [](ss::config::Endpoint ep, ss::noise::Key key) -> asio::awaitable<int> {
    auto opening = ss::tunnel::open_carrier("Europe/Berlin", "c1", std::move(ep), key, false);
    auto carrier = co_await std::move(opening);
    auto s = ss::tunnel::carrier_stream(std::move(carrier));
    // The hello is echoed too, so it must be read first or each later comparison would be one
    // message behind.
    const auto hello = co_await s->read_message();
    EXPECT_EQ(std::string(hello.begin(), hello.end()), "META|Europe/Berlin|||c1");
    int ok = 0;
    for (int i = 0; i < 1000; ++i) {
      // The last round sends a full frame: 65519 bytes plus the 16-byte tag make 65535.
      const auto m = i == 999 ? std::vector<std::uint8_t>(65519, 0x5A) : message(i);
      co_await s->write_message(m);
      const auto back = co_await s->read_message();
      if (back == m) ++ok;
    }
    // Closed before the pclose below, which waits for the Go process to exit.
    s->close();
    co_return ok;
  };
  EXPECT_EQ(rt.block_on(talk(ep, key)), 1000);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
