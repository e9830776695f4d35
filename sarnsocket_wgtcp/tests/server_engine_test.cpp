/*
 * Drives the server engine with messages from a real client tunnel and with hand-made ones.
 * Incoming messages are checked for form, matched to a registered peer, decrypted, and for inner
 * packets compared with the address allocated to that peer. Each outcome is a reply, an inner
 * packet, a plain completion or an error, and counters record how far messages got. Server and
 * client tunnels share one manual clock, so timers fire only when a test advances it.
 */
#include "wgtcp/server/engine.hpp"

#include "wgtcp/wg_peer.hpp"
#include "wg_fixture.hpp"

#include <gtest/gtest.h>

using namespace wgtcp;
using namespace wgtcp::server;
using namespace wgtcp::test;
using namespace std::chrono_literals;

namespace {

// Member order matters, because members are initialised as declared: the clock and both keys must
// exist before the registry and the client that use them, and the registry before the engine.
struct EngineSetup {
  std::shared_ptr<sarn::rt::ManualClock> clock = std::make_shared<sarn::rt::ManualClock>();
  Key server_priv = random_key();
  Key client_priv = random_key();
  std::shared_ptr<PeerRegistry> reg = std::make_shared<PeerRegistry>(server_priv, wg::TunnelClock{clock, {}});
  Engine engine{reg};
  std::shared_ptr<Peer> peer;
  WgPeer client{client_priv, wg::public_key(server_priv), std::nullopt, 0, wg::TunnelClock{clock, {}}};

  EngineSetup() { peer = *reg->add_peer(wg::public_key(client_priv), asio::ip::make_address("10.66.0.2"), std::nullopt); }

  // Three messages complete the handshake: the client's initiation, the engine's 92-byte reply,
  // and the message the client returns on reading that reply. The engine has then counted two
  // incoming messages. The function returns void because the ASSERT macros need that.
  void handshake() {
    auto init = client.initiate_handshake();
    ASSERT_TRUE(init.ok());
    auto reply = engine.ingress(*init);
    ASSERT_TRUE(reply.ok()) << reply.error().full();
    ASSERT_EQ(reply->kind, Ingress::Kind::Reply);
    EXPECT_EQ(reply->debug(), "Reply(92 bytes)");
    auto ka = client.decapsulate(reply->bytes);
    ASSERT_TRUE(ka.ok());
    ASSERT_EQ(ka->kind, WgOutput::Kind::Network);
    auto done = engine.ingress(ka->bytes);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->kind, Ingress::Kind::Done);
    EXPECT_EQ(done->debug(), "Done");
  }
};

// The "ok: " prefix makes an unexpected success show up in the failure output with its details.
std::string err(const Result<Ingress>& r) { return r.ok() ? "ok: " + r->debug() : r.error().full(); }

}  // namespace

TEST(ServerEngine, HandshakeInnerAndEgress) {
  EngineSetup s;
  s.handshake();
  auto pkt = ipv4_packet(2, 40);  // 60 bytes from 10.66.0.2
  auto msg = s.client.encapsulate(pkt);
  ASSERT_TRUE(msg.ok());
  auto in = s.engine.ingress(msg->bytes);
  ASSERT_TRUE(in.ok()) << in.error().full();
  ASSERT_EQ(in->kind, Ingress::Kind::Inner);
  EXPECT_EQ(in->bytes, pkt);
  EXPECT_EQ(in->peer, s.peer);
  EXPECT_EQ(in->debug(), "Inner(" + s.peer->label() + ", 60 bytes)");

  auto out = s.engine.egress(*s.peer, ipv4_packet(1, 20));
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->has_value());
  auto back = s.client.decapsulate(**out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->kind, WgOutput::Kind::Tunnel);
  EXPECT_EQ(back->bytes, ipv4_packet(1, 20));

  auto too_big = s.engine.egress(*s.peer, std::vector<std::uint8_t>(70000, 0x45));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().full(), "encapsulate: DestinationBufferTooSmall");
  // The initiation, the client's answer to the reply, and the data packet; egress calls are not
  // counted.
  EXPECT_EQ(s.engine.messages_in(), 3u);
  EXPECT_EQ(s.engine.handshake_inits(), 1u);
}

TEST(ServerEngine, SpoofedInnerSourceIsRefused) {
  EngineSetup s;
  s.handshake();
  // The client encrypts this with its valid session, so decryption succeeds and the refusal comes
  // from comparing the inner source with the allocated address.
  auto spoof = ipv4_packet(9, 40);  // from 10.66.0.9
  auto msg = s.client.encapsulate(spoof);
  auto in = s.engine.ingress(msg->bytes);
  EXPECT_EQ(err(in), "peer " + s.peer->label() + " sourced 10.66.0.9 but is allocated 10.66.0.2");
}

