// The stack against the Linux kernel's TCP through a TUN device in a private network namespace.
#include "netns_harness.hpp"
#include "tcp_segments.hpp"

#include <gtest/gtest.h>
#include <runtime/testing/scoped_thread.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace wgtcp;
using namespace wgtcp::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = 1 << 20;

// Drives the stack from the test thread: packets in and out of the TUN device, then a poll. The
// stack's clock is the real one plus `skew`, so a test can jump over long time-outs.
struct Driver {
  NetnsTun& tun;
  NetStack& stack;
  std::chrono::nanoseconds skew{0};

  StackTime now() const { return std::chrono::steady_clock::now() + skew; }
  void step(std::chrono::milliseconds wait = 1ms) {
    tun.exchange(stack, wait);
    stack.poll(now());
    tun.exchange(stack, 0ms);
  }
  template <typename Pred>
  bool until(Pred done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      step();
    }
    return true;
  }
};

std::unique_ptr<NetStack> stack_for(NetnsTun& tun) {
  const bool v6 = tun.stack_address().is_v6();
  auto r = NetStack::create(tun.stack_address(), v6 ? 64 : 24, tun.kernel_address(), 1380,
                            std::chrono::steady_clock::now());
  // Throws rather than return null: the test then fails there instead of crashing on a null stack.
  if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error("no stack: " + *e);
  return std::move(std::get<0>(r));
}

// Sends crafted segments in the middle of a transfer, built from the connection's live numbers:
// the wrapped and far-off ones the segment check refuses, a reset lwIP ignores, and the kernel's
// last ACK again with a small MSS option. None may disturb the transfer.
class Meddler {
 public:
  void attach(NetnsTun& tun) {
    kernel_ = tun.kernel_address();
    stack_ = tun.stack_address();
    tun.tap = [this](const Packet& p, bool to_kernel) {
      if (auto s = parse_tcp(p)) (to_kernel ? ours_ : theirs_) = *s;
    };
  }
  void step(NetStack& st) {
    if (!ours_ || !theirs_ || (theirs_->flags & (kSyn | kRst)) || !(ours_->flags & kAck)) return;
    // What the stack expects next; it may have taken up to a window more since it said so.
    const std::uint32_t n = ours_->ack;
    const TcpSeg k = *theirs_;
    const std::uint32_t k_next = k.seq + static_cast<std::uint32_t>(k.payload) + ((k.flags & kFin) ? 1 : 0);
    auto push = [&](std::uint32_t seq, std::size_t len, std::uint8_t flags, std::span<const std::uint8_t> opts = {}) {
      const std::vector<std::uint8_t> filler(len, 0xEE);
      st.device().push_inbound(make_segment(kernel_, stack_, k.sport, k.dport, seq, k.ack, flags, filler, opts, k.window));
    };
    push(n + 0x80000000, 0, kAck | kFin);
    push(n + 0x80000000, 1, kAck);
    push(n + 0x100000, 100, kAck);
    push(n - 0x100000, 1000, kAck);
    push(n + 0x80000000, 0, kRst);
    const std::uint8_t mss[] = {2, 4, 0, 100};
    push(k_next, 0, kAck, mss);
    ++rounds_;
  }
  int rounds() const { return rounds_; }

 private:
  asio::ip::address kernel_, stack_;
  std::optional<TcpSeg> ours_, theirs_;
  int rounds_ = 0;
};

struct Client {
  SocketHandle h = 0;
  std::uint64_t k = 0;
  Pattern out{0}, in{0};
  std::size_t sent = 0;  // including the 8-byte id
  std::size_t got = 0;
  bool closed_send = false;
  bool finished = false;
  bool bad = false;
};

