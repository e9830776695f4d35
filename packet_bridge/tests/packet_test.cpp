#include "packet_bridge/packet.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace sarn::bridge {
namespace {
using testing::ep;
using testing::ip;

TEST(Packet, ParsesTcpAndUdpOfBothFamilies) {
  for (const char* fam : {"v4", "v6"}) {
    const bool v4 = std::string(fam) == "v4";
    Endpoint a = v4 ? ep("198.18.0.1", 40000) : ep("fd3e:91c7:b5a::1", 40000);
    Endpoint b = v4 ? ep("10.200.0.2", 80) : ep("fd00:200::2", 80);
    auto tcp = testing::tcp_packet(a, b, kTcpSyn | kTcpAck, 1000, 2000, {1, 2, 3});
    Packet p;
    ASSERT_EQ(parse_packet(tcp, p), ParseStatus::ok) << fam;
    EXPECT_EQ(p.proto, kProtoTcp);
    EXPECT_EQ(p.source(), a);
    EXPECT_EQ(p.destination(), b);
    EXPECT_EQ(p.seq, 1000u);
    EXPECT_EQ(p.ack, 2000u);
    EXPECT_EQ(p.tcp_flags, kTcpSyn | kTcpAck);
    EXPECT_EQ(p.payload_length, 3u);
    EXPECT_EQ(testing::l4_checksum(tcp), 0);

    auto udp = testing::udp_packet(b, a, {9, 9});
    ASSERT_EQ(parse_packet(udp, p), ParseStatus::ok);
    EXPECT_EQ(p.proto, kProtoUdp);
    EXPECT_EQ(p.payload_length, 2u);
    EXPECT_EQ(udp[p.payload_offset], 9);
    EXPECT_EQ(testing::l4_checksum(udp), 0);
    if (v4) {
      EXPECT_TRUE(testing::ipv4_header_ok(udp));
    }
  }
}

TEST(Packet, RefusesBadPackets) {
  auto good4 = testing::udp_packet(ep("198.18.0.1", 1), ep("10.0.0.1", 2), {1, 2, 3, 4});
  auto good6 = testing::udp_packet(ep("fd3e::1", 1), ep("fd00::2", 2), {1, 2, 3, 4});
  auto tcp4 = testing::tcp_packet(ep("198.18.0.1", 1), ep("10.0.0.1", 2), kTcpAck, 1, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ParseStatus want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, ParseStatus::truncated});
  cases.push_back({"short v4 header", {good4.begin(), good4.begin() + 12}, ParseStatus::truncated});
  cases.push_back({"v4 cut inside", {good4.begin(), good4.end() - 1}, ParseStatus::truncated});
  cases.push_back({"short v6 header", {good6.begin(), good6.begin() + 30}, ParseStatus::truncated});
  cases.push_back({"v6 cut inside", {good6.begin(), good6.end() - 2}, ParseStatus::truncated});
  {
    auto b = good4;
    b[0] = 0x44;  // IHL 4
    cases.push_back({"ihl below 5", b, ParseStatus::malformed});
  }
  {
    auto b = good4;
    b[0] = 0x55;
    cases.push_back({"version 5", b, ParseStatus::malformed});
  }
  {
    auto b = good4;
    b[2] = 0;
    b[3] = 10;
    cases.push_back({"total below header", b, ParseStatus::malformed});
  }
  {
    auto b = good4;
    b[6] = 0x20;  // more fragments
    cases.push_back({"first fragment", b, ParseStatus::fragment});
  }
  {
    auto b = good4;
    b[6] = 0x00;
    b[7] = 0x10;  // offset
    cases.push_back({"later fragment", b, ParseStatus::fragment});
  }
  {
    auto b = good4;
    b[9] = 1;  // ICMP
    cases.push_back({"icmp", b, ParseStatus::unsupported});
  }
  {
    auto b = good6;
    b[6] = 44;
    cases.push_back({"v6 fragment header", b, ParseStatus::fragment});
  }
  {
    auto b = good6;
    b[6] = 58;
    cases.push_back({"icmpv6", b, ParseStatus::unsupported});
  }
  {
    auto b = good6;
    b[6] = 0;  // hop-by-hop whose length runs past the packet
    b[41] = 200;
    cases.push_back({"v6 extension too long", b, ParseStatus::truncated});
  }
  {
    auto b = good4;
    b[24] = 0;
    b[25] = 4;  // UDP length below its header
    cases.push_back({"udp length 4", b, ParseStatus::malformed});
  }
  {
    auto b = good4;
    b[25] = 200;
    cases.push_back({"udp length past packet", b, ParseStatus::truncated});
  }
  {
    auto b = tcp4;
    b[32] = 0x40;  // data offset 4
    cases.push_back({"tcp offset 4", b, ParseStatus::malformed});
  }
  {
    auto b = tcp4;
    b[32] = 0xf0;  // data offset 60 > segment
    cases.push_back({"tcp offset past packet", b, ParseStatus::truncated});
  }
  for (const auto& c : cases) {
    Packet p;
    EXPECT_EQ(parse_packet(c.bytes, p), c.want) << c.name;
  }
  // Bytes past the IP length are not part of the packet.
  auto padded = good4;
  padded.push_back(0xee);
  Packet p;
  ASSERT_EQ(parse_packet(padded, p), ParseStatus::ok);
  EXPECT_EQ(p.length, good4.size());
}

