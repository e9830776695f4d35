#include "packet_bridge/socks5_wire.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

namespace sarn::bridge::socks5 {
namespace {
using testing::ep;

TEST(Socks5Wire, RequestsCarryAddressesOrNames) {
  EXPECT_EQ(request(kCmdConnect, {ep("10.1.2.3", 443), {}}),
            (std::vector<uint8_t>{5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xbb}));
  EXPECT_EQ(request(kCmdConnect, {ep("0.0.0.0", 80), "web.test"}),
            (std::vector<uint8_t>{5, 1, 0, 3, 8, 'w', 'e', 'b', '.', 't', 'e', 's', 't', 0, 80}));
  auto v6 = request(kCmdUdpAssociate, {ep("::1", 53), {}});
  ASSERT_EQ(v6.size(), 4u + 16 + 2);
  EXPECT_EQ(v6[1], kCmdUdpAssociate);
  EXPECT_EQ(v6[3], kAtypV6);
  EXPECT_EQ(v6[19], 1);
}

TEST(Socks5Wire, RepliesArriveInPieces) {
  const std::vector<uint8_t> full{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34, 'x'};
  for (size_t n = 0; n < 10; ++n) {
    Reply r;
    EXPECT_EQ(parse_reply({full.data(), n}, r), ReplyStatus::need_more) << n;
  }
  Reply r;
  ASSERT_EQ(parse_reply(full, r), ReplyStatus::ok);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.length, 10u);
  EXPECT_EQ(r.bound.ep, ep("127.0.0.1", 0x1234));
  EXPECT_EQ(parse_reply(std::vector<uint8_t>{4, 0, 0, 1}, r), ReplyStatus::malformed);
  EXPECT_EQ(parse_reply(std::vector<uint8_t>{5, 0, 0, 9, 0, 0}, r), ReplyStatus::malformed);
  EXPECT_EQ(parse_reply(std::vector<uint8_t>{5, 0, 0, 3, 0, 0, 0}, r), ReplyStatus::malformed);
  ASSERT_EQ(parse_reply(std::vector<uint8_t>{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, r), ReplyStatus::ok);
  EXPECT_EQ(r.code, 5);
}

TEST(Socks5Wire, UdpDatagramsRoundTrip) {
  std::vector<uint8_t> d;
  const std::vector<uint8_t> payload{1, 2, 3};
  udp_datagram({ep("0.0.0.0", 53), "dns.test"}, payload, d);
  Target from;
  size_t off = 0;
  ASSERT_TRUE(parse_udp_datagram(d, from, off));
  EXPECT_EQ(from.domain, "dns.test");
  EXPECT_EQ(from.ep.port, 53);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + static_cast<long>(off), d.end()), payload);
  d[2] = 1;  // fragmented: refused
  EXPECT_FALSE(parse_udp_datagram(d, from, off));
  EXPECT_FALSE(parse_udp_datagram(std::vector<uint8_t>{0, 0, 0, 1, 1, 2}, from, off));
}

}  // namespace
}  // namespace sarn::bridge::socks5
