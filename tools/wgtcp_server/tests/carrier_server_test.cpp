// The test server and the project's WireGuard peer over real TCP carriers on loopback.
#include "wgtcp_server/carrier_server.hpp"

#include "wgtcp/record.hpp"
#include "wgtcp/wg_peer.hpp"
#include "wg_fixture.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

using namespace wgtcp;
using namespace wgtcp::server;
using namespace wgtcp::test;
using namespace std::chrono_literals;

namespace {

// Byte 19 is the last octet of the IPv4 destination address. The other three octets stay as
// ipv4_packet wrote them, so packet(1, 99, 10, 0) is addressed to 10.66.0.99.
std::vector<std::uint8_t> packet(std::uint8_t src_last, std::uint8_t dst_last, std::size_t payload, std::uint8_t fill) {
  auto p = ipv4_packet(src_last, payload, fill);
  p[19] = dst_last;
  return p;
}

// One client: the project's WgPeer on a blocking TCP carrier.
struct Client {
  Key priv = random_key();
  Key server_pub;
  std::unique_ptr<WgPeer> peer;
  // -1 stands for no socket; connect_to and the destructor test for it before closing.
  int fd = -1;
  RecordParser parser;
  // Inner packets in the order out() received them. Nothing clears the list, not even a reconnect,
  // so a size of 1 at the end of a test also rules out duplicates.
  std::vector<std::vector<std::uint8_t>> tunnel;

  explicit Client(const Key& server_public) : server_pub(server_public) {
    peer = std::make_unique<WgPeer>(priv, server_pub, std::nullopt, 0);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  // Replaces the carrier but keeps peer, so keys and handshake counts survive a reconnect. The
  // parser must start afresh: half a record left from the old stream would otherwise be joined to
  // the first bytes of the new one.
  void connect_to(std::uint16_t port) {
    if (fd >= 0) close(fd);
    parser = RecordParser();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void send_raw(const std::vector<std::uint8_t>& bytes) {
    // With MSG_NOSIGNAL a carrier closed by the server shows up as a failed assertion here; a
    // plain send could raise SIGPIPE and end the whole test process.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void send_msg(const std::vector<std::uint8_t>& m) {
    std::vector<std::uint8_t> rec;
    // encode returns a value only when it fails, so an empty optional means rec holds the framed
    // message.
    ASSERT_FALSE(record::encode(m, rec).has_value());
    send_raw(rec);
  }
  // Takes the result of encapsulate or decapsulate and acts on its kind: network bytes go to the
  // server as a record, tunnel bytes are kept for the test to compare, and any other kind needs no
  // action.
  void out(const Result<WgOutput>& r) {
    ASSERT_TRUE(r.ok()) << r.error().full();
    if (r->kind == WgOutput::Kind::Network) send_msg(r->bytes);
    if (r->kind == WgOutput::Kind::Tunnel) tunnel.push_back(r->bytes);
  }
  // Drives the client on the calling thread until done() holds, the limit passes or the carrier
  // closes. It does not report which of these happened, so callers check their condition
  // afterwards. The 20 ms poll bounds how long an idle wait delays the next look at done() and the
  // clock.
  void pump(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(65536);
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 20) <= 0) continue;
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      parser.push(std::span(buf.data(), std::size_t(n)));
      // One recv may bring several records or only part of one. All complete messages are taken
      // here, and an unfinished rest stays in the parser for the next recv.
      while (auto m = parser.next_message()) {
        out(peer->decapsulate(*m));
        std::vector<std::vector<std::uint8_t>> q;
        // Drained after each message because that message may have been the handshake response,
        // after which packets queued for lack of a session can leave.
        ASSERT_TRUE(peer->drain_queued(q).ok());
        for (auto& x : q) send_msg(x);
      }
    }
  }
  bool handshake() {
    // The count runs on across reconnects, so success means an increase. On a second handshake it
    // must go from 1 to 2; a test for more than 0 would hold before anything was received.
    auto before = peer->stats().handshakes_completed;
    auto init = peer->initiate_handshake();
    if (!init.ok()) return false;
    send_msg(*init);
    pump(5s, [&] { return peer->stats().handshakes_completed > before; });
    return peer->stats().handshakes_completed > before;
  }
};

