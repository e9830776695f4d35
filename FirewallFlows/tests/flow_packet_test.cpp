/*
 * Feeds hand-made IP packets to flowOfPacket and checks the resulting tuple or the refusal. The
 * good ones are an IPv4 TCP SYN and an IPv6 UDP datagram; the bad ones are the same SYN cut short
 * or with one byte changed, and an empty packet.
 */
#include <FirewallFlows/flow_packet.hpp>

#include "dns_builder.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace sarn::flows {
namespace {

using testing::DnsMessage;

// A TCP SYN from 198.51.100.1:40001 to 203.0.113.7:443.
std::vector<std::uint8_t> tcpSyn() {
  // Ports are stored high byte first: 0x9c41 is 40001 and 0x01bb is 443. Both checksums are zero,
  // so the packet is accepted only while parsing does not verify them.
  std::vector<std::uint8_t> p = {0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6, 0, 0, 198, 51, 100, 1, 203, 0, 113, 7,
                                 0x9c, 0x41, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};
  return p;
}

TEST(FlowPacketTest, ReadsBothEndsOfTcpAndUdpPackets) {
  const auto tcp = flowOfPacket(tcpSyn(), 3);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->family, AF_INET);
  EXPECT_EQ(tcp->protocol, IPPROTO_TCP);
  EXPECT_EQ(tcp->local.port, 40001);
  EXPECT_EQ(tcp->remote.port, 443);
  EXPECT_EQ(tcp->interfaceIndex, 3);
  EXPECT_EQ(remoteAddressText(*tcp), "203.0.113.7");

  std::vector<std::uint8_t> udp;
  bridge::build_udp(DnsMessage::endpoint("2001:db8::1", 5000), DnsMessage::endpoint("2001:db8::53", 53),
                    std::vector<std::uint8_t>{1, 2, 3}, udp);
  const auto flow = flowOfPacket(udp);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->family, AF_INET6);
  EXPECT_EQ(flow->protocol, IPPROTO_UDP);
  EXPECT_EQ(flow->local.port, 5000);
  EXPECT_EQ(flow->remote.port, 53);
  EXPECT_EQ(remoteAddressText(*flow), "2001:db8::53");
}

TEST(FlowPacketTest, RefusesPacketsThatDoNotDescribeAFlow) {
  auto truncated = tcpSyn();
  // The 20 bytes of IP header stay whole; the TCP header is cut after 10.
  truncated.resize(30);
  auto fragment = tcpSyn();
  fragment[6] = 0x20;  // more fragments follow
  auto icmp = tcpSyn();
  icmp[9] = 1;
  auto badLength = tcpSyn();
  // The header now claims 200 bytes where 40 are present.
  badLength[3] = 200;
  auto badVersion = tcpSyn();
  badVersion[0] = 0x55;
  for (const auto& p : {truncated, fragment, icmp, badLength, badVersion, std::vector<std::uint8_t>{}})
    EXPECT_FALSE(flowOfPacket(p));
}

}  // namespace
}  // namespace sarn::flows
