// The TCP relay on loopback: the app is a connected socket pair's client end, the relay owns the
// accepted end, as the transparent listener hands it over.
#include <ProxyExtension/tcp_relay.hpp>

#include "support/fixed_resolver.hpp"

#include <runtime/process_signals.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>
#include <runtime/testing/scoped_thread.hpp>
#include <support/test_peers.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sarn::proxy {
namespace {

using namespace std::chrono_literals;
using sarn::testing::eventually;
using sarn::testing::ScopedThread;

// Binding with port 0 lets the kernel pick a free one, which getsockname then reports through
// `port`. On failure the descriptor is empty and `port` keeps its value.
UniqueFd listener(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) return {};
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// An app connection: `app` is what the app holds, `flow` what the relay is given.
struct AppPair {
  UniqueFd app;
  // Moved into the relay call, after which the test holds only the app's end.
  UniqueFd accepted;
};
AppPair appPair() {
  uint16_t port = 0;
  UniqueFd l = listener(port);
  AppPair p;
  // Connecting before accepting works on one thread because the kernel completes the handshake
  // into the listen backlog. The listener closes on return, and the established pair lives on.
  p.app.reset(bridge::testing::tcp_connect("127.0.0.1", port, 2000));
  p.accepted.reset(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return p;
}

// Reads until end of stream, error, or `limit`; the bytes, and how the stream ended.
struct ReadResult {
  std::string bytes;
  int error = -1;  // 0: end of stream; ETIMEDOUT: neither came within the limit; else errno
};
ReadResult readAll(int fd, std::chrono::milliseconds limit = 5s) {
  ReadResult r;
  // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is tested first because poll takes a negative timeout as waiting forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      r.error = ETIMEDOUT;
      return r;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      r.error = 0;
      return r;
    }
    // Bytes read before an error stay in the result, so a test can tell a reset after data from a
    // reset without any.
    if (n < 0) {
      r.error = errno;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer a
    // false result instead of a SIGPIPE.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A one-connection server whose behaviour the test scripts.
class ScriptedServer {
 public:
  // The socket is already listening when the constructor returns, so a relay can connect before
  // the thread reaches accept4. The connection closes when the script returns.
  explicit ScriptedServer(std::function<void(int)> script) : fd_(listener(port_)) {
    thread_.emplace([this, script = std::move(script)] {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The shutdown in the second function wakes a pending accept4, which then fails; the empty
      // descriptor skips the script.
      if (c) script(c.get());
    }, [this] { ::shutdown(fd_.get(), SHUT_RDWR); });
  }
  uint16_t port() const { return port_; }

 private:
  // Must stand before fd_: members are initialised in declaration order, and the initialiser of
  // fd_ writes the port here. The other way round, the 0 would overwrite it.
  uint16_t port_ = 0;
  UniqueFd fd_;
  // Last, so it is destroyed before the listening socket that its functions use.
  std::optional<ScopedThread> thread_;
};

class TcpRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ignoreBrokenPipes(); }
  // The default grace of 60 s is far longer than the waits in these tests, so a relay seen to end
  // there did not end by its grace.
  TcpRelayOptions options(std::chrono::milliseconds grace = 60s) {
    TcpRelayOptions o;
    o.halfCloseGrace = grace;
    o.live = live_;
    return o;
  }
  bool relaysEnd() {
    // Zero is also the counter's starting value, so this proves something only once the relay is
    // known to have run; callers first read the app's stream to its end.
    return eventually([&] { return live_->load() == 0; }, 5s);
  }
  rt::Runtime rt_{2};
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

TEST_F(TcpRelayTest, SocksCarriesTheNameAndTheBytes) {
  bridge::testing::HttpTestServer web("127.0.0.1", 0);
  // Only this server can turn the name into an address; the test never resolves it.
  bridge::testing::Socks5TestServer socks({.hosts = {{"web.test", "127.0.0.1"}}});
  auto [app, accepted] = appPair();
  // The flow's address is a mapped one where the web server does not listen, so a full answer
  // shows that the name was sent upstream instead.
  relayTCP(rt_.executor(), {std::move(accepted), "100.64.0.7", web.port(), "web.test"}, Via::socks(socks.port()),
           options());
  ASSERT_TRUE(sendAll(app.get(), "GET /bytes/3000000 HTTP/1.0\r\n\r\n"));
  const auto r = readAll(app.get());
  EXPECT_EQ(r.error, 0);
  EXPECT_NE(r.bytes.find("\r\n\r\n"), std::string::npos);
  // The body starts 4 bytes after the blank line's position, so total - position - 4 must be the
  // 3000000 bytes asked for.
  EXPECT_EQ(r.bytes.size() - r.bytes.find("\r\n\r\n") - 4, 3000000u);
  EXPECT_TRUE(socks.saw("CONNECT web.test:" + std::to_string(web.port()))) << ::testing::PrintToString(socks.requests());
  EXPECT_TRUE(relaysEnd());
}

TEST_F(TcpRelayTest, WithoutANameTheAddressIsAsked) {
  bridge::testing::HttpTestServer web("127.0.0.1", 0);
  bridge::testing::Socks5TestServer socks({});
  auto [app, accepted] = appPair();
  // With an empty name, the flow's address text takes its place in the CONNECT request.
  relayTCP(rt_.executor(), {std::move(accepted), "127.0.0.1", web.port(), ""}, Via::socks(socks.port()), options());
  ASSERT_TRUE(sendAll(app.get(), "GET / HTTP/1.0\r\n\r\n"));
  const auto r = readAll(app.get());
  EXPECT_NE(r.bytes.find("hello from sarn test web"), std::string::npos);
  EXPECT_TRUE(socks.saw("CONNECT 127.0.0.1:" + std::to_string(web.port()))) << ::testing::PrintToString(socks.requests());
}

TEST_F(TcpRelayTest, AnUnusableUpstreamResetsTheApp) {
  bridge::testing::Socks5TestServer refusing({});
  refusing.refuse_with(5);
  bridge::testing::Socks5TestServer vanishing({});
  vanishing.vanish(true);
  // Serves twice: as a SOCKS port that nobody serves, and as every flow's destination port, which
  // makes the direct case fail at its connect.
  uint16_t deadPort = 0;
  { listener(deadPort); }  // a port on which nothing listens any more
  ScriptedServer badMethod([](int fd) {
    char g[3];
    // Reads the three-byte greeting, then answers that no method is acceptable. The script next
    // waits in recv, so it is not the server that closes first.
    if (::recv(fd, g, 3, MSG_WAITALL) == 3) sendAll(fd, std::string("\x05\xff", 2));
    char b;
    ::recv(fd, &b, 1, 0);
  });
  struct Case {
    const char* what;
    Via via;
  };
  for (const Case& c : {Case{"refused", Via::socks(refusing.port())}, Case{"vanished", Via::socks(vanishing.port())},
                        Case{"no server", Via::socks(deadPort)}, Case{"no method", Via::socks(badMethod.port())},
                        Case{"direct, refused", Via::direct({"lo", 1})}}) {
    auto [app, accepted] = appPair();
    relayTCP(rt_.executor(), {std::move(accepted), "127.0.0.1", deadPort, ""}, c.via, options());
    const auto r = readAll(app.get());
    // A plain end of stream would look to the app like a complete, empty answer; the reset tells
    // it that the connection failed.
    EXPECT_EQ(r.error, ECONNRESET) << c.what << ": " << std::strerror(r.error);
    EXPECT_TRUE(r.bytes.empty()) << c.what;
  }
  EXPECT_TRUE(relaysEnd());
}

TEST_F(TcpRelayTest, DirectMappedAddressesNeedTheirName) {
  bridge::testing::HttpTestServer web("127.0.0.1", 0);
  std::vector<std::string> asked;
  // The resolver's function can run on a runtime thread while the test thread reads the list.
  std::mutex mu;
  auto o = options();
  o.resolve = testing::fixedResolver([&](const std::string& name, const PhysicalInterface& i) {
    std::lock_guard lock(mu);
    asked.push_back(name + "@" + i.name);
    return std::optional(asio::ip::make_address("127.0.0.1"));
  });
  {
    log::set_max_level(log::Level::info);
    sarn::testing::LogCapture logs(log::Level::info, "proxy");
    auto [app, accepted] = appPair();
    relayTCP(rt_.executor(), {std::move(accepted), "100.64.3.4", web.port(), ""}, Via::direct({"lo", 1}), o);
    EXPECT_EQ(readAll(app.get()).error, ECONNRESET);
    // The line is written by a runtime thread and may come after the app has seen its reset, so
    // the test waits for it before searching.
    ASSERT_TRUE(logs.wait_for(1)) << logs.dump();
    EXPECT_TRUE(logs.has("proxy | own network: 100.64.3.4 has no name, closed")) << logs.dump();
  }
  auto [app, accepted] = appPair();
  relayTCP(rt_.executor(), {std::move(accepted), "100.64.3.4", web.port(), "web.test"}, Via::direct({"lo", 1}), o);
  ASSERT_TRUE(sendAll(app.get(), "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_NE(readAll(app.get()).bytes.find("hello from sarn test web"), std::string::npos);
  std::lock_guard lock(mu);
  // A single entry shows that the nameless flow was closed without asking the resolver, and that
  // the named one asked for its name on the flow's interface.
  EXPECT_EQ(asked, std::vector<std::string>{"web.test@lo"});
}

TEST_F(TcpRelayTest, TheAppsHalfCloseLeavesTheServerItsGrace) {
  // The server answers after the app's end of stream, in two parts, and never closes: the app's end
  // of stream can only come from the relay's grace running out.
  std::atomic<bool> secondPart{false}, release{false};
  ScriptedServer late([&](int fd) {
    // Returns only at end of stream, so any answer at all proves that the app's half-close reached
    // the server.
    const auto got = readAll(fd);
    sendAll(fd, "after eof:");
    if (!eventually([&] { return secondPart.load(); }, 10s)) return;
    sendAll(fd, got.bytes);
    eventually([&] { return release.load(); }, 10s);
  });
  auto [app, accepted] = appPair();
  relayTCP(rt_.executor(), {std::move(accepted), "127.0.0.1", late.port(), ""}, Via::direct({"lo", 1}),
           options(300ms));
  ASSERT_TRUE(sendAll(app.get(), "ping"));
  ::shutdown(app.get(), SHUT_WR);
  char first[10];
  // Ten is the length of "after eof:"; MSG_WAITALL gathers it even if it arrives in pieces.
  EXPECT_EQ(::recv(app.get(), first, sizeof first, MSG_WAITALL), 10);
  // Set only after the first part has arrived, so the second must cross a relay whose app side has
  // long finished sending.
  secondPart = true;
  const auto r = readAll(app.get());
  // Set after the app's stream has ended, so the server was still holding its connection open at
  // that moment.
  release = true;
  EXPECT_EQ(r.bytes, "ping");
  EXPECT_EQ(r.error, 0);  // ended by the grace, not reset
  EXPECT_TRUE(relaysEnd());
}

TEST_F(TcpRelayTest, TheServersEndEndsTheRelay) {
  // -1 means that the server is still reading; 0 or more is the number of bytes that reached it
  // after its own end of stream.
  std::atomic<int> afterEnd{-1};
  ScriptedServer early([&](int fd) {
    sendAll(fd, "bye");
    ::shutdown(fd, SHUT_WR);
    // The relay closes its upstream: whatever the app sends later never arrives.
    afterEnd = static_cast<int>(readAll(fd).bytes.size());
  });
  auto [app, accepted] = appPair();
  relayTCP(rt_.executor(), {std::move(accepted), "127.0.0.1", early.port(), ""}, Via::direct({"lo", 1}), options());
  const auto r = readAll(app.get());
  EXPECT_EQ(r.bytes, "bye");
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(relaysEnd());
  // Sent only once the relay is gone. The result is ignored because the send may succeed locally
  // or fail.
  sendAll(app.get(), "late");
  EXPECT_TRUE(eventually([&] { return afterEnd.load() >= 0; }));
  EXPECT_EQ(afterEnd.load(), 0);
}

// A request-answer protocol whose both ends write in two small pieces and turn Nagle's rule off, as
// interactive programs do: neither piece may wait for the other side's delayed acknowledgement of
// the one before it (about 40 ms). The fastest of several rounds is compared, so a slow scheduler
// alone cannot fail it.
TEST_F(TcpRelayTest, SmallPiecesCrossWithoutWaitingForAcknowledgements) {
  const int one = 1;
  ScriptedServer answering([&](int fd) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ask[2];
    // Answers only after both halves of a question are in, so a held-back second "q" delays the
    // whole round.
    while (::recv(fd, ask, sizeof ask, MSG_WAITALL) == 2) {
      if (!sendAll(fd, "a")) break;
      // The pause keeps the two writes from travelling as one segment, which would hide the wait
      // this test looks for.
      std::this_thread::sleep_for(2ms);
      if (!sendAll(fd, "b")) break;
    }
  });
  auto [app, accepted] = appPair();
  relayTCP(rt_.executor(), {std::move(accepted), "127.0.0.1", answering.port(), ""}, Via::direct({"lo", 1}),
           options());
  const int fd = app.get();
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds each recv at 5 s, so a stuck relay fails the test instead of hanging it.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 12; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(fd, "q"));
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(sendAll(fd, "q"));
    char got[2];
    ASSERT_EQ(::recv(fd, got, sizeof got, MSG_WAITALL), 2);
    ASSERT_EQ(std::string_view(got, 2), "ab");
    // Early rounds are left out because a fresh Linux connection acknowledges at once for a while;
    // one such round would set the minimum and mask a delay in the later ones.
    if (round >= 4) fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  // The pauses cost a round at least about 4 ms, while one delayed acknowledgement adds about 40
  // ms; the limit lies between the two.
  EXPECT_LT(fastest, 30ms);
}

TEST_F(TcpRelayTest, BigStreamsBothWaysStayIntact) {
  // An echo through the direct relay: 16 MiB of a pattern out and back, read while writing.
  ScriptedServer echo([](int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(fd, {buf, static_cast<std::size_t>(n)})) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  auto [app, accepted] = appPair();
  relayTCP(rt_.executor(), {std::move(accepted), "127.0.0.1", echo.port(), ""}, Via::direct({"lo", 1}), options());
  std::string data(16u << 20, '\0');
  // i * 131 repeats every 256 bytes, and i >> 12 shifts the pattern by one for each 4 KiB: byte 0
  // is 0, byte 4096 is 1. Blocks swapped or lost within a stretch of 1 MiB therefore show up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  const int fd = app.get();
  // Writing needs its own thread: with nobody reading the echo, the buffers along the way would
  // fill and every sender would block. The shutdown in the second function frees a writer stuck in
  // send.
  ScopedThread writer([&] {
    sendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
  }, [fd] { ::shutdown(fd, SHUT_RDWR); });
  const auto r = readAll(app.get(), 20s);
  writer.join();
  EXPECT_EQ(r.error, 0);
  ASSERT_EQ(r.bytes.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 16 MiB strings.
  EXPECT_TRUE(r.bytes == data);
  EXPECT_TRUE(relaysEnd());
}

}  // namespace
}  // namespace sarn::proxy
