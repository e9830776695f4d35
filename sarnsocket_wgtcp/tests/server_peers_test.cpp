/*
 * Tests the registry that finds peers by public key, by inner address and by receiver index, and
 * the rules for changing the carrier a peer sends through. A peer's index forms the upper 24 bits
 * of its receiver indexes, which limits how many can be handed out. Peers are shared pointers, so
 * one that was removed or replaced stays usable for its holders while lookups stop finding it.
 */
#include "wgtcp/server/peers.hpp"

#include "wg_fixture.hpp"

#include <gtest/gtest.h>

using namespace wgtcp;
using namespace wgtcp::server;
using namespace wgtcp::test;

namespace {

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace

TEST(PeerRegistry, IndexesStartAtOneAndEndAtTheLimit) {
  auto server = random_key();
  PeerRegistry reg(server);
  EXPECT_TRUE(reg.is_empty());
  EXPECT_TRUE(reg.snapshot().empty());
  auto own = reg.add_peer(wg::public_key(server), ip("10.0.0.9"), std::nullopt);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().full(), "peer public key equals the server's own key");
  auto first = reg.add_peer(wg::public_key(random_key()), ip("10.0.0.2"), std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->index, 1u);  // the refused key used no index
  auto second = reg.add_peer(wg::public_key(random_key()), ip("10.0.0.3"), std::nullopt);
  EXPECT_EQ((*second)->index, 2u);

  // Jumps to the last index, 2^24 - 1, instead of adding millions of peers. Shifted left by 8 it
  // still fits in 32 bits; the next one would not.
  reg.advance_next_index(kMaxPeerIndex);
  auto last = reg.add_peer(wg::public_key(random_key()), ip("10.0.0.4"), std::nullopt);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)->index, 16777215u);
  // Repeated attempts must keep failing: a counter that wrapped round would hand out indexes
  // already in use.
  for (int i = 0; i < 3; ++i) {
    auto over = reg.add_peer(wg::public_key(random_key()), ip("10.0.0.5"), std::nullopt);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().full(), "peer index space exhausted (2^24); shard across servers");
  }
  reg.advance_next_index(5);  // never lowered
  EXPECT_FALSE(reg.add_peer(wg::public_key(random_key()), ip("10.0.0.6"), std::nullopt).ok());
  EXPECT_EQ(reg.len(), 3u);
}

TEST(PeerRegistry, LookupsAndReplacement) {
  PeerRegistry reg(random_key());
  auto key = wg::public_key(random_key());
  auto p1 = *reg.add_peer(key, ip("10.0.0.2"), std::nullopt);
  // Peer index 1 owns the 256 values from 1 << 8 to 511. The neighbours 255 and 512 belong to
  // indexes 0 and 2, which nobody holds yet.
  for (std::uint32_t r = 256; r < 512; ++r) ASSERT_EQ(reg.by_receiver_idx(r), p1) << r;
  EXPECT_EQ(reg.by_receiver_idx(255), nullptr);
  EXPECT_EQ(reg.by_receiver_idx(512), nullptr);
  EXPECT_EQ(reg.by_pubkey(key), p1);
  EXPECT_EQ(reg.by_inner_ip(ip("10.0.0.2")), p1);

  // The same key again: a new index and tunnel; the old index finds nothing; len unchanged.
  auto p2 = *reg.add_peer(key, ip("10.0.0.7"), std::nullopt);
  EXPECT_NE(p2, p1);
  EXPECT_EQ(p2->index, 2u);
  EXPECT_EQ(reg.by_receiver_idx(256), nullptr);
  EXPECT_EQ(reg.by_receiver_idx(512), p2);
  // Replacing a peer must also drop its old inner address, or packets to that address would still
  // reach the old tunnel.
  EXPECT_EQ(reg.by_inner_ip(ip("10.0.0.2")), nullptr);
  EXPECT_EQ(reg.len(), 1u);
  // A removed peer keeps working for whoever holds it.
  EXPECT_EQ(p1->label().size(), 11u);

  EXPECT_FALSE(reg.remove_peer(wg::public_key(random_key())));
  EXPECT_EQ(reg.len(), 1u);
  // Removal has to clear all three lookups; a second removal of the same key reports false.
  EXPECT_TRUE(reg.remove_peer(key));
  EXPECT_EQ(reg.by_pubkey(key), nullptr);
  EXPECT_EQ(reg.by_receiver_idx(512), nullptr);
  EXPECT_EQ(reg.by_inner_ip(ip("10.0.0.7")), nullptr);
  EXPECT_TRUE(reg.is_empty());
  EXPECT_FALSE(reg.remove_peer(key));
}

