// The bridge on a real TUN device in a network namespace: the kernel's own TCP clients (curl and
// this test's sockets) reach a web server in a second namespace through the TUN, the bridge and a
// SOCKS5 server on 127.0.0.1 whose own sockets are marked to bypass the tunnel.
#include "packet_bridge/bridge.hpp"
#include "packet_bridge/hev_socks5_tunnel.h"

#include "support/bridge_harness.hpp"
#include "support/netns.hpp"
#include "support/test_peers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sarn::bridge {
namespace {
using namespace std::chrono_literals;
using testing::sh;
using testing::sh_out;

constexpr const char* kServer4 = "10.200.0.2";
constexpr const char* kServer6 = "fd00:200::2";
constexpr uint16_t kWebPort = 8080;
constexpr uint16_t kEchoPort = 9000;

uint64_t read_counter(const std::string& ns, const std::string& dev, const char* which) {
  return std::stoull("0" + sh_out("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/statistics/" + which));
}

class BridgeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    const std::string id = std::to_string(getpid());
    client_ = std::make_unique<testing::Netns>("pbc" + id);
    server_ = std::make_unique<testing::Netns>("pbs" + id);
    ASSERT_TRUE(client_->ok() && server_->ok());
    const std::string c = "ip -n " + client_->name() + " ", s = "ip -n " + server_->name() + " ";
    const std::string va = "pbv" + id + "a", vb = "pbv" + id + "b";
    ASSERT_EQ(sh("ip link add " + va + " netns " + client_->name() + " type veth peer name " + vb + " netns " +
                 server_->name()),
              0);
    ASSERT_EQ(sh("ip netns exec " + client_->name() +
                 " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"),
              0);
    ASSERT_EQ(sh(c + "link set lo up && " + c + "addr add 10.200.0.1/24 dev " + va + " && " + c +
                 "-6 addr add fd00:200::1/64 dev " + va + " nodad && " + c + "link set " + va + " up"),
              0);
    ASSERT_EQ(sh(s + "link set lo up && " + s + "addr add 10.200.0.2/24 dev " + vb + " && " + s +
                 "-6 addr add fd00:200::2/64 dev " + vb + " nodad && " + s + "link set " + vb + " up"),
              0);

    // Web and echo servers live in the server namespace (their threads stay there).
    std::thread([this] {
      ASSERT_TRUE(server_->enter());
      web_ = std::make_unique<testing::HttpTestServer>("::", kWebPort);
      echo_ = std::make_unique<testing::UdpEchoServer>("::", kEchoPort);
    }).join();
    ASSERT_TRUE(web_ && echo_);

    // Everything else runs in the client namespace: the TUN, the SOCKS5 server, the bridge.
    ASSERT_TRUE(client_->enter());
    tun_fd_ = testing::open_tun("utun%d", tun_, offload());
    ASSERT_GE(tun_fd_, 0);
    for (const char* fam : {"", "-6 "}) {
      ASSERT_EQ(sh(c + fam + "rule add fwmark 0x5a lookup main pref 100"), 0);
      ASSERT_EQ(sh(c + fam + "rule add lookup 100 pref 200"), 0);
    }
    ASSERT_EQ(sh(c + "addr add 198.18.0.1/15 dev " + tun_ + " && " + c + "-6 addr add fd3e:91c7:b5a::1/64 dev " + tun_ +
                 " nodad && " + c + "link set " + tun_ + " mtu 1500 txqueuelen 4000 up && " + c +
                 "route add default dev " + tun_ + " table 100 && " + c + "-6 route add default dev " + tun_ +
                 " table 100"),
              0);
    socks_ = std::make_unique<testing::Socks5TestServer>(
        testing::Socks5TestServer::Options{"127.0.0.1", 0x5a, {{"web.test", kServer4}}});
    start_bridge();
  }

  void TearDown() override {
    bridge_.reset();
    socks_.reset();
    if (tun_fd_ >= 0) close(tun_fd_);
    testing::enter_initial_netns();
    web_.reset();
    echo_.reset();
    if (client_) std::filesystem::remove_all("/etc/netns/" + client_->name());
    server_.reset();
    client_.reset();
  }

  // The test peers spawn a thread per connection, which sanitizers make slow: the SOCKS5 handshake
  // gets a minute instead of the usual ten seconds.
  static RunOptions test_options() {
    RunOptions o;
    o.socks_handshake = std::chrono::seconds(60);
    return o;
  }

  void start_bridge(RunOptions opt = test_options()) {
    bridge_ = std::make_unique<testing::BridgeThread>(testing::provider_yaml(socks_->port()), tun_fd_, opt);
    ASSERT_TRUE(running()) << bridge_->error();
  }

  virtual bool offload() const { return false; }

  std::string in_client(const std::string& cmd) { return sh_out("ip netns exec " + client_->name() + " " + cmd); }

  std::unique_ptr<testing::Netns> client_, server_;
  std::unique_ptr<testing::HttpTestServer> web_;
  std::unique_ptr<testing::UdpEchoServer> echo_;
  std::unique_ptr<testing::Socks5TestServer> socks_;
  std::unique_ptr<testing::BridgeThread> bridge_;
  int tun_fd_ = -1;
  std::string tun_;
};

