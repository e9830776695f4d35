/*
 * Checks how RefusedFlows matches flows, when an entry ends and which entries go first when it is
 * full. Times are passed in as fixed points, so nothing here sleeps.
 */
#include <FilterExtension/netfilter_flows.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace sarn::filter {
namespace {

using namespace std::chrono_literals;

platform::FlowTuple flow(std::uint16_t localPort, int protocol = IPPROTO_UDP) {
  platform::FlowTuple t;
  t.family = AF_INET;
  t.protocol = protocol;
  t.local = {{198, 51, 100, 1}, localPort};
  t.remote = {{198, 51, 100, 2}, 53};
  return t;
}

TEST(RefusedFlowsTest, ARefusedFiveTupleStaysRefusedForItsLifetime) {
  RefusedFlows refused(30s, 100);
  const RefusedFlows::Clock::time_point t0{std::chrono::hours(10)};
  refused.add(flow(5000), t0);
  EXPECT_TRUE(refused.contains(flow(5000), t0 + 29s));
  // The end is exclusive: an entry added at t0 for 30s is already gone at exactly t0 + 30s.
  EXPECT_FALSE(refused.contains(flow(5000), t0 + 30s));
  EXPECT_FALSE(refused.contains(flow(5001), t0)) << "another source port";
  EXPECT_FALSE(refused.contains(flow(5000, IPPROTO_TCP), t0)) << "another protocol";
  auto other = flow(5000);
  other.interfaceIndex = 7;
  EXPECT_TRUE(refused.contains(other, t0)) << "the interface is not part of the five-tuple";
  // Refused again later: the lifetime starts anew.
  refused.add(flow(5000), t0 + 20s);
  // Counted from t0 + 20s the entry lasts until t0 + 50s; without the renewal it would have ended
  // at t0 + 30s.
  EXPECT_TRUE(refused.contains(flow(5000), t0 + 49s));
}

TEST(RefusedFlowsTest, StaysWithinItsCapacityDroppingTheOldest) {
  RefusedFlows refused(30s, 3);
  const RefusedFlows::Clock::time_point t0{std::chrono::hours(10)};
  for (std::uint16_t port = 1; port <= 5; ++port) refused.add(flow(port), t0);
  // Five adds at the same time into three places leave ports 3, 4 and 5, so the order of adding
  // decides which is oldest.
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_FALSE(refused.contains(flow(1), t0));
  EXPECT_FALSE(refused.contains(flow(2), t0));
  EXPECT_TRUE(refused.contains(flow(5), t0));
  // Expired entries leave when new ones come.
  refused.add(flow(6), t0 + 31s);
  EXPECT_EQ(refused.size(), 1u);
}

}  // namespace
}  // namespace sarn::filter
