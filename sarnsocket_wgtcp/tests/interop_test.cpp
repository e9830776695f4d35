// The project's WireGuard peer against wireguard-go (an independent implementation) in a network
// namespace of the test's own: handshake over UDP, then a TCP exchange in both directions with a
// kernel socket behind wireguard-go's TUN address. The test side speaks raw IPv4/TCP.
#include "wgtcp/wg_peer.hpp"

#include "wg_netns.hpp"

#include <gtest/gtest.h>
#include <runtime/testing/peers.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace wgtcp;
using namespace wgtcp::test;
using namespace std::chrono_literals;

namespace {

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and returns the
// complement. A caller can pass a starting sum for data that is not in the buffer, as build does
// with the TCP pseudo-header.
std::uint16_t csum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero. Bytes 45 00 01 sum to
  // 0x4500 + 0x0100 = 0x4600, giving 0xB9FF.
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

// One TCP segment with its IPv4 addresses, the common form that build writes and parse reads. The
// tests fill it by position, so the order of the fields matters.
struct Tcp {
  std::uint32_t src = 0, dst = 0;  // host order
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> payload;
};

// Writes an IPv4 header and a TCP header of 20 bytes each, both without options, followed by the
// payload. The total length has to fit the 16-bit field in the IP header.
std::vector<std::uint8_t> build(const Tcp& t) {
  std::size_t total = 20 + 20 + t.payload.size();
  std::vector<std::uint8_t> p(total, 0);
  // Version 4 with a header of five 32-bit words. Below, byte 6 sets "don't fragment", byte 8 is
  // the TTL and byte 9 is protocol 6, TCP.
  p[0] = 0x45;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = std::uint8_t(t.src >> (24 - 8 * i));
    p[16 + i] = std::uint8_t(t.dst >> (24 - 8 * i));
  }
  // Bytes 10 and 11 are still zero here, as the checksum must be computed with its own field
  // cleared.
  std::uint16_t ic = csum(p.data(), 20);
  p[10] = std::uint8_t(ic >> 8);
  p[11] = std::uint8_t(ic);
  std::uint8_t* h = p.data() + 20;
  h[0] = std::uint8_t(t.sport >> 8);
  h[1] = std::uint8_t(t.sport);
  h[2] = std::uint8_t(t.dport >> 8);
  h[3] = std::uint8_t(t.dport);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = std::uint8_t(t.seq >> (24 - 8 * i));
    h[8 + i] = std::uint8_t(t.ack >> (24 - 8 * i));
  }
  // The data offset is counted in 32-bit words and sits in the high four bits, so 5 means a
  // 20-byte header.
  h[12] = 5 << 4;
  h[13] = t.flags;
  // Advertises a window of 65535 bytes, ample for the short replies in these tests.
  h[14] = 0xFF;
  h[15] = 0xFF;
  if (!t.payload.empty()) std::memcpy(h + 20, t.payload.data(), t.payload.size());
  std::size_t tcp_len = 20 + t.payload.size();
  std::uint32_t pseudo = 0;
  // The pseudo-header (both addresses, the protocol and the TCP length) is covered by the TCP
  // checksum but is not sent. The addresses go in as 16-bit halves to match the words csum adds.
  pseudo += (t.src >> 16) + (t.src & 0xFFFF) + (t.dst >> 16) + (t.dst & 0xFFFF) + 6 + std::uint32_t(tcp_len);
  std::uint16_t tc = csum(h, tcp_len, pseudo);
  h[16] = std::uint8_t(tc >> 8);
  h[17] = std::uint8_t(tc);
  return p;
}

