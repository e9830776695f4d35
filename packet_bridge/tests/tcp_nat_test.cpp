/*
 * Exercises the NAT table without packets or sockets: flows are created directly, their state
 * flags are set by hand, and time is passed in, so hours of timeout pass at once. An entry can be
 * found by the application's key or by its fake port, and both lookups must agree.
 */
#include "packet_bridge/tcp_nat.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sarn::bridge {
namespace {
using testing::ep;
using testing::ip;
using namespace std::chrono_literals;

TEST(TcpNat, MapsBothWaysAndReplacesClosedFlows) {
  TcpNat nat(ip("198.18.0.1"), ip("198.19.255.254"), 5000, 1024, 1030);
  auto t0 = Clock::now();
  FlowKey k{ep("198.18.0.1", 40000), ep("10.0.0.1", 80)};
  auto* e = nat.create(k, t0);
  ASSERT_TRUE(e);
  EXPECT_EQ(nat.find_app(k), e);
  EXPECT_EQ(nat.find_fake(e->fake_port), e);
  // Copied before the second create, which drops this entry; e must not be read after that.
  const uint16_t first = e->fake_port;
  e->reset = true;
  auto* e2 = nat.create(k, t0);  // the application reused its port after a reset
  EXPECT_NE(e2->fake_port, first);
  EXPECT_FALSE(nat.find_fake(first));
  EXPECT_EQ(nat.size(), 1u);
}

TEST(TcpNat, RunsOutOfPortsCleanly) {
  // Both port bounds are inclusive: 2000 to 2003 serves four flows, and the fifth create returns
  // null.
  TcpNat nat(ip("198.18.0.1"), ip("198.19.255.254"), 5000, 2000, 2003);
  auto t0 = Clock::now();
  std::set<uint16_t> ports;
  for (uint16_t i = 0; i < 4; ++i) {
    auto* e = nat.create({ep("198.18.0.1", static_cast<uint16_t>(100 + i)), ep("10.0.0.1", 80)}, t0);
    ASSERT_TRUE(e);
    ports.insert(e->fake_port);
  }
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_FALSE(nat.create({ep("198.18.0.1", 999), ep("10.0.0.1", 80)}, t0));
}

TEST(TcpNat, SweepsByState) {
  NatTimeouts t{30s, 10s, 60s};
  TcpNat nat(ip("198.18.0.1"), ip("198.19.255.254"), 5000);
  auto t0 = Clock::now();
  auto mk = [&](uint16_t port) { return nat.create({ep("198.18.0.1", port), ep("10.0.0.1", 80)}, t0); };
  auto* unaccepted = mk(1);
  auto* live = mk(2);
  live->relay_live = true;
  auto* closed = mk(3);
  closed->fin_from_app = closed->fin_from_listener = true;
  auto* done = mk(4);
  done->relay_done = true;
  auto* half = mk(5);
  half->fin_from_app = true;
  half->relay_live = true;
  // Sweeping removes entries, so their ports are saved while the pointers are still good.
  const uint16_t p_un = unaccepted->fake_port, p_live = live->fake_port, p_closed = closed->fake_port,
                 p_done = done->fake_port, p_half = half->fake_port;
  EXPECT_EQ(nat.sweep(t0 + 9s, t), 0u);
  // A timeout expires at exactly its length: the flow with both FINs survives 9s and goes at 10s.
  EXPECT_EQ(nat.sweep(t0 + 10s, t), 1u);
  EXPECT_FALSE(nat.find_fake(p_closed));
  EXPECT_EQ(nat.sweep(t0 + 30s, t), 1u);
  EXPECT_FALSE(nat.find_fake(p_un));
  EXPECT_EQ(nat.sweep(t0 + 60s, t), 1u);
  EXPECT_FALSE(nat.find_fake(p_done));
  EXPECT_EQ(nat.sweep(t0 + 100h, t), 0u);  // live relays stay, half-closed or not
  EXPECT_TRUE(nat.find_fake(p_live));
  EXPECT_TRUE(nat.find_fake(p_half));
}

}  // namespace
}  // namespace sarn::bridge
