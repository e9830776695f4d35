// Carrier streams over the user-space stack, with the Linux kernel as the destination (TUN device
// in a private namespace). The test thread plays the carrier loop's pass and the SOCKS5 front.
#include "netns_harness.hpp"
#include "wgtcp/carrier.hpp"

#include <gtest/gtest.h>
#include <runtime/testing/scoped_thread.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace wgtcp;
using namespace wgtcp::testing;
using namespace std::chrono_literals;
using Reserve = sarn::rt::StreamSender<Chunk>::Reserve;
using RecvStatus = sarn::rt::StreamReceiver<Chunk>::Status;

namespace {

// The streams never reach the peer in these tests.
class NoPeer final : public CarrierPeer {
 public:
  // Calls that would carry traffic return an error, while the timer and queue calls report that
  // there is nothing to do.
  Result<std::vector<std::uint8_t>> initiate_handshake() override { return Error("unused"); }
  Result<WgOutput> decapsulate(std::span<const std::uint8_t>) override { return Error("unused"); }
  Result<void> drain_queued(std::vector<std::vector<std::uint8_t>>&) override { return {}; }
  Result<WgOutput> update_timers() override { return WgOutput::done(); }
  Result<WgOutput> encapsulate(std::span<const std::uint8_t>) override { return Error("unused"); }
};

// Owns the carrier and, if wanted, the TUN device, and lets a test drive both by hand on its own
// thread. Nothing moves between calls to pass(), so the state can be inspected at exact points.
struct Fixture {
  std::unique_ptr<NetnsTun> tun;
  std::optional<Carrier> carrier;
  std::optional<sarn::rt::Sender<OpenRequest>> requests;

  bool init(std::string& why, bool need_tun = true) {
    asio::ip::address addr = asio::ip::make_address(NetnsTun::kStack4);
    asio::ip::address gw = asio::ip::make_address(NetnsTun::kKernel4);
    // Without a TUN device no root is needed, but nothing answers the stack, so connections stay
    // in their opening state.
    if (need_tun) {
      tun = NetnsTun::create(false, why);
      if (!tun) return false;
    }
    auto r = NetStack::create(addr, 24, gw, 1380, std::chrono::steady_clock::now());
    // The result is a variant holding either the stack or the text of the reason.
    if (!std::holds_alternative<std::unique_ptr<NetStack>>(r)) {
      why = std::get<std::string>(r);
      return false;
    }
    auto [tx, rx] = sarn::rt::channel<OpenRequest>(carrier::kOpenRequests);
    // Holding the sender keeps the request channel open, although open() below bypasses it and
    // calls the carrier directly.
    requests.emplace(std::move(tx));
    carrier.emplace("127.0.0.1:1", std::make_unique<NoPeer>(), std::move(std::get<0>(r)), std::move(rx));
    return true;
  }

  // One wake-up of the carrier loop, with the TUN device standing in for the peer and carrier.
  void pass() {
    // The order matters: kernel packets come in first, client bytes are pumped to the sockets
    // before poll() can send them, and the second pump hands on what poll() received. The last
    // exchange sends the resulting packets without waiting. The 1 ms wait here keeps until() from
    // spinning at full speed.
    if (tun) tun->exchange(*carrier->netstack, 1ms);
    carrier->pump_streams();
    carrier->netstack->poll(std::chrono::steady_clock::now());
    carrier->pump_streams();
    if (tun) tun->exchange(*carrier->netstack, 0ms);
    carrier->reap_streams();
  }
  template <typename Pred>
  bool until(Pred done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before each pass, so one that already holds costs no pass.
    // Predicates may have side effects, such as collecting data, and run once per round.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pass();
    }
    return true;
  }

  Result<StreamEnds> open(const IpEndpoint& dest) {
    auto [tx, rx] = sarn::rt::oneshot<Result<StreamEnds>>();
    carrier->open_stream(OpenRequest{dest, std::move(tx)});
    // The answer must already be there when open_stream() returns, so a zero wait is enough and a
    // late answer shows up as an error.
    auto got = rx.wait_for(0s);
    if (!got) return Error("no answer");
    return std::move(*got);
  }
};