// Returns nothing for packets that are too short, not IPv4 or not TCP, so callers can run it over
// whatever comes out of the tunnel. Checksums are not verified.
std::optional<Tcp> parse(const std::vector<std::uint8_t>& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  std::size_t ihl = (p[0] & 15) * 4;
  std::size_t total = std::size_t(p[2]) << 8 | p[3];
  // The length in the IP header decides where the packet ends, and the buffer may be longer, for
  // example through padding. The second test makes sure the fixed TCP header lies inside that
  // length before it is read.
  if (total > p.size() || ihl + 20 > total) return std::nullopt;
  const std::uint8_t* h = p.data() + ihl;
  Tcp t;
  t.src = std::uint32_t(p[12]) << 24 | std::uint32_t(p[13]) << 16 | std::uint32_t(p[14]) << 8 | p[15];
  t.dst = std::uint32_t(p[16]) << 24 | std::uint32_t(p[17]) << 16 | std::uint32_t(p[18]) << 8 | p[19];
  t.sport = std::uint16_t(h[0] << 8 | h[1]);
  t.dport = std::uint16_t(h[2] << 8 | h[3]);
  t.seq = std::uint32_t(h[4]) << 24 | std::uint32_t(h[5]) << 16 | std::uint32_t(h[6]) << 8 | h[7];
  t.ack = std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 | std::uint32_t(h[10]) << 8 | h[11];
  t.flags = h[13];
  // TCP options sit between the fixed header and the payload, as in a SYN-ACK carrying an MSS. An
  // offset byte of 0x60 means six words, so the payload starts 24 bytes in.
  std::size_t off = (h[12] >> 4) * 4;
  if (ihl + off > total) return std::nullopt;
  t.payload.assign(p.begin() + ihl + off, p.begin() + total);
  return t;
}

// Gives each test its own namespace, key pairs, temporary directory and wireguard-go process,
// already configured and up. Where the machine lacks the rights or the TUN device, the test is
// skipped.
class WireguardGoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    if (!have("wireguard-go") || !have("wg") || !have("ip")) {
      SARN_MISSING_PEER("wireguard-go, wg or ip is not installed");
    }
    static std::atomic<int> seq{0};
    // Linux limits interface names to 15 characters, hence the shortened pid. Pid 1234567 in the
    // first test gives "wgi34567x0", 10 characters, and the counter keeps tests in one process
    // apart.
    std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(seq++);
    ns_ = std::make_unique<Netns>("wgi-" + id);
    if (!ns_->ok) GTEST_SKIP() << "ip netns is unavailable";
    ifname_ = "wgi" + id;
    dir_ = std::filesystem::temp_directory_path() / ("wgi-" + id);
    std::filesystem::create_directories(dir_);

    auto server = generate_keypair();
    client_ = generate_keypair();
    server_pub_ = server.public_key;
    auto key_file = dir_ / "server.key";
    {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before wg reads the key from it.
      std::ofstream(key_file) << server.private_key << "\n";
    }
    chmod(key_file.c_str(), 0600);

    // wireguard-go in the namespace, in the foreground so it can be ended by its pid.
    std::string ns_path = "/run/netns/" + ns_->name;
    std::string log = (dir_ / "wireguard-go.log").string();
    wggo_.pid = fork();
    if (wggo_.pid == 0) {
      int fd = open(ns_path.c_str(), O_RDONLY);
      // The child alone joins the namespace, and the test process stays where it was. Leaving
      // through _exit skips the exit handlers and buffered output inherited from the parent; code
      // 120 means the namespace could not be entered, 121 that exec failed.
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(120);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        // Output goes to the log file that the failure messages print.
        dup2(out, 1);
        dup2(out, 2);
      }
      setenv("LOG_LEVEL", "verbose", 1);
      setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
      execlp("wireguard-go", "wireguard-go", "-f", ifname_.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    ASSERT_GT(wggo_.pid, 0);
    bool up = false;
    // Polls for about five seconds. The interface alone is not enough, because wg configures the
    // daemon through its control socket; that path is visible from here since a network namespace
    // does not separate the file system.
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      up = sh("ip -n " + ns_->name + " link show " + ifname_) == 0 &&
           std::filesystem::exists("/var/run/wireguard/" + ifname_ + ".sock");
    }
    ASSERT_TRUE(up) << "wireguard-go did not come up: " << sh_out("cat " + log);
    std::string ex = "ip netns exec " + ns_->name + " ";
    // The daemon accepts decrypted packets from this peer only when their source is in
    // allowed-ips, so the address has to match kClient. The same entry selects this peer for
    // packets going back.
    ASSERT_EQ(sh(ex + "wg set " + ifname_ + " private-key " + key_file.string() + " listen-port 51820 peer " +
                 client_.public_key + " allowed-ips 10.66.0.2/32"),
              0);
    ASSERT_EQ(sh("ip -n " + ns_->name + " addr add 10.66.0.1/24 dev " + ifname_), 0);
    ASSERT_EQ(sh("ip -n " + ns_->name + " link set " + ifname_ + " up"), 0);
    // A 32-byte key is 44 characters in base64, so the cut drops the newline. A match shows that
    // the daemon loaded the generated private key.
    ASSERT_EQ(sh_out(ex + "wg show " + ifname_ + " public-key").substr(0, 44), server_pub_);
  }

  void TearDown() override {
    wggo_.~Child();
    wggo_.pid = -1;
    ns_.reset();
    // The path is still empty when SetUp skipped early, and googletest calls TearDown even then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Netns> ns_;
  std::string ifname_;
  std::filesystem::path dir_;
  // The peer in the test uses this pair, while wireguard-go is told just the public half.
  KeyPairText client_;
  std::string server_pub_;
  Child wggo_;
};

