// The Linux path monitor in a namespace of its own, against links and routes made with `ip`.
#include <platform/linux/path_monitor.hpp>

#include <runtime/testing/eventually.hpp>
#include <support/netns.hpp>

#include <net/if_arp.h>

#include <gtest/gtest.h>

#include <mutex>

namespace sarn::platform::linux_impl {
namespace {

using T = PathInterface::Type;

// The hardware type alone does not settle the class: ARPHRD_ETHER gives wired, other, wifi or
// cellular depending on the two strings after it.
TEST(PathMonitorTest, LinkTypes) {
  EXPECT_EQ(classifyLink(ARPHRD_ETHER, "", ""), T::wired);
  EXPECT_EQ(classifyLink(ARPHRD_ETHER, "veth", ""), T::wired);
  EXPECT_EQ(classifyLink(ARPHRD_ETHER, "bridge", ""), T::other);
  EXPECT_EQ(classifyLink(ARPHRD_ETHER, "", "wlan"), T::wifi);
  EXPECT_EQ(classifyLink(ARPHRD_ETHER, "", "wwan"), T::cellular);
  EXPECT_EQ(classifyLink(ARPHRD_NONE, "tun", ""), T::other);
  EXPECT_EQ(classifyLink(ARPHRD_LOOPBACK, "", ""), T::loopback);
}

std::vector<std::string> names(const NetworkPath& p) {
  std::vector<std::string> out;
  for (const auto& i : p.interfaces) out.push_back(i.name);
  return out;
}

TEST(PathMonitorTest, DefaultRoutesOrderThePathAndChangesAreReported) {
  if (const auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  bridge::testing::Netns ns("sarn-proxy-path");
  ASSERT_TRUE(ns.ok());
  using bridge::testing::sh;
  const std::string in = "ip netns exec sarn-proxy-path ";
  ASSERT_EQ(sh(in + "ip link set lo up"), 0);
  // Both ends of each veth pair go up, since an end has no carrier while its peer is down.
  for (const std::string l : {"a", "b"})
    ASSERT_EQ(sh(in + "ip link add " + l + "0 type veth peer name " + l + "1 && " + in + "ip link set " + l +
                 "1 up && " + in + "ip link set " + l + "0 up"),
              0);
  ASSERT_EQ(sh(in + "ip addr add 192.0.2.1/24 dev a0 && " + in + "ip addr add 198.51.100.1/24 dev b0"), 0);
  ASSERT_TRUE(ns.enter());
  // Runs on a failed ASSERT's early return too. Declared after ns and before the monitor, it
  // switches back once the monitor is gone and before ns is destroyed.
  struct Back {
    ~Back() { bridge::testing::enter_initial_netns(); }
  } back;

  LinuxPathMonitor monitor;
  // Both links are up and addressed here, but without a default route the path is still
  // unsatisfied.
  auto path = monitor.currentPath();
  EXPECT_EQ(path.status, NetworkPath::Status::unsatisfied);

  std::mutex mu;
  std::vector<NetworkPath> seen;
  monitor.start([&](const NetworkPath& p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  });
  auto last = [&] {
    std::lock_guard lock(mu);
    return seen.empty() ? NetworkPath{} : seen.back();
  };
  // The metric must decide the order: a0 is added first and sorts first by name, yet b0 leads
  // because 100 is below 200.
  ASSERT_EQ(sh(in + "ip route add default via 192.0.2.254 dev a0 metric 200 && " + in +
               "ip route add default via 198.51.100.254 dev b0 metric 100"),
            0);
  // The routes may be reported one at a time, so wait for both; the size check also covers the
  // interfaces[1] read below.
  ASSERT_TRUE(sarn::testing::eventually([&] { return last().interfaces.size() >= 2 && last().interfaces[0].name == "b0"; }))
      << ::testing::PrintToString(names(last()));
  path = last();
  EXPECT_EQ(path.status, NetworkPath::Status::satisfied);
  EXPECT_EQ(path.interfaces[1].name, "a0");
  EXPECT_EQ(path.interfaces[0].type, T::wired);

  // The preferred link goes down: the other leads; all down: unsatisfied.
  ASSERT_EQ(sh(in + "ip link set b0 down"), 0);
  // The kernel drops b0's route with the link, leaving a0's at metric 200.
  ASSERT_TRUE(sarn::testing::eventually([&] { return !last().interfaces.empty() && last().interfaces[0].name == "a0"; }))
      << ::testing::PrintToString(names(last()));
  ASSERT_EQ(sh(in + "ip link set a0 down"), 0);
  ASSERT_TRUE(sarn::testing::eventually([&] { return last().status == NetworkPath::Status::unsatisfied; }));
  // The callback refers to mu and seen, which are destroyed before monitor, so it is cancelled
  // while they still exist.
  monitor.cancel();
}

}  // namespace
}  // namespace sarn::platform::linux_impl