TEST_F(BridgeNetns, CurlReachesTheWebServerThroughTheBridge) {
  const std::string url = std::string("http://") + kServer4 + ":" + std::to_string(kWebPort) + "/";
  EXPECT_EQ(in_client("curl -s --max-time 10 " + url), "hello from sarn test web");
  EXPECT_TRUE(socks_->saw("CONNECT 10.200.0.2:8080"));
  const Stats s = stats();
  EXPECT_GT(s.tx_packets, 3u);  // SYN, ACK, request, FIN ...
  EXPECT_GT(s.rx_packets, 3u);
}

TEST_F(BridgeNetns, CurlOverIpv6) {
  const std::string url = std::string("http://[") + kServer6 + "]:" + std::to_string(kWebPort) + "/";
  EXPECT_EQ(in_client("curl -s --max-time 10 -g " + url), "hello from sarn test web");
  EXPECT_TRUE(socks_->saw("CONNECT [fd00:200::2]:8080"));
}

TEST_F(BridgeNetns, MappedDnsNamesReachTheSocksServer) {
  const std::string answer = in_client("dig +short +time=2 +tries=1 @198.18.0.2 web.test A");
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, answer.substr(0, answer.find('\n')).c_str(), &a), 1) << answer;
  EXPECT_EQ(ntohl(a.s_addr) & 0xFFC00000u, 0x64400000u) << answer;  // inside 100.64.0.0/10
  EXPECT_EQ(in_client("dig +short +time=2 +tries=1 @198.18.0.2 web.test A"), answer);  // stable
  EXPECT_EQ(in_client("dig +short +time=2 +tries=1 @198.18.0.2 web.test AAAA"), "");
  EXPECT_NE(in_client("dig +time=2 +tries=1 @198.18.0.2 web.test AAAA").find("status: NOERROR"), std::string::npos);

  // The namespace's resolver is the bridge's DNS address, as the tunnel provider sets it.
  std::filesystem::create_directories("/etc/netns/" + client_->name());
  std::ofstream("/etc/netns/" + client_->name() + "/resolv.conf") << "nameserver 198.18.0.2\n";
  EXPECT_EQ(in_client("curl -s --max-time 10 http://web.test:8080/"), "hello from sarn test web");
  EXPECT_TRUE(socks_->saw("CONNECT web.test:8080"));
  for (const auto& r : socks_->requests()) EXPECT_EQ(r.find("100."), std::string::npos) << r;
}

TEST_F(BridgeNetns, UdpEchoAndExactCounters) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  inet_pton(AF_INET, kServer4, &to.sin_addr);
  const Stats before = stats();
  constexpr int kCount = 20;
  constexpr size_t kSize = 1000;
  for (int i = 0; i < kCount; ++i) {
    std::string msg(kSize, static_cast<char>('a' + i));
    ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), (ssize_t)kSize);
    char buf[2000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, (ssize_t)kSize) << "datagram " << i;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg);
    EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, to.sin_port);
  }
  close(fd);
  const Stats after = stats();
  EXPECT_EQ(after.tx_packets - before.tx_packets, static_cast<uint64_t>(kCount));
  EXPECT_EQ(after.tx_bytes - before.tx_bytes, kCount * (kSize + 28));
  EXPECT_EQ(after.rx_packets - before.rx_packets, static_cast<uint64_t>(kCount));
  EXPECT_EQ(after.rx_bytes - before.rx_bytes, kCount * (kSize + 28));
  EXPECT_TRUE(socks_->saw("UDP-TO 10.200.0.2:9000"));

  // IPv6 goes through an association of its own.
  int fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(fd6, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(kEchoPort);
  inet_pton(AF_INET6, kServer6, &to6.sin6_addr);
  ASSERT_EQ(sendto(fd6, "ping6", 5, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6), 5);
  char buf6[16];
  sockaddr_in6 from6{};
  socklen_t len6 = sizeof from6;
  EXPECT_EQ(recvfrom(fd6, buf6, sizeof buf6, 0, reinterpret_cast<sockaddr*>(&from6), &len6), 5);
  EXPECT_EQ(std::memcmp(&from6.sin6_addr, &to6.sin6_addr, 16), 0);
  close(fd6);
  EXPECT_TRUE(socks_->saw("UDP-TO [fd00:200::2]:9000"));
}