constexpr std::uint32_t kClient = 0x0A420002, kServer = 0x0A420001;

// Moves WireGuard messages between the peer and wireguard-go's UDP port.
struct Driver {
  // Held by reference, so the peer must outlive the driver. The socket is borrowed too, and the
  // test closes it.
  WgPeer& peer;
  int udp;
  sockaddr_in to{};
  std::vector<std::vector<std::uint8_t>> inbound;  // decrypted packets

  void send(const std::vector<std::uint8_t>& m) {
    // One message is one datagram, so a short send counts as a failure. A failed ASSERT returns
    // from this function alone, and the caller carries on.
    ASSERT_EQ(sendto(udp, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), ssize_t(m.size()));
  }
  void out(const Result<WgOutput>& r) {
    ASSERT_TRUE(r.ok()) << r.error().full();
    // A successful result of another kind has nothing for the wire and is passed over.
    if (r->kind == WgOutput::Kind::Network) send(r->bytes);
  }
  void packet(const std::vector<std::uint8_t>& ip) { out(peer.encapsulate(ip)); }
  // Handles whatever arrives within `limit`; stops early when `done` holds.
  void pump(std::chrono::milliseconds limit, const std::function<bool()>& done, int extra_fd = -1) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Larger than the biggest UDP payload, so recv cannot cut a message short.
    std::vector<std::uint8_t> buf(70000);
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd fds[2] = {{udp, POLLIN, 0}, {extra_fd, POLLIN, 0}};
      // The wait is capped at 20 ms so that the timers, the deadline and the condition are looked
      // at even when nothing arrives. Without an extra descriptor just the first entry is polled.
      poll(fds, extra_fd >= 0 ? 2 : 1, 20);
      if (fds[0].revents & POLLIN) {
        ssize_t n = recv(udp, buf.data(), buf.size(), 0);
        if (n > 0) {
          auto r = peer.decapsulate(std::span(buf.data(), std::size_t(n)));
          // Decrypted packets are kept for take_tcp, while protocol answers go straight back out.
          // A message the peer rejects does not end the loop, and the tests look at the drop
          // counters instead.
          if (r.ok() && r->kind == WgOutput::Kind::Tunnel) inbound.push_back(r->bytes);
          if (r.ok() && r->kind == WgOutput::Kind::Network) send(r->bytes);
          // Drained after each datagram, since the one just handled may have made waiting messages
          // ready to send.
          std::vector<std::vector<std::uint8_t>> queued;
          if (peer.drain_queued(queued).ok())
            for (auto& q : queued) send(q);
        }
      }
      auto t = peer.update_timers();
      if (t.ok() && t->kind == WgOutput::Kind::Network) send(t->bytes);
      // Returns once the extra descriptor is readable, but only after this pass has served the
      // tunnel and the timers.
      if (extra_fd >= 0 && (fds[1].revents & POLLIN)) return;
    }
  }
  // Removes and returns the oldest stored packet that satisfies the predicate. Others, such as
  // bare ACKs, stay stored for later calls.
  std::optional<Tcp> take_tcp(const std::function<bool(const Tcp&)>& want) {
    for (auto it = inbound.begin(); it != inbound.end(); ++it) {
      auto t = parse(*it);
      if (t && want(*t)) {
        inbound.erase(it);
        return t;
      }
    }
    return std::nullopt;
  }
};