bool push(StreamEnds& e, const std::string& s) {
  // Never waits: a full or closed channel gives no permit and the push reports false.
  auto [why, permit] = e.to_tunnel.try_reserve();
  return permit && permit->send(Chunk(s.begin(), s.end()));
}

// Collects what reached the client; true once the stream ended.
bool collect(StreamEnds& e, std::string& into) {
  Chunk c;
  for (;;) {
    // Empty means nothing for now, so the caller tries again after another pass; `into` keeps what
    // earlier calls gathered.
    const auto st = e.from_tunnel.try_recv(c);
    if (st == RecvStatus::Empty) return false;
    if (st == RecvStatus::Closed) return true;
    EXPECT_LE(c.size(), carrier::kChunkToClient);
    into.append(c.begin(), c.end());
  }
}

}  // namespace

TEST(CarrierStreams, OtherFamilyDestinationIsRefusedWithTheStackReason) {
  Fixture f;
  std::string why;
  ASSERT_TRUE(f.init(why, false)) << why;
  // The stack has an IPv4 address, so an IPv6 destination cannot be reached from it.
  auto r = f.open({asio::ip::make_address("fd00::1"), 443});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "tunnel connect: unaddressable");
  EXPECT_TRUE(f.carrier->streams.empty());
  EXPECT_EQ(f.carrier->netstack->socket_count(), 0u);
  // A refused request must not use up an id or leave a socket behind.
  EXPECT_EQ(f.carrier->next_id, 0u);
}

TEST(CarrierStreams, IdsCountUpAndAnUnansweredRequesterIsReaped) {
  Fixture f;
  std::string why;
  ASSERT_TRUE(f.init(why, false)) << why;
  const IpEndpoint dest{asio::ip::make_address(NetnsTun::kKernel4), 80};
  auto a = f.open(dest);
  auto b = f.open(dest);
  // a and b keep their stream ends alive to the end of the test, which is why the pass below may
  // reap only the third stream.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(f.carrier->streams.begin()->first, 0u);
  EXPECT_EQ(std::next(f.carrier->streams.begin())->first, 1u);
  {
    // A requester that has gone: the answer is discarded with its ends.
    auto [tx, rx] = sarn::rt::oneshot<Result<StreamEnds>>();
    { auto gone = std::move(rx); }
    f.carrier->open_stream(OpenRequest{dest, std::move(tx)});
  }
  // The abandoned stream still counts here, because it is removed by reaping and not while it is
  // being opened.
  EXPECT_EQ(f.carrier->streams.size(), 3u);
  EXPECT_EQ(f.carrier->next_id, 3u);
  f.pass();
  EXPECT_EQ(f.carrier->streams.size(), 2u) << "the stream of the vanished requester is reaped in one pass";
  EXPECT_FALSE(f.carrier->streams.contains(2));
  auto c = f.open(dest);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(f.carrier->streams.contains(3)) << "ids are never reused";
  // Streams 0, 1 and 3 remain, so a fourth socket would mean that reaping stream 2 had leaked its
  // own.
  EXPECT_EQ(f.carrier->netstack->socket_count(), 3u);
}

TEST(CarrierStreams, ClientGoneCompletelyDropsStreamWithPendingBytes) {
  Fixture f;
  std::string why;
  ASSERT_TRUE(f.init(why, false)) << why;
  auto r = f.open({asio::ip::make_address(NetnsTun::kKernel4), 80});
  ASSERT_TRUE(r.ok());
  auto ends = std::move(r.value());
  ASSERT_TRUE(push(ends, "never sent: the socket is still in syn-sent"));
  f.pass();
  // This reference dies when the stream is reaped, so it must not be used after the second pass.
  auto& st = f.carrier->streams.at(0);
  EXPECT_TRUE(st.was_open);
  // With no answer to the SYN the socket cannot take the bytes, so they wait in the stream.
  EXPECT_FALSE(st.pending.empty());
  { auto gone = std::move(ends); }
  // Both channel ends are gone now, so the unsent bytes must not keep the stream alive.
  f.pass();
  EXPECT_TRUE(f.carrier->streams.empty());
  EXPECT_EQ(f.carrier->netstack->socket_count(), 0u);
}