TEST_F(BridgeNetns, CountersMatchTheBytesMoved) {
  const uint64_t kt0 = read_counter(client_->name(), tun_, "tx_bytes");
  const Stats s0 = stats();
  constexpr size_t kDown = 20'000'000;
  const std::string got = testing::http_get(kServer4, kWebPort, "/bytes/" + std::to_string(kDown), 20000);
  ASSERT_GT(got.size(), kDown);
  ASSERT_EQ(got.substr(got.size() - kDown), std::string(kDown, 'x'));
  const Stats s1 = stats();
  const uint64_t down = s1.rx_bytes - s0.rx_bytes;
  EXPECT_GE(down, kDown);
  EXPECT_LE(down, kDown + kDown / 20 + 20000);  // headers: 40 bytes per segment of up to 1460
  EXPECT_LT(s1.tx_bytes - s0.tx_bytes, kDown / 20);  // only ACKs went up

  const std::string up(5'000'000, 'u');
  const std::string curl = "curl -s --max-time 20 -H 'Expect:' --data-binary @- http://10.200.0.2:8080/sink";
  const std::string cmd = "head -c " + std::to_string(up.size()) + " /dev/zero | ip netns exec " + client_->name() + " " + curl;
  EXPECT_EQ(sh_out(cmd), std::to_string(up.size()));
  const Stats s2 = stats();
  EXPECT_GE(s2.tx_bytes - s1.tx_bytes, up.size());
  EXPECT_LE(s2.tx_bytes - s1.tx_bytes, up.size() + up.size() / 20 + 20000);

  // Every packet the kernel sent into the TUN was read: the application's (tx) and the listener's
  // (rewritten to the application, rx), give or take the kernel's own IPv6 chatter. (With offload the
  // kernel counts a segmented packet once, the bridge by what it stands for on the wire.)
  if (offload()) return;
  const uint64_t kt1 = read_counter(client_->name(), tun_, "tx_bytes");
  const uint64_t ours = (s2.tx_bytes - s0.tx_bytes) + (s2.rx_bytes - s0.rx_bytes);
  EXPECT_GE(kt1 - kt0, ours);
  EXPECT_LE(kt1 - kt0, ours + 4000);
}

TEST_F(BridgeNetns, CopyingRelayCarriesBothWays) {
  // The relay without pipes, as when descriptors run short.
  EXPECT_EQ(bridge_->stop(), 0);
  RunOptions opt = test_options();
  opt.splice = false;
  start_bridge(opt);
  constexpr size_t kDown = 5'000'000;
  const std::string got = testing::http_get(kServer4, kWebPort, "/bytes/" + std::to_string(kDown), 20000);
  ASSERT_GT(got.size(), kDown);
  EXPECT_EQ(got.substr(got.size() - kDown), std::string(kDown, 'x'));
  const std::string cmd = "head -c 3000000 /dev/zero | ip netns exec " + client_->name() +
                          " curl -s --max-time 20 -H 'Expect:' --data-binary @- http://10.200.0.2:8080/sink";
  EXPECT_EQ(sh_out(cmd), "3000000");
}

TEST_F(BridgeNetns, ThousandSequentialConnections) {
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string r = testing::http_get(kServer4, kWebPort, "/", 5000);
    if (r.find("hello from sarn test web") == std::string::npos) ++failures;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(drop_stats().socks_failed, 0u);
}

TEST_F(BridgeNetns, TwoHundredConcurrentConnections) {
  // All 200 are open at once before any request is sent.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = testing::tcp_connect(kServer4, kWebPort, 60000);  // generous: sanitizer builds are slow
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int fd : fds)
    threads.emplace_back([fd, &ok] {
      const std::string req = "GET /bytes/100000 HTTP/1.0\r\n\r\n";
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return;
      std::string got;
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0 && got.size() > 100000 && got.find("200 OK") != std::string::npos) ++ok;
    });
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  const DropStats d = drop_stats();
  EXPECT_EQ(ok.load(), 200) << "SOCKS5 failures " << d.socks_failed << ", no flow " << d.no_flow << ", table full "
                            << d.table_full << ", TUN writes failed " << d.write_failed;
}

TEST_F(BridgeNetns, RefusingOrVanishingSocksServerResetsCleanly) {
  socks_->refuse_with(5);
  EXPECT_EQ(testing::http_get(kServer4, kWebPort, "/", 3000), "");
  socks_->refuse_with(0);
  socks_->vanish(true);
  EXPECT_EQ(testing::http_get(kServer4, kWebPort, "/", 3000), "");
  socks_->vanish(false);
  EXPECT_EQ(drop_stats().socks_failed, 2u);
  // A server that is gone altogether.
  socks_.reset();
  EXPECT_EQ(testing::http_get(kServer4, kWebPort, "/", 3000), "");
  EXPECT_EQ(drop_stats().socks_failed, 3u);
  EXPECT_TRUE(running());
  // It comes back on another port: the bridge is restarted with it, as the provider would.
  socks_ = std::make_unique<testing::Socks5TestServer>(testing::Socks5TestServer::Options{"127.0.0.1", 0x5a, {}});
  EXPECT_EQ(bridge_->stop(), 0);
  start_bridge();
  EXPECT_NE(testing::http_get(kServer4, kWebPort, "/", 5000).find("hello"), std::string::npos);
}

