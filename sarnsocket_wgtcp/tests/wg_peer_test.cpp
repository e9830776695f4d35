/*
 * Checks the WgPeer wrapper against a bare Tunnel acting as the server, with both on one manual
 * clock. Unlike the tunnel, the wrapper takes no output buffer: its results own their bytes and
 * failures come back as error texts. After a response has been decapsulated, the caller must send
 * that output first and then call drain_queued for the remaining packets.
 */
#include "wgtcp/wg_peer.hpp"

#include "wg_fixture.hpp"

#include <gtest/gtest.h>

using namespace wgtcp;
using namespace wgtcp::test;
using namespace std::chrono_literals;

namespace {

// The order of the members matters: client and server are initialised from the clock and the keys,
// so those must be declared before them.
struct PeerPair {
  std::shared_ptr<sarn::rt::ManualClock> clock = std::make_shared<sarn::rt::ManualClock>();
  Key client_priv = random_key();
  Key server_priv = random_key();
  WgPeer client{client_priv, WgPeer::public_key(server_priv), std::nullopt, 25, wg::TunnelClock{clock, {}}};
  wg::Tunnel server{server_priv, WgPeer::public_key(client_priv), std::nullopt, std::nullopt, 1, nullptr,
                    wg::TunnelClock{clock, {}}};
  std::vector<std::uint8_t> sbuf = std::vector<std::uint8_t>(wg::MAX_OUTPUT);

  // Returns the bytes without their kind: a reply for the network, a decrypted packet, or nothing
  // for a keep-alive. They are copied because the next call reuses sbuf.
  std::vector<std::uint8_t> server_in(const std::vector<std::uint8_t>& m) {
    auto r = server.decapsulate(m, sbuf);
    return {r.data.begin(), r.data.end()};
  }
};

}  // namespace

TEST(WgPeer, HandshakeDrainAndMapping) {
  PeerPair p;
  std::vector<std::vector<std::uint8_t>> out;
  ASSERT_TRUE(p.client.drain_queued(out).ok());
  EXPECT_TRUE(out.empty());  // nothing queued: nothing appended

  auto pkt1 = ipv4_packet(2, 30, 1), pkt2 = ipv4_packet(2, 31, 2), pkt3 = ipv4_packet(2, 32, 3);
  auto first = p.client.encapsulate(pkt1);  // no session yet: an initiation
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->kind, WgOutput::Kind::Network);
  EXPECT_EQ(first->bytes.size(), wg::HANDSHAKE_INIT_SIZE);
  auto second = p.client.encapsulate(pkt2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->kind, WgOutput::Kind::Done);
  ASSERT_TRUE(p.client.encapsulate(pkt3).ok());

  auto resp = p.server_in(first->bytes);
  ASSERT_EQ(resp.size(), wg::HANDSHAKE_RESP_SIZE);
  auto d = p.client.decapsulate(resp);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->kind, WgOutput::Kind::Network);
  out.push_back(d->bytes);
  // Draining appends to `out`, so the packet released by the response keeps its place in front: 1
  // + 2 = 3.
  ASSERT_TRUE(p.client.drain_queued(out).ok());
  ASSERT_EQ(out.size(), 3u);
  std::vector<std::vector<std::uint8_t>> expect = {pkt1, pkt2, pkt3};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.server_in(out[i]), expect[i]);
  out.clear();
  ASSERT_TRUE(p.client.drain_queued(out).ok());
  EXPECT_TRUE(out.empty());

  // A second decapsulate result leaves the first one's bytes alone.
  p.clock->advance(1ms);
  auto r1 = p.server.encapsulate(ipv4_packet(1, 40, 7), p.sbuf);
  // r1 points into sbuf, which the next encapsulate overwrites, so it has to be copied first.
  std::vector<std::uint8_t> m1(r1.data.begin(), r1.data.end());
  auto r2 = p.server.encapsulate(ipv4_packet(1, 41, 8), p.sbuf);
  std::vector<std::uint8_t> m2(r2.data.begin(), r2.data.end());
  auto t1 = p.client.decapsulate(m1);
  auto t2 = p.client.decapsulate(m2);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(t1->kind, WgOutput::Kind::Tunnel);
  EXPECT_EQ(t1->bytes, ipv4_packet(1, 40, 7));
  EXPECT_EQ(t2->bytes, ipv4_packet(1, 41, 8));

  // Keep-alives decapsulate to Done; the timer's tunnel answers never surface.
  p.clock->advance(10s);
  // Ten seconds after receiving data the ordinary keep-alive is due, well before the persistent
  // interval of 25.
  auto timer = p.client.update_timers();
  ASSERT_TRUE(timer.ok());
  ASSERT_EQ(timer->kind, WgOutput::Kind::Network);
  EXPECT_EQ(timer->bytes.size(), 32u);
  EXPECT_TRUE(p.server_in(timer->bytes).empty());
  ASSERT_TRUE(p.client.time_since_last_handshake().has_value());
  EXPECT_EQ(p.client.stats().handshakes_completed, 1u);
}

TEST(WgPeer, InitiateTwiceGivesTwoInitiations) {
  PeerPair p;
  auto a = p.client.initiate_handshake();
  auto b = p.client.initiate_handshake();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), wg::HANDSHAKE_INIT_SIZE);
  EXPECT_EQ(b->size(), wg::HANDSHAKE_INIT_SIZE);
  EXPECT_NE(*a, *b);
  // Only the latest one is answered successfully.
  auto resp_a = p.server_in(*a);
  // The second initiation superseded the first, so this answer names an index that is no longer
  // pending.
  EXPECT_FALSE(p.client.decapsulate(resp_a).ok());
}

TEST(WgPeer, ErrorTexts) {
  PeerPair p;
  // A first byte of 9 is not a known message type.
  auto bad = p.client.decapsulate(std::vector<std::uint8_t>(40, 9));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full(), "decapsulate: InvalidPacket");
  auto huge = p.client.encapsulate(std::vector<std::uint8_t>(70000, 0x45));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().full(), "encapsulate: DestinationBufferTooSmall");

  // Nobody answers a handshake for REKEY_ATTEMPT_TIME: "connection expired".
  PeerPair q;
  ASSERT_TRUE(q.client.initiate_handshake().ok());
  std::optional<Error> err;
  // 400 steps of 250 ms cover 100 seconds, enough to pass the attempt time, and the loop ends at
  // the first error.
  for (int i = 0; i < 400 && !err; ++i) {
    q.clock->advance(250ms);
    auto r = q.client.update_timers();
    if (!r.ok()) err = r.error();
  }
  ASSERT_TRUE(err.has_value());
  // Expiry has a text of its own, without the operation prefix that the two errors above carry.
  EXPECT_EQ(err->full(), "connection expired");
}
