// The bridge on a datagram socket pair standing in for the TUN device (one datagram per packet):
// mapped DNS, UDP through a SOCKS5 association, resets, bad input, the run's life cycle.
#include "packet_bridge/bridge.hpp"
#include "packet_bridge/hev_socks5_tunnel.h"
#include "packet_bridge/mapped_dns.hpp"

#include "support/bridge_harness.hpp"
#include "support/packets.hpp"
#include "support/test_peers.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <random>
#include <thread>

namespace sarn::bridge {
namespace {
using testing::ep;
using testing::ip;
using namespace std::chrono_literals;

// The bridge holds fds_[0] as its device and the test uses fds_[1], playing the application and,
// in the TCP test, the listener's side as well. A datagram socket keeps packet boundaries, so one
// send is one packet and one recv returns one packet. SetUp does not start the bridge: each test
// calls start() itself, so it can first set options or make the SOCKS server refuse.
class BridgePair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0);
    // Port 0 lets the system choose a free port, so tests ask port() for the real one. The
    // echo.test entry gives the server an address for a name that public DNS does not have.
    socks_ = std::make_unique<testing::Socks5TestServer>(
        testing::Socks5TestServer::Options{"127.0.0.1", 0, {{"echo.test", "127.0.0.1"}}});
    echo_ = std::make_unique<testing::UdpEchoServer>("127.0.0.1", 0);
  }
  void TearDown() override {
    // The bridge works on fds_[0], so it must be gone before the descriptor closes. Otherwise the
    // number could be reused for another file while the run still reads it.
    bridge_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }
  // make_unique builds the new bridge before the assignment destroys the old one. A test that
  // starts twice must therefore call stop() in between, because a second run in the same process
  // is refused.
  void start(RunOptions o = {}) {
    bridge_ = std::make_unique<testing::BridgeThread>(testing::provider_yaml(socks_->port()), fds_[0], o);
    ASSERT_TRUE(running()) << bridge_->error();
  }
  void send(const std::vector<uint8_t>& pkt) { ASSERT_EQ(::send(fds_[1], pkt.data(), pkt.size(), 0), (ssize_t)pkt.size()); }
  // The next packet the bridge writes, or empty after `ms`.
  std::vector<uint8_t> next(int ms = 3000) {
    pollfd p{fds_[1], POLLIN, 0};
    // A timeout and a poll error both end as an empty vector, so a missing packet shows up as a
    // failed parse instead of a hang.
    if (poll(&p, 1, ms) <= 0) return {};
    // Larger than the biggest IPv4 packet (65535 bytes), so recv cannot cut a datagram short.
    std::vector<uint8_t> b(70000);
    ssize_t n = recv(fds_[1], b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  uint32_t resolve(const std::string& name) {
    send(testing::udp_packet(ep("198.18.0.1", 5353), ep("198.18.0.2", 53), testing::dns_query(7, name, kDnsTypeA)));
    auto r = next();
    Packet p;
    EXPECT_EQ(parse_packet(r, p), ParseStatus::ok);
    // The address is read from the last four bytes of the packet, which works because the A
    // record's data ends the message.
    const uint8_t* a = r.data() + p.length - 4;
    return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 | a[3];
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<testing::Socks5TestServer> socks_;
  std::unique_ptr<testing::UdpEchoServer> echo_;
  std::unique_ptr<testing::BridgeThread> bridge_;
};

TEST_F(BridgePair, AnswersMappedDnsAndCountsBothWays) {
  start();
  auto query = testing::udp_packet(ep("198.18.0.1", 5353), ep("198.18.0.2", 53), testing::dns_query(0x4242, "Web.Test", kDnsTypeA));
  send(query);
  auto reply = next();
  Packet p;
  ASSERT_EQ(parse_packet(reply, p), ParseStatus::ok);
  EXPECT_EQ(p.source(), ep("198.18.0.2", 53));
  EXPECT_EQ(p.destination(), ep("198.18.0.1", 5353));
  // Summing a packet together with its stored checksum gives 0 when the checksum is right.
  EXPECT_EQ(testing::l4_checksum(reply), 0);
  EXPECT_TRUE(testing::ipv4_header_ok(reply));
  const uint8_t* msg = reply.data() + p.payload_offset;
  // Byte 0 of a DNS message is the high half of the query's ID, which the answer must repeat. Byte
  // 7 is the low half of the answer count.
  EXPECT_EQ(msg[0], 0x42);
  EXPECT_EQ(msg[7], 1);
  const uint8_t* a = reply.data() + p.length - 4;
  EXPECT_EQ(a[0], 100);
  EXPECT_EQ(a[1] & 0xc0, 64);
  size_t tp = 0, tb = 0, rp = 0, rb = 0;
  hev_socks5_tunnel_stats(&tp, &tb, &rp, &rb);
  // Sent means read from the device and received means written to it. The byte counts cover whole
  // IP packets, headers included.
  EXPECT_EQ(tp, 1u);
  EXPECT_EQ(tb, query.size());
  EXPECT_EQ(rp, 1u);
  EXPECT_EQ(rb, reply.size());

  send(testing::udp_packet(ep("198.18.0.1", 5354), ep("198.18.0.2", 53), testing::dns_query(1, "web.test", kDnsTypeAAAA)));
  auto empty = next();
  ASSERT_EQ(parse_packet(empty, p), ParseStatus::ok);
  // The low four bits of byte 3 are the response code. Code 0 with no answers says that the name
  // exists without an IPv6 address, so the application can go on with IPv4; an error code could
  // make it give up on the name.
  EXPECT_EQ(empty[p.payload_offset + 3] & 0x0f, 0);
  EXPECT_EQ(empty[p.payload_offset + 7], 0);
}

TEST_F(BridgePair, RelaysUdpThroughAnAssociation) {
  start();
  const std::vector<uint8_t> payload{'p', 'i', 'n', 'g'};
  send(testing::udp_packet(ep("198.18.0.1", 6000), ep("127.0.0.1", echo_->port()), payload));
  auto r = next();
  Packet p;
  ASSERT_EQ(parse_packet(r, p), ParseStatus::ok);
  EXPECT_EQ(p.source(), ep("127.0.0.1", echo_->port()));
  EXPECT_EQ(p.destination(), ep("198.18.0.1", 6000));
  // Compares up to the end of the packet, so stray bytes after the payload fail too.
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + static_cast<long>(p.payload_offset), r.end()), payload);
  EXPECT_EQ(testing::l4_checksum(r), 0);
  // A second datagram of the same source reuses the association.
  send(testing::udp_packet(ep("198.18.0.1", 6000), ep("127.0.0.1", echo_->port()), payload));
  ASSERT_FALSE(next().empty());
  size_t udp_requests = 0;
  // rfind(..., 0) == 0 is a prefix test whose bool adds 0 or 1. The space after UDP matters: an
  // entry starting with "UDP-TO" does not match.
  for (auto& req : socks_->requests()) udp_requests += req.rfind("UDP ", 0) == 0;
  EXPECT_EQ(udp_requests, 1u);
}