TEST(Packet, RewriteKeepsChecksumsValid) {
  std::mt19937 rng(7);
  auto rnd_ep = [&](bool v4) {
    Endpoint e;
    e.addr.family = v4 ? AF_INET : AF_INET6;
    for (size_t i = 0; i < e.addr.size(); ++i) e.addr.b[i] = static_cast<uint8_t>(rng());
    e.port = static_cast<uint16_t>(rng());
    return e;
  };
  for (int i = 0; i < 2000; ++i) {
    const bool v4 = i % 2 == 0;
    const bool tcp = i % 4 < 2;
    std::vector<uint8_t> payload(rng() % 100);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    Endpoint s = rnd_ep(v4), d = rnd_ep(v4), ns = rnd_ep(v4), nd = rnd_ep(v4);
    auto pkt = tcp ? testing::tcp_packet(s, d, kTcpAck, static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), payload)
                   : testing::udp_packet(s, d, payload);
    Packet p;
    ASSERT_EQ(parse_packet(pkt, p), ParseStatus::ok);
    rewrite_packet(pkt, p, ns, nd);
    Packet q;
    ASSERT_EQ(parse_packet(pkt, q), ParseStatus::ok);
    EXPECT_EQ(q.source(), ns);
    EXPECT_EQ(q.destination(), nd);
    ASSERT_EQ(testing::l4_checksum(pkt), 0) << "case " << i;
    if (v4) {
      ASSERT_TRUE(testing::ipv4_header_ok(pkt)) << "case " << i;
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pkt.begin() + static_cast<long>(q.payload_offset)));
  }
}

TEST(Packet, RewriteLeavesAMissingIpv4UdpChecksumAlone) {
  auto pkt = testing::udp_packet(ep("198.18.0.1", 5), ep("10.0.0.1", 6), {1, 2});
  pkt[26] = pkt[27] = 0;
  Packet p;
  ASSERT_EQ(parse_packet(pkt, p), ParseStatus::ok);
  rewrite_packet(pkt, p, ep("1.2.3.4", 7), ep("5.6.7.8", 8));
  EXPECT_EQ(pkt[26], 0);
  EXPECT_EQ(pkt[27], 0);
  EXPECT_TRUE(testing::ipv4_header_ok(pkt));
}