void run_transfer(bool ipv6, int connections, Meddler* meddler = nullptr) {
  std::string why;
  auto tun = NetnsTun::create(ipv6, why);
  if (!tun) GTEST_SKIP() << why;
  auto stack = stack_for(*tun);
  ASSERT_TRUE(stack);
  if (meddler) meddler->attach(*tun);
  EchoPatternServer server(*tun, connections);
  Driver d{*tun, *stack};

  std::vector<Client> clients(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    auto& c = clients[static_cast<std::size_t>(i)];
    c.k = static_cast<std::uint64_t>(i);
    c.out = Pattern(c.k);
    c.in = Pattern(c.k + 1000);
    auto r = stack->connect({tun->kernel_address(), server.port()});
    ASSERT_TRUE(std::holds_alternative<SocketHandle>(r));
    c.h = std::get<SocketHandle>(r);
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  const auto end = std::chrono::steady_clock::now() + 150s;
  std::size_t done = 0;
  while (done < clients.size() && std::chrono::steady_clock::now() < end) {
    d.step();
    if (meddler) meddler->step(*stack);
    for (auto& c : clients) {
      if (c.finished) continue;
      auto& s = stack->socket_mut(c.h);
      // Out: the id, then 1 MiB, then a half-close.
      while (!c.closed_send && s.can_send()) {
        std::size_t n = 0;
        if (c.sent < 8) {
          auto id = c.k;
          auto r = s.send_slice({reinterpret_cast<const std::uint8_t*>(&id) + c.sent, 8 - c.sent});
          n = std::get<std::size_t>(r);
        } else {
          const std::size_t want = std::min(buf.size(), kMiB + 8 - c.sent);
          Pattern probe = c.out;
          for (std::size_t i = 0; i < want; ++i) buf[i] = probe.next();
          n = std::get<std::size_t>(s.send_slice({buf.data(), want}));
          for (std::size_t i = 0; i < n; ++i) c.out.next();
        }
        if (n == 0) break;
        c.sent += n;
        if (c.sent == kMiB + 8) {
          s.close();
          c.closed_send = true;
        }
      }
      // In: verify against the pattern until the server's FIN.
      for (;;) {
        auto r = s.recv_slice(buf);
        if (std::holds_alternative<SocketError>(r)) {
          c.finished = true;
          ++done;
          break;
        }
        const std::size_t n = std::get<std::size_t>(r);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) c.bad = c.bad || buf[i] != c.in.next();
        c.got += n;
      }
    }
  }
  if (done != clients.size()) {
    // Which connections stalled, how far they got and in what state, to tell a stall from slowness.
    std::string stalled;
    for (const auto& c : clients)
      if (!c.finished)
        stalled += " [" + std::to_string(c.k) + ": sent " + std::to_string(c.sent) + " got " + std::to_string(c.got) +
                   " " + to_string(stack->socket_mut(c.h).state()) + " server " + std::to_string(server.result(c.k)) + "]";
    const auto& n = stack->counters();
    FAIL() << "transfers did not finish in time: " << done << " of " << clients.size() << " done; stalled" << stalled
           << "; packets in " << n.packets_in << " out " << n.packets_out << " dropped " << n.packets_dropped
           << " refused " << n.segments_refused << " timeouts " << n.timeouts;
  }
  if (meddler) {
    // Four of each round are refused while the connection is open (the last rounds may meet it
    // in time-wait, where lwIP answers them itself).
    EXPECT_GE(stack->counters().segments_refused, 4u * static_cast<std::uint64_t>(std::max(0, meddler->rounds() - 2)));
  }
  // Let the last ACKs and FINs through, then check both ends.
  d.until([&] {
    for (auto& c : clients) {
      const auto st = stack->socket_mut(c.h).state();
      if (st != TcpState::TimeWait && st != TcpState::Closed) return false;
    }
    return true;
  });
  for (auto& c : clients) {
    EXPECT_FALSE(c.bad) << c.k;
    EXPECT_EQ(c.got, kMiB) << c.k;
    EXPECT_EQ(server.result(c.k), 1) << c.k;
    const auto st = stack->socket_mut(c.h).state();
    EXPECT_TRUE(st == TcpState::TimeWait || st == TcpState::Closed) << to_string(st);
  }
}

}  // namespace

TEST(NetStackKernel, HundredConnectionsMoveOneMiBEachWayIPv4) { run_transfer(false, 100); }

TEST(NetStackKernel, TenConnectionsMoveOneMiBEachWayIPv6) { run_transfer(true, 10); }

TEST(NetStackKernel, CraftedSegmentsDuringATransferChangeNothing) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Meddler meddler;
    run_transfer(v6, 1, &meddler);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    EXPECT_GT(meddler.rounds(), 5);
  }
}

TEST(NetStackKernel, PeerClosesFirstWhileWeKeepSending) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  auto stack = stack_for(*tun);
  ASSERT_TRUE(stack);
  std::uint16_t port = 0;
  const int lfd = tun->listen_tcp(port);
  ASSERT_GE(lfd, 0);
  std::string received;
  std::atomic<int> conn{-1};
  sarn::testing::ScopedThread server([&] {
    const int fd = conn = ::accept(lfd, nullptr, nullptr);
    write_full(fd, "bye", 3);
    ::shutdown(fd, SHUT_WR);
    char b[256];
    for (;;) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      received.append(b, static_cast<std::size_t>(n));
    }
  }, [&] { sarn::testing::unblock_sockets(lfd, conn); });
  Driver d{*tun, *stack};
  auto h = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  auto& s = stack->socket_mut(h);
  ASSERT_TRUE(d.until([&] { return s.state() == TcpState::CloseWait && s.recv_queue() == 3; }));
  std::uint8_t b[8];
  EXPECT_EQ(std::get<std::size_t>(s.recv_slice(b)), 3u);
  EXPECT_TRUE(std::holds_alternative<SocketError>(s.recv_slice(b))) << "end of stream after the peer's FIN";
  // Our direction is still open.
  ASSERT_TRUE(s.can_send());
  const std::string msg = "still talking";
  EXPECT_EQ(std::get<std::size_t>(s.send_slice({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()})),
            msg.size());
  s.close();
  EXPECT_EQ(s.state(), TcpState::LastAck);
  ASSERT_TRUE(d.until([&] { return s.state() == TcpState::Closed; }));
  server.join();
  ::close(conn);
  ::close(lfd);
  EXPECT_EQ(received, msg);
}