TEST_F(BridgePair, UdpToAMappedAddressCarriesTheName) {
  start();
  const uint32_t mapped = resolve("echo.test");
  const Endpoint m{IpAddr::v4(mapped), echo_->port()};
  send(testing::udp_packet(ep("198.18.0.1", 6001), m, {1, 2, 3}));
  auto r = next();
  Packet p;
  ASSERT_EQ(parse_packet(r, p), ParseStatus::ok);
  EXPECT_EQ(p.source(), m);  // the answer seems to come from the mapped address the application used
  EXPECT_TRUE(socks_->saw("UDP-TO echo.test:" + std::to_string(echo_->port())));
}

TEST_F(BridgePair, RewritesTcpTowardsTheListenerAndBack) {
  start();
  const Endpoint app = ep("198.18.0.1", 40000), remote = ep("10.0.0.1", 80);
  send(testing::tcp_packet(app, remote, kTcpSyn, 100, 0, {}));
  auto fwd = next();
  Packet p;
  ASSERT_EQ(parse_packet(fwd, p), ParseStatus::ok);
  EXPECT_EQ(p.src, ip("198.19.255.254"));
  EXPECT_EQ(p.dst, ip("198.18.0.1"));
  EXPECT_EQ(p.tcp_flags, kTcpSyn);
  EXPECT_EQ(p.seq, 100u);
  EXPECT_EQ(testing::l4_checksum(fwd), 0);
  EXPECT_TRUE(testing::ipv4_header_ok(fwd));
  // The listener's answer goes back as if from the remote end.
  send(testing::tcp_packet(p.destination(), p.source(), kTcpSyn | kTcpAck, 900, 101, {}));
  auto back = next();
  Packet q;
  ASSERT_EQ(parse_packet(back, q), ParseStatus::ok);
  EXPECT_EQ(q.source(), remote);
  EXPECT_EQ(q.destination(), app);
  EXPECT_EQ(q.ack, 101u);
  EXPECT_EQ(testing::l4_checksum(back), 0);
  // A retransmitted SYN keeps its fake port.
  send(testing::tcp_packet(app, remote, kTcpSyn, 100, 0, {}));
  auto again = next();
  Packet r;
  ASSERT_EQ(parse_packet(again, r), ParseStatus::ok);
  // With another port the listener would take the repeated SYN for a second connection.
  EXPECT_EQ(r.sport, p.sport);
  // Three packets went each way over the socket, but only the application's side is counted: the
  // SYN-ACK from the listener is no upload, and the two SYNs rewritten for the listener are no
  // download.
  const Stats s = stats();
  EXPECT_EQ(s.tx_packets, 2u);  // the application's two SYNs
  EXPECT_EQ(s.rx_packets, 1u);  // the SYN-ACK towards it
  // The listener talking to a fake port the table does not know is reset, and that is not download.
  const Endpoint unknown{p.src, static_cast<uint16_t>(p.sport + 7)};
  send(testing::tcp_packet(p.destination(), unknown, kTcpAck | kTcpFin, 900, 101, {}));
  auto rst = next();
  Packet q2;
  ASSERT_EQ(parse_packet(rst, q2), ParseStatus::ok);
  EXPECT_EQ(q2.source(), unknown);
  EXPECT_EQ(q2.destination(), p.destination());
  EXPECT_TRUE(q2.tcp_flags & kTcpRst);
  EXPECT_EQ(stats().rx_packets, 1u);
}