TEST_F(WireguardGoInterop, HandshakeAndTcpBothWays) {
  int udp = -1, listener = -1;
  std::uint16_t port = 0;
  {
    // A socket stays in the network namespace where it was created, so the thread has to be inside
    // for this block only and can use both sockets from outside afterwards.
    NetnsEnter in(ns_->name);
    ASSERT_TRUE(in.ok);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in srv{};
    srv.sin_family = AF_INET;
    srv.sin_addr.s_addr = htonl(kServer);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof srv;
    // The listener was bound to port 0, so the port the kernel picked has to be read back for the
    // hand-made segments.
    getsockname(listener, reinterpret_cast<sockaddr*>(&srv), &len);
    port = ntohs(srv.sin_port);
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } c1{udp}, c2{listener};

  auto priv = wg::parse_key(client_.private_key);
  auto srv_pub = wg::parse_key(server_pub_);
  ASSERT_TRUE(priv.ok() && srv_pub.ok());
  WgPeer peer(*priv, *srv_pub, std::nullopt, 25);
  Driver d{peer, udp};
  d.to.sin_family = AF_INET;
  d.to.sin_port = htons(51820);
  d.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Handshake.
  auto init = peer.initiate_handshake();
  ASSERT_TRUE(init.ok()) << init.error().full();
  d.send(*init);
  // A handshake time appears only once the response has been processed, so this waits for the full
  // exchange and not just for the send.
  d.pump(5s, [&] { return peer.time_since_last_handshake().has_value(); });
  ASSERT_TRUE(peer.time_since_last_handshake().has_value()) << "no handshake response from wireguard-go";

  // SYN -> SYN-ACK from the kernel behind wireguard-go.
  Tcp syn{kClient, kServer, 40000, port, 1000, 0, 0x02, {}};
  d.packet(build(syn));
  std::optional<Tcp> synack;
  // The condition also stores its result: each check takes a matching packet out of the inbound
  // list. Mask 0x12 requires SYN and ACK together.
  d.pump(5s, [&] { return (synack = d.take_tcp([](const Tcp& t) { return (t.flags & 0x12) == 0x12; })).has_value(); });
  ASSERT_TRUE(synack.has_value()) << "no SYN-ACK came back through wireguard-go";
  EXPECT_EQ(synack->ack, 1001u);
  EXPECT_EQ(synack->src, kServer);

  // ACK with data: the kernel accepts the connection and reads it.
  std::string hello = "hello through wireguard-go";
  // Flags 0x18 are PSH and ACK. This one segment finishes the TCP handshake, by acknowledging the
  // server's SYN, and carries the first data.
  Tcp data{kClient, kServer, 40000, port, 1001, synack->seq + 1, 0x18, {hello.begin(), hello.end()}};
  d.packet(build(data));
  // The condition never holds, so the pump ends when the listener has a connection waiting or the
  // five seconds are over.
  d.pump(5s, [] { return false; }, listener);
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0) << "the kernel never accepted the connection";
  Closer c3{conn};
  std::string got(hello.size(), '\0');
  std::size_t have_bytes = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (have_bytes < hello.size() && std::chrono::steady_clock::now() < deadline) {
    // TCP may deliver the bytes in pieces, so the loop gathers them until the count is right.
    // Pumping in between keeps the tunnel served, and the poll with zero timeout keeps recv from
    // blocking.
    d.pump(100ms, [] { return false; }, conn);
    pollfd pf{conn, POLLIN, 0};
    if (poll(&pf, 1, 0) > 0) {
      ssize_t n = recv(conn, got.data() + have_bytes, hello.size() - have_bytes, 0);
      if (n <= 0) break;
      have_bytes += std::size_t(n);
    }
  }
  EXPECT_EQ(got, hello);

  // The other way: the kernel's reply arrives as a decrypted TCP segment.
  std::string world = "and back again";
  ASSERT_EQ(send(conn, world.data(), world.size(), 0), ssize_t(world.size()));
  std::optional<Tcp> reply;
  d.pump(5s, [&] {
    // Asking for a payload steps over the kernel's bare ACK of the first data.
    return (reply = d.take_tcp([](const Tcp& t) { return !t.payload.empty(); })).has_value();
  });
  ASSERT_TRUE(reply.has_value()) << "no data segment came back";
  EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), world);
  // The greeting is 26 bytes long, so the expected acknowledgement is 1001 + 26 = 1027.
  EXPECT_EQ(reply->ack, 1001u + hello.size());

  // A fresh handshake mid-session (as after a carrier reconnect) is accepted, and traffic goes on.
  // (wireguard-go refuses initiations that follow the last one within 20 ms as a flood.)
  std::this_thread::sleep_for(100ms);
  // The time of the last handshake is already set by now, so the counter is what shows that a
  // second one completed.
  auto before = peer.stats().handshakes_completed;
  auto again = peer.initiate_handshake();
  ASSERT_TRUE(again.ok());
  d.send(*again);
  d.pump(5s, [&] { return peer.stats().handshakes_completed > before; });
  ASSERT_GT(peer.stats().handshakes_completed, before)
      << "drops: mac " << peer.stats().drops.invalid_mac << " idx " << peer.stats().drops.unknown_index << " hs "
      << peer.stats().drops.handshake_failed << " malformed " << peer.stats().drops.malformed << " log: "
      << sh_out("cat " + (dir_ / "wireguard-go.log").string());
  std::string more = "after rekey";
  // Continues the same TCP connection at sequence 1027 and acknowledges the 14 bytes of the reply,
  // so a new tunnel session must not disturb the stream inside it.
  Tcp data2{kClient, kServer, 40000, port, std::uint32_t(1001 + hello.size()), std::uint32_t(reply->seq + world.size()),
            0x18, {more.begin(), more.end()}};
  d.packet(build(data2));
  std::string got2(more.size(), '\0');
  have_bytes = 0;
  deadline = std::chrono::steady_clock::now() + 5s;
  while (have_bytes < more.size() && std::chrono::steady_clock::now() < deadline) {
    d.pump(100ms, [] { return false; }, conn);
    pollfd pf{conn, POLLIN, 0};
    if (poll(&pf, 1, 0) > 0) {
      ssize_t n = recv(conn, got2.data() + have_bytes, more.size() - have_bytes, 0);
      if (n <= 0) break;
      have_bytes += std::size_t(n);
    }
  }
  EXPECT_EQ(got2, more);

  // wireguard-go saw the handshake and the bytes.
  std::string show = sh_out("ip netns exec " + ns_->name + " wg show " + ifname_ + " latest-handshakes");
  EXPECT_NE(show.find(client_.public_key), std::string::npos) << show;
  // wg prints the key, a tab and the handshake time in Unix seconds, where 0 means there has been
  // none.
  EXPECT_EQ(show.find("\t0\n"), std::string::npos) << show;
}