TEST(Packet, ResetsAnswerTheSegment) {
  Endpoint app = ep("198.18.0.1", 40000), remote = ep("10.0.0.9", 443);
  struct Case {
    uint8_t flags;
    size_t payload;
    uint8_t want_flags;
    uint32_t want_seq, want_ack;
  } cases[] = {
      {kTcpSyn, 0, kTcpRst | kTcpAck, 0, 101},          // SYN: ack its sequence number + 1
      {kTcpAck, 10, kTcpRst, 555, 0},                   // with ACK: sequence = their ack
      {kTcpFin, 3, kTcpRst | kTcpAck, 0, 104},          // FIN and data without ACK
  };
  for (const auto& c : cases) {
    auto seg = testing::tcp_packet(app, remote, c.flags, 100, 555, std::vector<uint8_t>(c.payload, 7));
    Packet p;
    ASSERT_EQ(parse_packet(seg, p), ParseStatus::ok);
    std::vector<uint8_t> rst;
    build_tcp_reset(p, rst);
    Packet r;
    ASSERT_EQ(parse_packet(rst, r), ParseStatus::ok);
    EXPECT_EQ(r.source(), remote);
    EXPECT_EQ(r.destination(), app);
    EXPECT_EQ(r.tcp_flags, c.want_flags);
    EXPECT_EQ(r.seq, c.want_seq);
    EXPECT_EQ(r.ack, c.want_ack);
    EXPECT_EQ(testing::l4_checksum(rst), 0);
    EXPECT_TRUE(testing::ipv4_header_ok(rst));
  }
}

}  // namespace
}  // namespace sarn::bridge

namespace sarn::bridge {
namespace {

// A packet handed over with checksum offload carries only the pseudo-header's sum; after the rewrite,
// completing the checksum over the segment must give what a full computation gives.
TEST(Packet, RewriteUpdatesAPartialChecksum) {
  std::mt19937 rng(11);
  for (int i = 0; i < 500; ++i) {
    const bool v4 = i % 2 == 0, tcp = i % 4 < 2;
    auto rnd_ep = [&] {
      Endpoint e;
      e.addr.family = v4 ? AF_INET : AF_INET6;
      for (size_t k = 0; k < e.addr.size(); ++k) e.addr.b[k] = static_cast<uint8_t>(rng());
      e.port = static_cast<uint16_t>(rng());
      return e;
    };
    std::vector<uint8_t> payload(rng() % 64);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const Endpoint s = rnd_ep(), d = rnd_ep(), ns = rnd_ep(), nd = rnd_ep();
    auto pkt = tcp ? testing::tcp_packet(s, d, kTcpAck, 1, 2, payload) : testing::udp_packet(s, d, payload);
    Packet p;
    ASSERT_EQ(parse_packet(pkt, p), ParseStatus::ok);
    // What the kernel leaves in the field: the folded pseudo-header sum, not inverted.
    const size_t field = p.l4_offset + (tcp ? 16 : 6);
    const size_t l4_len = p.length - p.l4_offset;
    uint32_t ph = checksum_add(checksum_add(0, {p.src.b.data(), p.src.size()}), {p.dst.b.data(), p.dst.size()});
    ph += p.proto;
    ph += static_cast<uint32_t>(l4_len);
    const uint16_t partial = static_cast<uint16_t>(~checksum_fold(ph));
    pkt[field] = static_cast<uint8_t>(partial >> 8);
    pkt[field + 1] = static_cast<uint8_t>(partial);
    rewrite_packet(pkt, p, ns, nd, L4Checksum::partial);
    // Complete it as the receiving side of an offload does.
    const uint16_t done = checksum_fold(checksum_add(0, {pkt.data() + p.l4_offset, l4_len}));
    pkt[field] = static_cast<uint8_t>(done >> 8);
    pkt[field + 1] = static_cast<uint8_t>(done);
    ASSERT_EQ(testing::l4_checksum(pkt), 0) << "case " << i;
    if (v4) {
      ASSERT_TRUE(testing::ipv4_header_ok(pkt)) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace sarn::bridge