TEST_F(BridgePair, ResetsTcpThatCannotBeCarried) {
  start();
  struct Case {
    const char* name;
    Endpoint dst;
    uint8_t flags;
  } cases[] = {
      {"segment of no flow", ep("10.0.0.1", 80), kTcpAck | kTcpPsh},
      {"mapped address standing for nothing", ep("100.64.9.9", 80), kTcpSyn},
      {"the DNS address", ep("198.18.0.2", 53), kTcpSyn},
      {"the fake source", ep("198.19.255.254", 1234), kTcpSyn},
  };
  for (const auto& c : cases) {
    send(testing::tcp_packet(ep("198.18.0.1", 41000), c.dst, c.flags, 5, 6, {}));
    auto r = next();
    Packet p;
    ASSERT_EQ(parse_packet(r, p), ParseStatus::ok) << c.name;
    EXPECT_TRUE(p.tcp_flags & kTcpRst) << c.name;
    EXPECT_EQ(p.source(), c.dst) << c.name;
    EXPECT_EQ(testing::l4_checksum(r), 0) << c.name;
  }
  const DropStats d = drop_stats();
  EXPECT_EQ(d.no_flow, 1u);
  EXPECT_EQ(d.unmapped, 1u);
  EXPECT_EQ(d.own_address, 2u);
  // A reset is never answered with a reset.
  send(testing::tcp_packet(ep("198.18.0.1", 41000), ep("10.0.0.1", 80), kTcpRst, 5, 0, {}));
  // Silence can only be shown by waiting, so a short limit replaces the default three seconds.
  EXPECT_TRUE(next(200).empty());
}