TEST(PeerRegistry, RemovingOnePeerKeepsAnotherPeersAddress) {
  PeerRegistry reg(random_key());
  auto ka = wg::public_key(random_key()), kb = wg::public_key(random_key());
  auto a = *reg.add_peer(ka, ip("fd00::5"), std::nullopt);
  auto b = *reg.add_peer(kb, ip("fd00::5"), std::nullopt);
  EXPECT_EQ(reg.by_inner_ip(ip("fd00::5")), b);  // the one added last
  // The shared address now points to the second peer. Removing the first may erase that entry only
  // if it still refers to the peer being removed, otherwise the second would become unreachable by
  // address.
  EXPECT_TRUE(reg.remove_peer(ka));
  EXPECT_EQ(reg.by_inner_ip(ip("fd00::5")), b);
  EXPECT_EQ(reg.by_receiver_idx(b->index << 8), b);
  EXPECT_TRUE(reg.remove_peer(kb));
  EXPECT_EQ(reg.by_inner_ip(ip("fd00::5")), nullptr);
  (void)a;
}

TEST(PeerRegistry, SnapshotAndLabel) {
  PeerRegistry reg(random_key());
  std::array<std::uint8_t, 32> raw{};
  Key k{std::span<const std::uint8_t, 32>(raw)};
  auto p = *reg.add_peer(k, ip("10.0.0.2"), std::nullopt);
  EXPECT_EQ(p->label(), "AAAAAAAA\xE2\x80\xA6");
  EXPECT_EQ(p->label().size(), 11u);  // 9 characters, the ellipsis taking 3 bytes
  // These four share one inner address, yet all are counted: snapshot and len go by peer, not by
  // address.
  for (int i = 0; i < 4; ++i) reg.add_peer(wg::public_key(random_key()), ip("10.0.0.3"), std::nullopt);
  EXPECT_EQ(reg.snapshot().size(), 5u);
  EXPECT_EQ(reg.len(), 5u);
}

TEST(Peer, SetCarrierRules) {
  PeerRegistry reg(random_key());
  auto p = *reg.add_peer(wg::public_key(random_key()), ip("10.0.0.2"), std::nullopt);
  EXPECT_FALSE(p->carrier().has_value());
  auto [s1, r1] = sarn::rt::channel<std::vector<std::uint8_t>>(4);
  auto [s2, r2] = sarn::rt::channel<std::vector<std::uint8_t>>(4);
  auto [s3, r3] = sarn::rt::channel<std::vector<std::uint8_t>>(4);
  auto [s4, r4] = sarn::rt::channel<std::vector<std::uint8_t>>(4);
  auto a = *SocketAddr::parse("192.0.2.1:1000");
  auto b = *SocketAddr::parse("192.0.2.1:1001");
  // Bindings are named through init-captures: clang 14 cannot capture them.
  auto which = [&, &r1 = r1, &r2 = r2, &r3 = r3, &r4 = r4]() -> int {
    auto c = p->carrier();
    if (!c) return 0;
    c->outbound.try_send({9});
    if (r1.try_recv()) return 1;
    if (r2.try_recv()) return 2;
    if (r3.try_recv()) return 3;
    if (r4.try_recv()) return 4;
    return -1;
  };
  p->set_carrier(a, Transport::tcp, s1, 5);
  EXPECT_EQ(which(), 1);
  // Generation 4 is below the current 5, so a late report from an older connection cannot displace
  // the newer one, although the address differs.
  p->set_carrier(b, Transport::tcp, s2, 4);  // older generation: kept
  EXPECT_EQ(which(), 1);
  // When address and transport are unchanged nothing is stored, so the generation stays 5 and not
  // 9. That is why the next call, with generation 5, is not older and can replace the carrier.
  p->set_carrier(a, Transport::tcp, s3, 9);  // same address and transport: kept, generation too
  EXPECT_EQ(which(), 1);
  EXPECT_EQ(p->carrier()->generation, 5u);
  p->set_carrier(a, Transport::udp, s2, 5);  // equal generation, other transport: replaced
  EXPECT_EQ(which(), 2);
  EXPECT_EQ(p->carrier()->transport, Transport::udp);
  p->set_carrier(b, Transport::udp, s4, 6);  // other address: replaced
  EXPECT_EQ(which(), 4);
  EXPECT_EQ(p->carrier()->addr, b);
  EXPECT_EQ(p->carrier()->generation, 6u);
}