TEST(CarrierStreams, RefusedDestinationEndsTheStreamWithoutData) {
  Fixture f;
  std::string why;
  if (!f.init(why)) GTEST_SKIP() << why;
  // Opening and closing a listener finds a free port of the kernel, which then answers a SYN with
  // a reset.
  std::uint16_t port = 0;
  ::close(f.tun->listen_tcp(port));  // a port where nothing listens
  auto r = f.open({f.tun->kernel_address(), port});
  ASSERT_TRUE(r.ok()) << "the answer comes before the destination has said anything";
  // No pass has run since the stream was opened, so the destination cannot have answered yet.
  EXPECT_EQ(f.carrier->netstack->socket_mut(f.carrier->streams.at(0).handle).state(), TcpState::SynSent);
  auto ends = std::move(r.value());
  std::string got;
  ASSERT_TRUE(f.until([&] { return collect(ends, got); }));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(f.carrier->streams.empty());
}

TEST(CarrierStreams, HalfClosedClientGetsTheWholeAnswer) {
  Fixture f;
  std::string why;
  if (!f.init(why)) GTEST_SKIP() << why;
  std::uint16_t port = 0;
  const int lfd = f.tun->listen_tcp(port);
  constexpr std::size_t kAnswer = 600 * 1024;  // more than the channel and the socket buffer hold
  std::atomic<std::size_t> server_got{0};
  // Shared with the callable given to the server thread for unblocking it, which needs the
  // accepted socket as well as the listener.
  std::atomic<int> conn{-1};
  sarn::testing::ScopedThread server([&] {
    const int fd = conn = ::accept(lfd, nullptr, nullptr);
    char b[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      server_got += static_cast<std::size_t>(n);
    }
    // The answer starts after the client's FIN has ended the loop above, so all of it travels over
    // a half-closed connection.
    std::string answer(kAnswer, 'x');
    // The letter depends on the position, so lost or reordered bytes show up: index 27 must hold
    // 'b', and the last index, 614399, holds 't'.
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 26);
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }, [&] { sarn::testing::unblock_sockets(lfd, conn); });
  auto r = f.open({f.tun->kernel_address(), port});
  ASSERT_TRUE(r.ok());
  auto ends = std::move(r.value());
  ASSERT_TRUE(push(ends, std::string(10000, 'q')));
  ASSERT_TRUE(push(ends, std::string(5000, 'r')));
  { auto half_close = std::move(ends.to_tunnel); }
  std::string got;
  // The client reads slowly: a few chunks per pass, so the channel fills and holds data back.
  ASSERT_TRUE(f.until([&] {
    Chunk c;
    // Two chunks per pass at most; Empty leaves the loop early and Closed ends the wait.
    for (int i = 0; i < 2; ++i) {
      const auto st = ends.from_tunnel.try_recv(c);
      if (st == RecvStatus::Closed) return true;
      if (st == RecvStatus::Empty) break;
      got.append(c.begin(), c.end());
    }
    return false;
  }, 60s));
  server.join();
  ::close(conn);
  ::close(lfd);
  // The 10000 and 5000 bytes pushed before the half-close must all arrive, none cut off by the
  // FIN.
  EXPECT_EQ(server_got.load(), 15000u);
  ASSERT_EQ(got.size(), kAnswer);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], static_cast<char>('a' + i % 26)) << i;
  }
  EXPECT_TRUE(f.carrier->streams.empty());
}