TEST_F(BridgePair, BadPacketsAreCountedAndTheBridgeCarriesOn) {
  start();
  auto good = testing::udp_packet(ep("198.18.0.1", 7000), ep("10.0.0.1", 9), {1, 2, 3});
  auto frag = good;
  // Sets the "more fragments" bit in the IPv4 flags.
  frag[6] = 0x20;
  auto icmp = good;
  // Byte 9 is the IPv4 protocol field, and 1 is ICMP.
  icmp[9] = 1;
  send({});
  send({0x45, 0, 0});
  send(frag);
  send(icmp);
  // Version nibble 7, in a packet long enough for a minimal IPv4 header, so length alone does not
  // rule it out.
  send({0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  // The fixed seed makes every run send the same junk.
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(rng() % 100);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Forces version 4 or 6 in turn, so the junk gets past the version check. The low nibble, the
    // header length in IPv4, stays random.
    if (!junk.empty()) junk[0] = static_cast<uint8_t>((i % 2 ? 0x40 : 0x60) | (junk[0] & 0x0f));
    send(junk);
  }
  // Still answering.
  EXPECT_TRUE(IpAddr::v4(resolve("still.alive")).v4_host() >> 22 == (0x64400000u >> 22));
  // The socket pair keeps order, so by the time resolve() had its answer, the bridge had read all
  // the junk. The limits below are lower bounds because random packets can land in several
  // counters.
  const DropStats d = drop_stats();
  EXPECT_GE(d.truncated, 2u);
  EXPECT_GE(d.fragment, 1u);
  EXPECT_GE(d.unsupported, 1u);
  EXPECT_GE(d.malformed, 1u);
  EXPECT_GT(d.truncated + d.malformed + d.unsupported, 1500u);
}

TEST_F(BridgePair, RefusedAssociationDropsTheDatagram) {
  socks_->refuse_with(2);
  RunOptions o;
  o.tick = 20ms;
  start(o);
  send(testing::udp_packet(ep("198.18.0.1", 6002), ep("127.0.0.1", echo_->port()), {1}));
  // No packet announces the refusal, so the counter is polled, for about five seconds at most.
  for (int i = 0; i < 500 && drop_stats().socks_failed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(next(100).empty());
  EXPECT_EQ(drop_stats().socks_failed, 1u);
  EXPECT_EQ(drop_stats().udp_dropped, 1u);
  // Once the server accepts again, a new association works.
  socks_->refuse_with(0);
  // The same source port as before: the refused association must not linger and block this source.
  send(testing::udp_packet(ep("198.18.0.1", 6002), ep("127.0.0.1", echo_->port()), {1}));
  EXPECT_FALSE(next().empty());
}

TEST_F(BridgePair, IdleAssociationsClose) {
  RunOptions o;
  o.tick = 20ms;
  o.udp_idle = 100ms;
  start(o);
  send(testing::udp_packet(ep("198.18.0.1", 6003), ep("127.0.0.1", echo_->port()), {1}));
  // The echo proves that a relay was open. Without it, a count of zero below could mean that none
  // ever existed.
  ASSERT_FALSE(next().empty());
  for (int i = 0; i < 1000 && socks_->active_relays() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(socks_->active_relays(), 0u);
}

TEST_F(BridgePair, QuitsPromptlyAndRunsAgain) {
  start();
  resolve("one.test");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge_->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(running());
  EXPECT_EQ(stats().tx_packets, 1u);  // the last run's counters stay readable
  start();
  // A new run starts its counters from zero.
  EXPECT_EQ(stats().tx_packets, 0u);
  EXPECT_NE(resolve("two.test"), 0u);
  // One bridge per process.
  std::string err;
  // The refused second run must report its error and leave the first one working.
  EXPECT_EQ(run(testing::provider_yaml(socks_->port()), fds_[0], {}, &err), -1);
  EXPECT_EQ(err, "a bridge is already running in this process");
  EXPECT_TRUE(running());
}

// A run on a thread of its own; its result once it returns.
class RunThread {
 public:
  // The body may finish before get_future() is called; the promise keeps the value, so nothing is
  // lost.
  template <typename F>
  explicit RunThread(F body) : thread_([this, body] { promise_.set_value(body()); }) { result_ = promise_.get_future(); }
  // Quits up to 100 times, 50 ms apart, since a quit that comes before the run has begun stops
  // nothing. If the result is already there, no quit is sent. After about five seconds the thread
  // is detached, because destroying a joinable std::thread ends the process.
  ~RunThread() {
    // A run that never returned is quit so the test ends instead of hanging in the join.
    for (int i = 0; i < 100 && result_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) quit();
    if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      thread_.join();
    else
      thread_.detach();
  }
  // The run's result, or none when it did not return within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  // Declared before thread_, so the promise exists when the thread starts.
  std::promise<int> promise_;
  // Shared, because get() on a plain future would leave it invalid, and the destructor still waits
  // on it after wait() has returned the result.
  std::shared_future<int> result_;
  std::thread thread_;
};

// Covers a stop made before the run exists and one that lands somewhere in its start-up. Fifty
// rounds each vary the timing.
TEST_F(BridgePair, AStopThroughTheHandleIsNeverLost) {
  const std::string yaml = testing::provider_yaml(socks_->port());
  enum class When { before_the_thread, right_after_the_thread };
  for (When when : {When::before_the_thread, When::right_after_the_thread}) {
    for (int round = 0; round < 50; ++round) {
      StopHandle stop;
      if (when == When::before_the_thread) stop.request_stop();
      // The run gets a copy of the handle, so a request on the test's own handle must reach the
      // copies.
      RunThread t([&, stop] { return run(yaml, fds_[0], stop); });
      // In the first case this is a second request, which must change nothing.
      stop.request_stop();
      const auto code = t.wait(1000ms);
      ASSERT_TRUE(code.has_value()) << "round " << round << ": the run did not end within a second";
      EXPECT_EQ(*code, 0) << last_error();
    }
  }
  // The device is left as it was found, and the next run serves.
  start();
  EXPECT_NE(resolve("after.stops"), 0u);
}

TEST_F(BridgePair, CQuitRacingTheStartEndsTheRun) {
  const std::string yaml = testing::provider_yaml(socks_->port());
  for (int round = 0; round < 50; ++round) {
    RunThread t([&] {
      return hev_socks5_tunnel_main_from_str(reinterpret_cast<const unsigned char*>(yaml.data()),
                                             static_cast<unsigned>(yaml.size()), fds_[0]);
    });
    // A quit before the thread entered main has nothing to stop; one after it must never be lost.
    std::optional<int> code;
    // Allows up to 1000 quits, each followed by a wait of 1 ms, and stops once main has returned.
    // Several quits may hit the same run, and it must still return 0.
    for (int i = 0; i < 1000 && !code; ++i) {
      hev_socks5_tunnel_quit();
      code = t.wait(1ms);
    }
    ASSERT_TRUE(code.has_value()) << "round " << round << ": main did not return";
    EXPECT_EQ(*code, 0) << last_error();
  }
  EXPECT_FALSE(running());
}

// Needs no device or server, as every run is refused at the start. Each row has one thing wrong:
// bad YAML with descriptor 0, or good YAML with a bad descriptor. The C function returns only a
// number, so the reason is read from last_error().
TEST(BridgeMain, RefusesBadConfigurationAndDescriptors) {
  struct Case {
    std::string yaml;
    int fd;
    std::string error;
  } cases[] = {
      {"tunnel:\n  ipv4: 198.18.0.1\nsocks5:\n  address: '127.0.0.1'\n", 0,
       "invalid configuration: socks5.port is missing"},
      {"tunnel:\n  ipv4: 198.18.0.1\nsocks5:\n  address: '127.0.0.1'\n  port: nope\n", 0,
       "invalid configuration: socks5.port must be a number from 1 to 65535 (got 'nope')"},
      {testing::provider_yaml(1085), -1, "invalid TUN descriptor -1"},
      {testing::provider_yaml(1085), 987, "the TUN descriptor 987 is not open"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(hev_socks5_tunnel_main_from_str(reinterpret_cast<const unsigned char*>(c.yaml.data()),
                                              static_cast<unsigned>(c.yaml.size()), c.fd),
              0);
    EXPECT_EQ(last_error(), c.error);
    EXPECT_FALSE(running());
  }
  EXPECT_NE(hev_socks5_tunnel_main_from_str(nullptr, 5, 0), 0);
  hev_socks5_tunnel_quit();  // nothing runs: nothing happens
  hev_socks5_tunnel_stats(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace sarn::bridge