// A burst of initiations puts wireguard-go under load; it then answers with cookie replies, and
// the peer's next initiation, carrying MAC2 made with that cookie, gets through.
TEST_F(WireguardGoInterop, CookieReplyUnderLoad) {
  int udp = -1, probe_udp = -1;
  {
    NetnsEnter in(ns_->name);
    ASSERT_TRUE(in.ok);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    int big = 8 << 20;
    // Asks for 8 MiB so that a burst of answers is less likely to overflow the queue. The kernel
    // may grant less, and the result is not checked.
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    probe_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // bind does not write the chosen port back, so the address still asks for port 0 and this
    // socket gets a port of its own.
    ASSERT_EQ(bind(probe_udp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } c1{udp}, c2{probe_udp};
  auto priv = wg::parse_key(client_.private_key);
  auto srv_pub = wg::parse_key(server_pub_);
  WgPeer peer(*priv, *srv_pub, std::nullopt, 0);
  Driver d{peer, udp};
  d.to.sin_family = AF_INET;
  d.to.sin_port = htons(51820);
  d.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Load, then a probe without MAC2 that must get a cookie reply (proving the load is still
  // there); on a machine where the load passes too soon, try again.
  bool loaded = false;
  for (int attempt = 0; attempt < 3 && !loaded; ++attempt) {
    auto init = peer.initiate_handshake();
    ASSERT_TRUE(init.ok());
    auto cookies = peer.stats().cookie_replies_received;
    // Up to 10 rounds of 4000 copies, 40,000 per attempt, stopping at the first cookie reply. A
    // full send buffer simply loses a copy, as MSG_DONTWAIT returns at once.
    for (int round = 0; round < 10 && peer.stats().cookie_replies_received == cookies; ++round) {
      for (int i = 0; i < 4000; ++i)
        sendto(udp, init->data(), init->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&d.to), sizeof d.to);
      d.pump(300ms, [&] { return peer.stats().cookie_replies_received > cookies; });
    }
    if (peer.stats().cookie_replies_received == cookies) continue;
    // Let its handshake queue drain (a full queue drops new messages); the load state outlasts it.
    auto activity = [&] {
      // Late answers to the burst show up in one of these counters, so a sum that stays the same
      // over a 30 ms pump means they have stopped coming.
      auto st = peer.stats();
      return st.cookie_replies_received + st.drops.unknown_index + st.drops.invalid_mac + st.drops.malformed;
    };
    for (auto seen = activity();; seen = activity()) {
      d.pump(30ms, [] { return false; });
      if (activity() == seen) break;
    }
    // A new peer has received no cookie, so its first initiation goes out without a valid MAC2.
    WgPeer probe(*priv, *srv_pub, std::nullopt, 0);
    Driver pd{probe, probe_udp, d.to};  // a socket of its own: replies to it are its own
    auto probe_init = probe.initiate_handshake();
    ASSERT_TRUE(probe_init.ok());
    pd.send(*probe_init);
    pd.pump(1s, [&] { return probe.stats().cookie_replies_received > 0 || probe.stats().handshakes_completed > 0; });
    // A cookie reply means the daemon still counted itself under load. A completed handshake
    // instead means the load had passed, and the attempt is repeated.
    loaded = probe.stats().cookie_replies_received > 0;
    if (loaded) {
      EXPECT_EQ(probe.stats().handshakes_completed, 0u);
    } else {
      std::this_thread::sleep_for(1500ms);  // let wireguard-go settle before the next attempt
    }
  }
  if (!loaded) GTEST_SKIP() << "wireguard-go could not be kept under load on this machine";
  // ...while one carrying MAC2 made with the cookie gets through.
  auto before = peer.stats().handshakes_completed;
  auto again = peer.initiate_handshake();
  ASSERT_TRUE(again.ok());
  // An initiation is 148 bytes and MAC2 is its last 16, from offset 132. All zeros would mean that
  // the stored cookie was not used.
  EXPECT_NE(std::vector<std::uint8_t>(again->begin() + 132, again->end()), std::vector<std::uint8_t>(16, 0));
  // A cookie is bound to the source address and port, so this has to leave through the socket that
  // received it.
  d.send(*again);
  d.pump(5s, [&] { return peer.stats().handshakes_completed > before; });
  EXPECT_GT(peer.stats().handshakes_completed, before)
      << "drops: mac " << peer.stats().drops.invalid_mac << " idx " << peer.stats().drops.unknown_index;
}

}  // namespace