struct ServerFixture {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending. The members below depend on their
  // order too: reg is built from server_priv, and engine from reg.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Key server_priv = random_key();
  std::shared_ptr<PeerRegistry> reg = std::make_shared<PeerRegistry>(server_priv);
  std::shared_ptr<Engine> engine = std::make_shared<Engine>(reg);
  // Guards delivered, which the server's callback fills and wait_delivered scans on the test's
  // thread.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> delivered;
  std::shared_ptr<CarrierServer> server;
  std::uint16_t port = 0;
  std::thread thread;

  ServerFixture() {
    server = std::make_shared<CarrierServer>(io.get_executor(), engine,
                                             [this](const std::shared_ptr<Peer>& p, std::vector<std::uint8_t> pkt) {
                                               std::lock_guard lock(mutex);
                                               delivered.emplace_back(p->label(), std::move(pkt));
                                             });
    // Port 0 lets the kernel choose a free port, so the clients have to use the one reported in
    // bound. Listening and timers are set up before the io thread starts.
    auto bound = server->listen_tcp(*SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(bound.ok());
    port = bound->port;
    server->start_timers(50ms);
    thread = std::thread([this] { io.run(); });
  }
  ~ServerFixture() {
    asio::post(io, [this] { server->stop(); });
    work.reset();
    io.stop();
    // The join has to come before the members are destroyed, since the thread runs io and the
    // server's callback captures this.
    thread.join();
  }
  // Looks for an exact byte match anywhere in the list, so packets in one test need different
  // lengths or fills to be told apart. A check that a packet did not arrive takes the whole limit.
  bool wait_delivered(const std::vector<std::uint8_t>& pkt, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        // The lock ends with this inner block, before the sleep, so the callback can append
        // between two scans.
        std::lock_guard lock(mutex);
        for (auto& d : delivered)
          if (d.second == pkt) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Has to run before the client's handshake, because until then the server does not know the
  // public key derived from c.priv.
  std::shared_ptr<Peer> add(Client& c, const char* inner) {
    return *reg->add_peer(wg::public_key(c.priv), asio::ip::make_address(inner), std::nullopt);
  }
};

}  // namespace

TEST(CarrierServer, PeersHandshakeAndMoveTrafficBothWays) {
  ServerFixture f;
  Client c1(wg::public_key(f.server_priv)), c2(wg::public_key(f.server_priv));
  auto p1 = f.add(c1, "10.66.0.2");
  auto p2 = f.add(c2, "10.66.0.3");
  c1.connect_to(f.port);
  c2.connect_to(f.port);
  ASSERT_TRUE(c1.handshake());
  ASSERT_TRUE(c2.handshake());

  auto up1 = packet(2, 1, 100, 0x11);
  c1.out(c1.peer->encapsulate(up1));
  EXPECT_TRUE(f.wait_delivered(up1));
  auto up2 = packet(3, 1, 200, 0x22);
  c2.out(c2.peer->encapsulate(up2));
  EXPECT_TRUE(f.wait_delivered(up2));

  // Packets for each peer reach that peer only.
  auto down1 = packet(1, 2, 300, 0x33), down2 = packet(1, 3, 50, 0x44);
  EXPECT_TRUE(f.server->send_packet(down1));
  EXPECT_TRUE(f.server->send_packet(down2));
  c1.pump(3s, [&] { return !c1.tunnel.empty(); });
  c2.pump(3s, [&] { return !c2.tunnel.empty(); });
  ASSERT_EQ(c1.tunnel.size(), 1u);
  ASSERT_EQ(c2.tunnel.size(), 1u);
  EXPECT_EQ(c1.tunnel[0], down1);
  EXPECT_EQ(c2.tunnel[0], down2);
  EXPECT_FALSE(f.server->send_packet(packet(1, 99, 10, 0)));  // nobody owns 10.66.0.99

  // A peer sending from another peer's address is refused.
  auto spoof = packet(2, 1, 10, 0x55);
  c2.out(c2.peer->encapsulate(spoof));
  auto fine = packet(3, 1, 11, 0x56);
  c2.out(c2.peer->encapsulate(fine));
  // The packet in fine follows spoof on the same ordered carrier, so its arrival shows that the
  // server is past the other one. That is why 50 ms suffices for the negative check.
  EXPECT_TRUE(f.wait_delivered(fine));
  EXPECT_FALSE(f.wait_delivered(spoof, 50ms));
  EXPECT_EQ(p2->label(), f.delivered.back().first);
  (void)p1;
}

TEST(CarrierServer, GarbageCarrierDisturbsNoOtherPeer) {
  ServerFixture f;
  Client c1(wg::public_key(f.server_priv));
  f.add(c1, "10.66.0.2");
  c1.connect_to(f.port);
  ASSERT_TRUE(c1.handshake());

  Client junk(wg::public_key(f.server_priv));  // not registered
  junk.connect_to(f.port);
  std::vector<std::uint8_t> noise(20000);
  // A fixed pattern, taken modulo 256 and starting 7, 138, 13, so each run sends the same noise.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 131 + 7);
  junk.send_raw(noise);
  // 148 bytes is the length of a WireGuard initiation and a first byte of 1 is its type, but the
  // three reserved bytes, zero in a real one, are 1 as well.
  junk.send_msg(std::vector<std::uint8_t>(148, 1));  // framed, but no initiation
  junk.send_msg(*junk.peer->initiate_handshake());   // an unregistered key
  std::vector<std::uint8_t> forged(64, 0);
  // Type 4 marks transport data. The zeros after it give receiver index 0 and an authentication
  // tag that no session key produced.
  forged[0] = 4;
  junk.send_msg(forged);

  auto up = packet(2, 1, 100, 0x77);
  c1.out(c1.peer->encapsulate(up));
  EXPECT_TRUE(f.wait_delivered(up));
  // The junk client has a carrier of its own, so the delivery of up says nothing about how far the
  // server has read there. The counter is therefore polled for up to 2 s.
  auto end = std::chrono::steady_clock::now() + 2s;
  while (f.server->messages_refused() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_GE(f.server->messages_refused(), 3u);
  // The two counters are summed, so the test does not depend on which of them a given bad message
  // falls under.
  EXPECT_GE(f.engine->malformed() + f.engine->unidentified(), 3u);
  EXPECT_TRUE(f.server->send_packet(packet(1, 2, 20, 0x78)));
  c1.pump(3s, [&] { return !c1.tunnel.empty(); });
  EXPECT_EQ(c1.tunnel.size(), 1u);
}

TEST(CarrierServer, ReconnectedCarrierTakesOver) {
  ServerFixture f;
  Client c1(wg::public_key(f.server_priv));
  auto p = f.add(c1, "10.66.0.2");
  c1.connect_to(f.port);
  ASSERT_TRUE(c1.handshake());
  auto first = p->carrier();
  ASSERT_TRUE(first.has_value());
  // The carrier is lost; a new connection starts with a fresh handshake, as the client's loop does.
  c1.connect_to(f.port);
  // WireGuard accepts an initiation only if its timestamp is later than the last one from the same
  // key, and both handshakes here use c1's key.
  std::this_thread::sleep_for(30ms);  // keep the initiations apart
  ASSERT_TRUE(c1.handshake());
  auto second = p->carrier();
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->generation, first->generation);
  EXPECT_NE(second->addr.port, first->addr.port);
  EXPECT_TRUE(f.server->send_packet(packet(1, 2, 20, 0x79)));
  // The client's old socket is closed by now, so the packet can only be read here if the server
  // sent it over the new carrier.
  c1.pump(3s, [&] { return !c1.tunnel.empty(); });
  EXPECT_EQ(c1.tunnel.size(), 1u);
}

TEST(CarrierServer, PacketsWaitingForConfirmationLeaveAfterIt) {
  ServerFixture f;
  Client c1(wg::public_key(f.server_priv));
  f.add(c1, "10.66.0.2");
  c1.connect_to(f.port);
  c1.send_msg(*c1.peer->initiate_handshake());
  // Read the response without answering it: the server's session is not confirmed yet.
  std::vector<std::uint8_t> buf(4096);
  std::optional<std::vector<std::uint8_t>> response;
  auto end = std::chrono::steady_clock::now() + 3s;
  // The record is read by hand because pump would pass it to decapsulate at once, and the reply to
  // it would confirm the session before the test could send down.
  while (!response && std::chrono::steady_clock::now() < end) {
    pollfd pf{c1.fd, POLLIN, 0};
    if (poll(&pf, 1, 20) <= 0) continue;
    ssize_t n = recv(c1.fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    c1.parser.push(std::span(buf.data(), std::size_t(n)));
    response = c1.parser.next_message();
  }
  ASSERT_TRUE(response.has_value());
  auto down = packet(1, 2, 70, 0x61);
  EXPECT_TRUE(f.server->send_packet(down));  // queued in the tunnel, not lost
  // A WireGuard responder may not send data in a new session before it has received a transport
  // message from the initiator. This keep-alive is that message, and it releases down.
  c1.out(c1.peer->decapsulate(*response));   // the confirming keep-alive goes out
  c1.pump(3s, [&] { return !c1.tunnel.empty(); });
  ASSERT_EQ(c1.tunnel.size(), 1u);
  EXPECT_EQ(c1.tunnel[0], down);
}

TEST(CarrierServer, DatagramListener) {
  ServerFixture f;
  auto bound = f.server->listen_udp(*SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(bound.ok()) << bound.error().full();
  Key priv = random_key();
  f.reg->add_peer(wg::public_key(priv), asio::ip::make_address("10.66.0.2"), std::nullopt);
  WgPeer peer(priv, wg::public_key(f.server_priv), std::nullopt, 0);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A failed ASSERT returns from the test at once; the destructor closes the socket on those paths
  // too.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bound->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a datagram socket sends no packet. It fixes the destination for send and limits
  // recv to datagrams from that address.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::vector<std::vector<std::uint8_t>> tunnel;
  auto send_out = [&](const Result<WgOutput>& r) {
    ASSERT_TRUE(r.ok()) << r.error().full();
    if (r->kind == WgOutput::Kind::Network) {
      ASSERT_EQ(send(fd, r->bytes.data(), r->bytes.size(), 0), ssize_t(r->bytes.size()));
    }
    if (r->kind == WgOutput::Kind::Tunnel) tunnel.push_back(r->bytes);
  };
  // Unlike Client::pump this needs neither a parser, as each datagram is one whole message, nor a
  // drain, as the test encapsulates nothing before the handshake is complete.
  auto pump = [&](const std::function<bool()>& done) {
    std::vector<std::uint8_t> buf(65536);
    auto end = std::chrono::steady_clock::now() + 3s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 20) <= 0) continue;
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) send_out(peer.decapsulate(std::span(buf.data(), std::size_t(n))));
    }
  };
  auto init = peer.initiate_handshake();
  ASSERT_EQ(send(fd, init->data(), init->size(), 0), ssize_t(init->size()));
  pump([&] { return peer.stats().handshakes_completed > 0; });
  ASSERT_EQ(peer.stats().handshakes_completed, 1u);
  auto up = packet(2, 1, 90, 0x21);
  send_out(peer.encapsulate(up));
  EXPECT_TRUE(f.wait_delivered(up));
  auto c = f.reg->by_inner_ip(asio::ip::make_address("10.66.0.2"))->carrier();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->transport, Transport::udp);
  auto down = packet(1, 2, 33, 0x22);
  EXPECT_TRUE(f.server->send_packet(down));
  pump([&] { return !tunnel.empty(); });
  ASSERT_EQ(tunnel.size(), 1u);
  EXPECT_EQ(tunnel[0], down);
}