// The destination's FIN reaches the client as the end of its data, while the client's own direction
// stays open until it finishes.
TEST(CarrierStreams, DestinationClosingFirstKeepsTheStreamUntilTheClientFinishes) {
  Fixture f;
  std::string why;
  if (!f.init(why)) GTEST_SKIP() << why;
  std::uint16_t port = 0;
  const int lfd = f.tun->listen_tcp(port);
  std::string server_got;
  std::atomic<int> conn{-1};
  sarn::testing::ScopedThread server([&] {
    const int fd = conn = ::accept(lfd, nullptr, nullptr);
    ::send(fd, "hello", 5, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The server has already sent its FIN and now reads until the client's own FIN arrives.
    char b[256];
    for (;;) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      server_got.append(b, static_cast<std::size_t>(n));
    }
  }, [&] { sarn::testing::unblock_sockets(lfd, conn); });
  auto r = f.open({f.tun->kernel_address(), port});
  ASSERT_TRUE(r.ok());
  auto ends = std::move(r.value());
  std::string got;
  ASSERT_TRUE(f.until([&] { return collect(ends, got); })) << "the destination's FIN never reached the client";
  EXPECT_EQ(got, "hello");
  // Extra passes give the carrier the chance to reap the stream wrongly while one direction is
  // still open.
  for (int i = 0; i < 20; ++i) f.pass();
  ASSERT_EQ(f.carrier->streams.size(), 1u);
  // In CloseWait the peer's FIN has been received and the local side has not sent its own yet.
  EXPECT_EQ(f.carrier->netstack->socket_mut(f.carrier->streams.at(0).handle).state(), TcpState::CloseWait);
  ASSERT_TRUE(push(ends, "late words"));
  { auto done = std::move(ends.to_tunnel); }
  // Dropping the sender lets the stream send its FIN after the late words, and then both
  // directions are finished.
  ASSERT_TRUE(f.until([&] { return f.carrier->streams.empty(); }));
  server.join();
  ::close(conn);
  ::close(lfd);
  EXPECT_EQ(server_got, "late words");
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(f.carrier->streams.empty());
}

TEST(CarrierStreams, FullSendBufferHoldsOneChunkPendingAndSixtyFourQueued) {
  Fixture f;
  std::string why;
  if (!f.init(why)) GTEST_SKIP() << why;
  std::uint16_t port = 0;
  const int lfd = f.tun->listen_tcp(port);
  // Set on the listener because an accepted socket inherits it; the small window fills soon and
  // pushes back on the stack.
  int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A plain int is enough, since the test reads it after joining the acceptor thread.
  int afd = -1;
  sarn::testing::ScopedThread acceptor([&] { afd = ::accept(lfd, nullptr, nullptr); },  // never reads
                                       [&] { ::shutdown(lfd, SHUT_RDWR); });
  auto r = f.open({f.tun->kernel_address(), port});
  ASSERT_TRUE(r.ok());
  auto ends = std::move(r.value());
  const Chunk chunk(1600, 0x42);  // one client read's worth
  std::size_t queued = 0;
  // Keep offering 1600-byte chunks until the channel stays full across passes.
  int full_passes = 0;
  ASSERT_TRUE(f.until([&] {
    for (;;) {
      auto [why2, permit] = ends.to_tunnel.try_reserve();
      if (!permit) break;
      permit->send(chunk);
      queued += chunk.size();
    }
    // One full result may be momentary, so the count restarts whenever there is room. More than
    // 200 full passes in a row mean that nothing drains any longer.
    full_passes = ends.to_tunnel.try_reserve().first == Reserve::Full ? full_passes + 1 : 0;
    return full_passes > 200;
  }, 60s));
  acceptor.join();
  auto& st = f.carrier->streams.at(0);
  auto& sock = f.carrier->netstack->socket_mut(st.handle);
  EXPECT_FALSE(sock.can_send());
  // The socket buffer must be filled to its limit, not just temporarily unable to send.
  EXPECT_EQ(sock.send_queue(), netstack::kSocketBuffer);
  // pending_off marks how much of the pending chunk the socket has taken, so the difference is
  // what still waits.
  EXPECT_LE(st.pending.size() - st.pending_off, chunk.size()) << "at most one chunk waits in pending";
  // 64 chunks of 1600 bytes are exactly 100 KiB, so a larger total shows that data also moved on
  // beyond a channel of 64 entries.
  EXPECT_GT(queued, std::size_t{100} * 1024);
  // The channel is full at its bound, so the front's next send waits.
  EXPECT_EQ(ends.to_tunnel.try_reserve().first, Reserve::Full);
  ::close(afd);
  ::close(lfd);
}