// A request-answer protocol whose both ends write in two small pieces, as interactive programs do:
// our second piece may not wait for the kernel's delayed acknowledgement of the first (about 40 ms
// under Nagle's rule). The fastest of several rounds is compared, so a slow scheduler alone cannot
// fail it.
TEST(NetStackKernel, SmallPiecesLeaveWithoutWaitingForAcknowledgements) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  auto stack = stack_for(*tun);
  ASSERT_TRUE(stack);
  std::uint16_t port = 0;
  const int lfd = tun->listen_tcp(port);
  ASSERT_GE(lfd, 0);
  std::atomic<int> conn{-1};
  sarn::testing::ScopedThread server([&] {
    const int fd = conn = ::accept(lfd, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ask[2];
    while (::recv(fd, ask, sizeof ask, MSG_WAITALL) == 2) {
      write_full(fd, "a", 1);
      std::this_thread::sleep_for(2ms);
      write_full(fd, "b", 1);
    }
  }, [&] { sarn::testing::unblock_sockets(lfd, conn); });
  Driver d{*tun, *stack};
  auto h = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  auto& s = stack->socket_mut(h);
  ASSERT_TRUE(d.until([&] { return s.state() == TcpState::Established; }));
  const std::uint8_t q = 'q';
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 12; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(std::get<std::size_t>(s.send_slice({&q, 1})), 1u);
    for (const auto until = start + 2ms; std::chrono::steady_clock::now() < until;) d.step();
    ASSERT_EQ(std::get<std::size_t>(s.send_slice({&q, 1})), 1u);
    ASSERT_TRUE(d.until([&] { return s.recv_queue() >= 2; }, 5s));
    std::uint8_t got[2];
    ASSERT_EQ(std::get<std::size_t>(s.recv_slice(got)), 2u);
    EXPECT_EQ(std::string(got, got + 2), "ab");
    if (round >= 4) fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(fastest, 30ms);
  s.close();
  ASSERT_TRUE(d.until([&] { return s.state() == TcpState::FinWait2; }));  // the server saw the end
  server.join();
  ::close(conn);
  ::close(lfd);
}

// The kernel as sender sees the stack's whole 256 KiB buffer as window: the stack's SYN carries the
// scale a 256 KiB window needs (an unscaled 16-bit window stops at 64 KiB a round trip), and an
// application that does not read gets exactly the buffer before the kernel must wait.
TEST(NetStackKernel, TheWindowCoversTheWholeBuffer) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  auto stack = stack_for(*tun);
  ASSERT_TRUE(stack);
  std::uint16_t port = 0;
  const int lfd = tun->listen_tcp(port);
  ASSERT_GE(lfd, 0);
  std::atomic<int> conn{-1};
  std::atomic<int> scale{-1};
  sarn::testing::ScopedThread server([&] {
    const int fd = conn = ::accept(lfd, nullptr, nullptr);
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) scale = info.tcpi_snd_wscale;
    std::vector<char> block(1 << 20, 'w');
    write_full(fd, block.data(), block.size());  // blocks once the stack's buffer is full
  }, [&] { sarn::testing::unblock_sockets(lfd, conn); });
  Driver d{*tun, *stack};
  auto h = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  auto& s = stack->socket_mut(h);
  ASSERT_TRUE(d.until([&] { return s.recv_queue() == netstack::kSocketBuffer; }, 10s));
  for (int i = 0; i < 50; ++i) d.step();
  EXPECT_EQ(s.recv_queue(), netstack::kSocketBuffer);  // and not a byte more
  EXPECT_EQ(scale.load(), 3);
  d.skew += 31s;  // past the inactivity limit: the stack's RST ends the kernel's write
  d.step();
  server.join();
  ::close(conn);
  ::close(lfd);
}

