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
  EXPECT_EQ(parse_reply(std::vector<uint8_t>{5, 0, 0, 2, 0, 0}, r), ReplyStatus::malformed);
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

TEST(Socks5Wire, RepliesIgnoreTheReservedByteAndReadEmptyNames) {
  Reply r;
  ASSERT_EQ(parse_reply(std::vector<uint8_t>{5, 0, 7, 1, 10, 0, 0, 1, 0, 80}, r), ReplyStatus::ok);
  EXPECT_EQ(r.bound.ep, ep("10.0.0.1", 80));
  // An empty name is a name, never the address 0.0.0.0.
  ASSERT_EQ(parse_reply(std::vector<uint8_t>{5, 0, 0, 3, 0, 0x9c, 0x40}, r), ReplyStatus::ok);
  EXPECT_EQ(r.length, 7u);
  EXPECT_EQ(r.bound.ep.port, 40000);
  EXPECT_EQ(r.bound.ep.addr.family, AF_UNSPEC);
  EXPECT_EQ(host_text(r.bound), "");
  ASSERT_EQ(parse_reply(std::vector<uint8_t>{5, 0, 0, 3, 2, 'a', 0xff, 0, 1}, r), ReplyStatus::ok);
  EXPECT_EQ(host_text(r.bound), "a\xef\xbf\xbd");  // ill-formed UTF-8 replaced
  ASSERT_EQ(parse_reply(std::vector<uint8_t>{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, r),
            ReplyStatus::ok);
  EXPECT_EQ(host_text(r.bound), "::1");

  EXPECT_TRUE(method_accepted(std::vector<uint8_t>{5, 0}));
  for (const auto& bad : std::vector<std::vector<uint8_t>>{{5, 0xff}, {4, 0}, {5, 2}, {5}, {5, 0, 0}})
    EXPECT_FALSE(method_accepted(bad));
}

TEST(Socks5Wire, HostTextsBecomeAddressFields) {
  EXPECT_EQ(request(kCmdConnect, target_for_host("192.0.2.7", 0)),
            (std::vector<uint8_t>{5, 1, 0, 1, 192, 0, 2, 7, 0, 0}));
  auto v6 = request(kCmdConnect, target_for_host("2001:db8::1", 443));
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], kAtypV6);
  EXPECT_EQ(v6[4], 0x20);
  EXPECT_EQ(v6[19], 1);
  // Text that only looks like an address is a name.
  auto name = request(kCmdConnect, target_for_host("1.2.3.4.example", 80));
  ASSERT_EQ(name.size(), 5u + 15 + 2);
  EXPECT_EQ(name[3], kAtypDomain);
  EXPECT_EQ(name[4], 15);
  // A 300-byte name is cut to its first 255 bytes, whichever way the target was built.
  const std::string longName(300, 'n');
  for (const Target& t : {target_for_host(longName, 8080), Target{ep("0.0.0.0", 8080), longName}}) {
    auto req = request(kCmdConnect, t);
    ASSERT_EQ(req.size(), 5u + 255 + 2);
    EXPECT_EQ(req[4], 255);
    EXPECT_EQ(req[5 + 255], 8080 >> 8);
    EXPECT_EQ(req[5 + 256], 8080 & 0xff);
    std::vector<uint8_t> d;
    udp_datagram(t, std::vector<uint8_t>{9}, d);
    Target back;
    size_t off = 0;
    ASSERT_TRUE(parse_udp_datagram(d, back, off));
    EXPECT_EQ(back.domain, longName.substr(0, 255));
    EXPECT_EQ(off, d.size() - 1);
  }
}

TEST(Socks5Wire, UdpHeadersFromTheServer) {
  Target from;
  size_t off = 0;
  // Fragment 1: dropped.
  EXPECT_FALSE(parse_udp_datagram(std::vector<uint8_t>{0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'}, from, off));
  ASSERT_TRUE(parse_udp_datagram(std::vector<uint8_t>{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'x', 'y'}, from, off));
  EXPECT_EQ(host_text(from), "127.0.0.1");
  EXPECT_EQ(from.ep.port, 53);
  EXPECT_EQ(off, 10u);
  // Ending right after the port: an empty payload.
  ASSERT_TRUE(parse_udp_datagram(std::vector<uint8_t>{0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, from, off));
  EXPECT_EQ(off, 10u);
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {0, 0, 0, 1}, {1, 0, 0, 1, 127, 0, 0, 1, 0, 53}, {0, 1, 0, 1, 127, 0, 0, 1, 0, 53},
           {0, 0, 0, 9, 127, 0, 0, 1, 0, 53}, {0, 0, 0, 3, 4, 'a', 'b'}, {0, 0, 0, 1, 127, 0, 0, 1, 0}})
    EXPECT_FALSE(parse_udp_datagram(bad, from, off));
}

}  // namespace
}  // namespace sarn::bridge::socks5