TEST_F(BridgeNetns, FlowsToTheBridgesOwnAddressesAreRefused) {
  // The DNS address: the kernel sends the SYN into the TUN and the bridge answers with a reset.
  EXPECT_LT(testing::tcp_connect("198.18.0.2", 80, 3000), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // The listener itself, reached directly on this host: accepted by the kernel, then reset.
  const std::string ss = in_client("ss -Hltn src 198.18.0.1");
  const auto colon = ss.find("198.18.0.1:");
  ASSERT_NE(colon, std::string::npos) << ss;
  const uint16_t port = static_cast<uint16_t>(std::stoi(ss.substr(colon + 11)));
  int fd = testing::tcp_connect("198.18.0.1", port, 3000);
  if (fd >= 0) {
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
  EXPECT_EQ(drop_stats().own_address, 2u);
  EXPECT_TRUE(socks_->requests().empty());
}

TEST_F(BridgeNetns, QuitStopsPromptlyAndASecondRunWorks) {
  ASSERT_NE(testing::http_get(kServer4, kWebPort, "/").find("hello"), std::string::npos);
  // A connection that stays open across the quit does not hold it up.
  int open_fd = testing::tcp_connect(kServer4, kWebPort, 3000);
  ASSERT_GE(open_fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  hev_socks5_tunnel_quit();
  EXPECT_EQ(bridge_->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  close(open_fd);
  start_bridge();
  EXPECT_EQ(in_client("curl -s --max-time 10 http://10.200.0.2:8080/"), "hello from sarn test web");
}

// The same paths on a device opened with IFF_VNET_HDR: the kernel hands over TCP segments of up to
// 64 KiB with the checksum left to the receiver, and takes them back the same way.
class BridgeNetnsOffload : public BridgeNetns {
 protected:
  bool offload() const override { return true; }
};

TEST_F(BridgeNetnsOffload, CurlOverBothFamilies) {
  EXPECT_EQ(in_client("curl -s --max-time 10 http://10.200.0.2:8080/"), "hello from sarn test web");
  EXPECT_EQ(in_client("curl -s --max-time 10 -g http://[fd00:200::2]:8080/"), "hello from sarn test web");
}

TEST_F(BridgeNetnsOffload, LargeTransfersAndCounters) {
  const Stats s0 = stats();
  constexpr size_t kDown = 50'000'000;
  const std::string got = testing::http_get(kServer4, kWebPort, "/bytes/" + std::to_string(kDown), 20000);
  ASSERT_GT(got.size(), kDown);
  ASSERT_EQ(got.substr(got.size() - kDown), std::string(kDown, 'x'));
  const Stats s1 = stats();
  EXPECT_GE(s1.rx_bytes - s0.rx_bytes, kDown);
  EXPECT_LE(s1.rx_bytes - s0.rx_bytes, kDown + kDown / 20 + 20000);
  EXPECT_GE(s1.rx_packets - s0.rx_packets, kDown / 65536);  // counted as on the wire, not per read
  const std::string cmd = "head -c 20000000 /dev/zero | ip netns exec " + client_->name() +
                          " curl -s --max-time 20 -H 'Expect:' --data-binary @- http://10.200.0.2:8080/sink";
  EXPECT_EQ(sh_out(cmd), "20000000");
  const Stats s2 = stats();
  EXPECT_GE(s2.tx_bytes - s1.tx_bytes, 20'000'000u);
  EXPECT_LE(s2.tx_bytes - s1.tx_bytes, 20'000'000u + 1'000'000u + 20000u);
}

TEST_F(BridgeNetnsOffload, UdpEchoAndDns) {
  const std::string answer = in_client("dig +short +time=2 +tries=1 @198.18.0.2 web.test A");
  EXPECT_EQ(answer.rfind("100.", 0), 0u) << answer;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  inet_pton(AF_INET, kServer4, &to.sin_addr);
  ASSERT_EQ(sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char buf[16];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 4);
  close(fd);
}

TEST_F(BridgeNetnsOffload, TwoHundredConcurrentConnections) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i)
    threads.emplace_back([&ok] {
      if (testing::http_get(kServer4, kWebPort, "/bytes/200000", 60000).size() > 200000) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace sarn::bridge