TEST(NetStackKernel, ResetAndRefusalCloseTheSocket) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  auto stack = stack_for(*tun);
  ASSERT_TRUE(stack);
  Driver d{*tun, *stack};
  // Refused: nothing listens on the port.
  std::uint16_t port = 0;
  const int probe = tun->listen_tcp(port);
  ::close(probe);
  auto refused = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  ASSERT_TRUE(d.until([&] { return stack->socket_mut(refused).state() == TcpState::Closed; }));

  // Reset: the server accepts, sends a little, then aborts with a zero linger.
  const int lfd = tun->listen_tcp(port);
  std::atomic<bool> sent{false};
  std::atomic<bool> abort_now{false};
  sarn::testing::ScopedThread server([&] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    write_full(fd, "data", 4);
    sent = true;
    while (!abort_now) std::this_thread::sleep_for(1ms);
    struct linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }, [&] {
    abort_now = true;
    ::shutdown(lfd, SHUT_RDWR);
  });
  auto h = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  auto& s = stack->socket_mut(h);
  ASSERT_TRUE(d.until([&] { return s.recv_queue() == 4; }));
  abort_now = true;
  ASSERT_TRUE(d.until([&] { return s.state() == TcpState::Closed; }));
  EXPECT_FALSE(s.can_recv()) << "a reset connection delivers nothing more";
  server.join();
  ::close(lfd);
}

TEST(NetStackKernel, SilentPeerTimesOutAndKeepAliveKeepsALivePeer) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  auto stack = stack_for(*tun);
  ASSERT_TRUE(stack);
  std::uint16_t port = 0;
  const int lfd = tun->listen_tcp(port);
  std::vector<int> accepted;
  sarn::testing::ScopedThread acceptor([&] {
    for (int i = 0; i < 2; ++i) accepted.push_back(::accept(lfd, nullptr, nullptr));
  }, [&] { ::shutdown(lfd, SHUT_RDWR); });
  Driver d{*tun, *stack};
  auto live = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  auto silent = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  ASSERT_TRUE(d.until([&] {
    return stack->socket_mut(live).state() == TcpState::Established &&
           stack->socket_mut(silent).state() == TcpState::Established;
  }));
  acceptor.join();
  // 45 s of stack time in 250 ms steps with the kernel answering: keep-alive probes get ACKs.
  for (int i = 0; i < 180; ++i) {
    d.skew += 250ms;
    const auto sent = stack->counters().packets_out;
    d.step(0ms);
    // A probe went out: give the kernel real time to answer before stack time moves on.
    if (stack->counters().packets_out != sent) d.step(200ms);
  }
  EXPECT_EQ(stack->socket_mut(live).state(), TcpState::Established);
  EXPECT_EQ(stack->socket_mut(silent).state(), TcpState::Established);
  // Now the kernel's packets stop reaching the stack: after 30 s both are aborted.
  for (int i = 0; i < 121; ++i) {
    d.skew += 250ms;
    tun->discard_inbound();
    stack->poll(d.now());
    while (stack->device().pop_outbound()) {
    }
  }
  EXPECT_EQ(stack->socket_mut(live).state(), TcpState::Closed);
  EXPECT_EQ(stack->socket_mut(silent).state(), TcpState::Closed);
  EXPECT_EQ(stack->counters().timeouts, 2u);
  for (int fd : accepted) ::close(fd);
  ::close(lfd);
}

TEST(NetStackKernel, AbortReachesTheKernelAsReset) {
  std::string why;
  auto tun = NetnsTun::create(false, why);
  if (!tun) GTEST_SKIP() << why;
  auto stack = stack_for(*tun);
  ASSERT_TRUE(stack);
  std::uint16_t port = 0;
  const int lfd = tun->listen_tcp(port);
  std::atomic<int> err{0};
  std::atomic<int> conn{-1};
  sarn::testing::ScopedThread server([&] {
    const int fd = conn = ::accept(lfd, nullptr, nullptr);
    char b;
    if (::recv(fd, &b, 1, 0) < 0) err = errno;
  }, [&] { sarn::testing::unblock_sockets(lfd, conn); });
  Driver d{*tun, *stack};
  auto h = std::get<SocketHandle>(stack->connect({tun->kernel_address(), port}));
  ASSERT_TRUE(d.until([&] { return stack->socket_mut(h).state() == TcpState::Established; }));
  // Jump past the inactivity limit: the stack aborts and its RST reaches the kernel.
  d.skew += 31s;
  d.step();
  EXPECT_EQ(stack->socket_mut(h).state(), TcpState::Closed);
  server.join();
  EXPECT_EQ(err.load(), ECONNRESET);
  ::close(conn);
  ::close(lfd);
}