TEST(ServerEngine, MalformedAndUnidentified) {
  EngineSetup s;
  std::vector<std::uint8_t> init(148, 0xAB);
  init[0] = 1;
  init[1] = init[2] = init[3] = 0;
  // Counted as an initiation before identification; MAC1 does not verify for this server.
  EXPECT_EQ(err(s.engine.ingress(init)), "anonymous handshake parse failed: InvalidMac");
  EXPECT_EQ(s.engine.messages_in(), 1u);
  EXPECT_EQ(s.engine.handshake_inits(), 1u);
  EXPECT_EQ(s.engine.unidentified(), 1u);
  // A nonzero byte after the type makes the message malformed. It still counts as incoming, but no
  // longer as an initiation or as unidentified.
  init[1] = 1;
  EXPECT_EQ(err(s.engine.ingress(init)), "malformed WireGuard message: InvalidPacket");
  EXPECT_EQ(s.engine.messages_in(), 2u);
  EXPECT_EQ(s.engine.handshake_inits(), 1u);
  EXPECT_EQ(s.engine.malformed(), 1u);

  // Builds a message of a given type and size with a little-endian receiver index, which sits at
  // offset 4 for types 3 and 4 and at offset 8 for type 2. The default index belongs to no
  // registered peer. Messages too short to hold the index go without it.
  auto msg = [](std::uint8_t type, std::size_t n, std::uint32_t idx_at = 4, std::uint32_t idx = 0x999999) {
    std::vector<std::uint8_t> m(n, 0);
    m[0] = type;
    if (n >= idx_at + 4)
      for (int i = 0; i < 4; ++i) m[idx_at + i] = std::uint8_t(idx >> (8 * i));
    return m;
  };
  for (auto m : {msg(1, 147), msg(1, 149), msg(2, 93), msg(2, 91), msg(3, 63), msg(3, 65), msg(4, 31), msg(5, 64),
                 msg(0, 64), std::vector<std::uint8_t>{1, 0, 0}}) {
    EXPECT_EQ(err(s.engine.ingress(m)), "malformed WireGuard message: InvalidPacket") << m.size();
  }
  // One from the altered initiation above and ten from the list.
  EXPECT_EQ(s.engine.malformed(), 11u);
  EXPECT_EQ(err(s.engine.ingress(msg(2, 92, 8))), "handshake response for unknown index");
  EXPECT_EQ(err(s.engine.ingress(msg(3, 64))), "cookie reply for unknown index");
  EXPECT_EQ(err(s.engine.ingress(msg(4, 32))), "data packet for unknown index");
  // A 32-byte keep-alive naming the peer's index is identified (and then fails authentication).
  auto ka = msg(4, 32, 4, s.peer->index << 8 | 3);
  // The peer is found from the index without its low byte: for peer index 1 the value is 1 << 8 |
  // 3, which is 259. Since the lookup succeeds, the later WrongIndex failure does not raise the
  // unidentified count.
  auto id = s.engine.identify(ka);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, s.peer);
  EXPECT_EQ(err(s.engine.ingress(ka)), "decapsulate: WrongIndex");
  EXPECT_EQ(s.engine.unidentified(), 4u);

  // An initiation made for another server, and one from a key nobody registered.
  auto other = random_key();
  WgPeer lost(s.client_priv, wg::public_key(other), std::nullopt, 0);
  EXPECT_EQ(err(s.engine.ingress(*lost.initiate_handshake())), "anonymous handshake parse failed: InvalidMac");
  // This initiation is addressed to the right server, so its MAC1 verifies and it fails only when
  // the sender's key is looked up.
  WgPeer stranger(random_key(), wg::public_key(s.server_priv), std::nullopt, 0);
  EXPECT_EQ(err(s.engine.ingress(*stranger.initiate_handshake())), "handshake from unregistered peer");
  EXPECT_EQ(s.engine.unidentified(), 6u);
}

TEST(ServerEngine, TickTimers) {
  EngineSetup s;
  std::vector<std::pair<std::shared_ptr<Peer>, std::vector<std::uint8_t>>> out;
  Engine empty(std::make_shared<PeerRegistry>(random_key()));
  empty.tick_timers(out);
  EXPECT_TRUE(out.empty());
  s.engine.tick_timers(out);  // a peer with nothing to send
  EXPECT_TRUE(out.empty());

  s.handshake();
  s.clock->advance(1ms);
  auto msg = s.client.encapsulate(ipv4_packet(2, 40));
  ASSERT_EQ(s.engine.ingress(msg->bytes)->kind, Ingress::Kind::Inner);
  // A placeholder entry, to show that ticking appends to the list and does not clear it.
  out.emplace_back(nullptr, std::vector<std::uint8_t>{1});
  // The server has received data and sent nothing back, so once this time has passed it owes the
  // client a keep-alive.
  s.clock->advance(wg::KEEPALIVE_TIMEOUT);
  s.engine.tick_timers(out);
  ASSERT_EQ(out.size(), 2u);  // the earlier entry stays
  EXPECT_EQ(out[1].first, s.peer);
  EXPECT_EQ(out[1].second.size(), 32u);  // a keep-alive
  auto d = s.client.decapsulate(out[1].second);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->kind, WgOutput::Kind::Done);
  // Errors, an expired connection included, are ignored and the peer stays.
  s.clock->advance(3 * wg::REJECT_AFTER_TIME);
  s.engine.tick_timers(out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(s.reg->len(), 1u);
}

TEST(ServerEngine, RegisteredAgainAfterRemovalRefusesOldSessions) {
  EngineSetup s;
  s.handshake();
  auto msg = s.client.encapsulate(ipv4_packet(2, 40));
  // The fixture still holds the peer, but lookups go through the registry, so a message encrypted
  // before the removal no longer finds its session.
  ASSERT_TRUE(s.reg->remove_peer(wg::public_key(s.client_priv)));
  EXPECT_EQ(err(s.engine.ingress(msg->bytes)), "data packet for unknown index");
}
