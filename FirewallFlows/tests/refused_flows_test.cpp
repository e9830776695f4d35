/*
 * Pins the behaviour of two bounded containers keyed by a flow's five-tuple. RefusedFlows gets
 * explicit time points, so expiry is tested exactly and without sleeping. HeldFlows gets plain
 * packet ids, and its Join result tells whether a packet opened a wait, joined one or found no
 * room.
 */
#include <FirewallFlows/netfilter_flows.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace sarn::flows {
namespace {

using namespace std::chrono_literals;

// Only the local port and the protocol vary, so two flows built here share a five-tuple exactly
// when both arguments match.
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
  // The end is exclusive: with 30 s from t0, an entry still counts at 29 s but not at exactly 30
  // s.
  EXPECT_FALSE(refused.contains(flow(5000), t0 + 30s));
  EXPECT_FALSE(refused.contains(flow(5001), t0)) << "another source port";
  EXPECT_FALSE(refused.contains(flow(5000, IPPROTO_TCP), t0)) << "another protocol";
  auto other = flow(5000);
  other.interfaceIndex = 7;
  EXPECT_TRUE(refused.contains(other, t0)) << "the interface is not part of the five-tuple";
  // Refused again later: the lifetime starts anew.
  refused.add(flow(5000), t0 + 20s);
  // The first lifetime ended at 30 s; the second runs from 20 s to 50 s, so only a renewed entry
  // can still answer at 49 s.
  EXPECT_TRUE(refused.contains(flow(5000), t0 + 49s));
}

TEST(RefusedFlowsTest, StaysWithinItsCapacityDroppingTheOldest) {
  RefusedFlows refused(30s, 3);
  const RefusedFlows::Clock::time_point t0{std::chrono::hours(10)};
  for (std::uint16_t port = 1; port <= 5; ++port) refused.add(flow(port), t0);
  // With equal times the order of adding decides which is oldest: ports 1 and 2 leave, 3 to 5
  // stay.
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_FALSE(refused.contains(flow(1), t0));
  EXPECT_FALSE(refused.contains(flow(2), t0));
  EXPECT_TRUE(refused.contains(flow(5), t0));
  // Expired entries leave when new ones come.
  refused.add(flow(6), t0 + 31s);
  // The entries from t0 ended at 30 s and all leave; dropping just the oldest for room would give
  // 3.
  EXPECT_EQ(refused.size(), 1u);
}

TEST(HeldFlowsTest, PacketsOfAWaitingFiveTupleJoinItUpToTheBoundAndLeaveWithItInOrder) {
  HeldFlows held(3);
  EXPECT_EQ(held.add(flow(5000), 10), HeldFlows::Join::first);
  EXPECT_EQ(held.add(flow(5001), 11), HeldFlows::Join::first) << "another five-tuple waits on its own";
  EXPECT_EQ(held.add(flow(5000, IPPROTO_TCP), 12), HeldFlows::Join::first);
  for (std::uint32_t id : {13u, 14u, 15u}) EXPECT_EQ(held.add(flow(5000), id), HeldFlows::Join::joined);
  // The bound counts joined packets only: 10 opened the wait, 13 to 15 fill it, 16 is turned away.
  // Release gives back neither 10 nor 16.
  EXPECT_EQ(held.add(flow(5000), 16), HeldFlows::Join::full);
  EXPECT_EQ(held.release(flow(5000)), (std::vector<std::uint32_t>{13, 14, 15}));
  EXPECT_TRUE(held.release(flow(5000)).empty()) << "released once";
  EXPECT_EQ(held.add(flow(5000), 17), HeldFlows::Join::first) << "free again after its verdict";
  EXPECT_TRUE(held.release(flow(5001)).empty());
  // Waiting five-tuples are counted, not packets: port 5000 over TCP, and over UDP as reopened by
  // id 17.
  EXPECT_EQ(held.size(), 2u);
}

// The joined packets of all five-tuples together stay under a bound: each is a packet in the
// kernel's queue, and a full queue lets everything through.
TEST(HeldFlowsTest, JoinedPacketsOfAllFiveTuplesStayUnderTheTotalBound) {
  HeldFlows held(3, 4);
  for (std::uint16_t port : {6000, 6001}) EXPECT_EQ(held.add(flow(port), port), HeldFlows::Join::first);
  for (std::uint32_t id : {20u, 21u, 22u}) EXPECT_EQ(held.add(flow(6000), id), HeldFlows::Join::joined);
  EXPECT_EQ(held.add(flow(6001), 23), HeldFlows::Join::joined);
  // Port 6001 holds just one of its own three, but 3 + 1 reaches the total of 4.
  EXPECT_EQ(held.add(flow(6001), 24), HeldFlows::Join::full) << "four packets wait already";
  EXPECT_EQ(held.release(flow(6000)), (std::vector<std::uint32_t>{20, 21, 22}));
  EXPECT_EQ(held.add(flow(6001), 25), HeldFlows::Join::joined) << "room again once a five-tuple left";
  EXPECT_EQ(held.release(flow(6001)), (std::vector<std::uint32_t>{23, 25}));
}

}  // namespace
}  // namespace sarn::flows
