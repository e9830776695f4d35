#include <ProxyExtension/proxy_rules.hpp>
#include <ProxyExtension/transparent_listener.hpp>

#include <platform/net_marks.hpp>
#include <platform/testing/rule_scripts.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <support/netns.hpp>
#include <support/test_peers.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace sarn::proxy {
namespace {

using platform::linux_impl::IpFamily;
using namespace std::chrono_literals;
using sarn::testing::indexOf;
using sarn::testing::inOrder;
using sarn::testing::linesOf;

TEST(ProxyRulesTest, MangleChainsInTheirOrder) {
  const std::string saved =
      "*mangle\n:OUTPUT ACCEPT [0:0]\n:PREROUTING ACCEPT [0:0]\n:SARN-PROXY - [0:0]\n:SARN-PROXY-IN - [0:0]\n"
      "-A OUTPUT -j SARN-PROXY\n-A PREROUTING -j SARN-PROXY-IN\n-A OUTPUT -j MARK --set-mark 0x1\nCOMMIT\n";
  const auto n = defaultProxyRuleNumbers();
  platform::testing::forEachFamily([&](IpFamily family, bool v4) {
    const auto lines = linesOf(proxyMangleScript(family, saved, n, {4000, 4001}, true));
    EXPECT_EQ(lines.front(), "*mangle");
    EXPECT_EQ(lines.back(), "COMMIT");
    // The old jumps go, others' rules stay.
    EXPECT_LT(indexOf(lines, "-D OUTPUT -j SARN-PROXY"), lines.size());
    EXPECT_LT(indexOf(lines, "-D PREROUTING -j SARN-PROXY-IN"), lines.size());
    EXPECT_EQ(indexOf(lines, "-D OUTPUT -j MARK --set-mark 0x1"), lines.size());
    // Ordered: loopback, own, refused, the taken flow's later packets, then the queue.
    const std::vector<std::string> ordered{
        std::string("-A SARN-PROXY -d ") + (v4 ? "127.0.0.0/8" : "::1/128") + " -j RETURN",
        "-A SARN-PROXY -m mark --mark 0x53524e -j RETURN",
        "-A SARN-PROXY -m mark --mark 0x535246 -j RETURN",
        "-A SARN-PROXY -m connmark --mark 0x535250 -m conntrack --ctdir ORIGINAL -j MARK --set-mark 0x535250",
        "-A SARN-PROXY -m mark --mark 0x535250 -j RETURN",
        "-A SARN-PROXY -p tcp -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE --queue-num 7402 --queue-bypass",
        "-A SARN-PROXY -p udp -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE --queue-num 7402 --queue-bypass",
        "-A SARN-PROXY-IN -p udp --sport 53 -m conntrack --ctstate ESTABLISHED -j NFLOG --nflog-group 7404",
        "-A SARN-PROXY-IN -m mark --mark 0x535250 -j CONNMARK --save-mark",
        std::string("-A SARN-PROXY-IN -p tcp -m mark --mark 0x535250 -j TPROXY --on-ip ") + (v4 ? "127.0.0.1" : "::1") +
            " --on-port 4000 --tproxy-mark 0x535250",
        std::string("-A SARN-PROXY-IN -p udp -m mark --mark 0x535250 -j TPROXY --on-ip ") + (v4 ? "127.0.0.1" : "::1") +
            " --on-port 4001 --tproxy-mark 0x535250",
        "-I OUTPUT 1 -j SARN-PROXY",
        "-I PREROUTING 1 -j SARN-PROXY-IN",
    };
    EXPECT_EQ(inOrder(lines, ordered), "");
    // Nothing is queued while no app is routed.
    const auto idle = proxyMangleScript(family, "", n, {4000, 0}, false);
    EXPECT_EQ(idle.find("NFQUEUE"), std::string::npos);
    EXPECT_EQ(idle.find("TPROXY --on-ip 127.0.0.1 --on-port 0"), std::string::npos);
    EXPECT_EQ(idle.find("-p udp -m mark"), std::string::npos);
  });
}

// In a namespace of its own: a socket carrying the take mark that connects to an address outside
// reaches the transparent listener with that address as its local end; removal leaves nothing.
TEST(ProxyRulesNetnsTest, TakenFlowsReachTheListenerAndRemovalLeavesNothing) {
  if (const auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  bridge::testing::Netns ns("sarn-proxy-rules");
  ASSERT_TRUE(ns.ok());
  using bridge::testing::sh;
  using bridge::testing::sh_out;
  const std::string in = "ip netns exec sarn-proxy-rules ";
  ASSERT_EQ(sh(in + "ip link set lo up && " + in + "ip link add d0 type veth peer name d1 && " + in + "ip link set d1 up && " + in +
               "ip link set d0 up && " + in + "ip addr add 192.0.2.1/24 dev d0 && " + in +
               "ip route add default via 192.0.2.254 dev d0"),
            0);
  ASSERT_TRUE(ns.enter());
  struct Back {
    ~Back() { bridge::testing::enter_initial_netns(); }
  } back;

  rt::Runtime rt(1);
  std::error_code ec;
  auto listener = TransparentListener::open(rt.executor(), "127.0.0.1", 0, ec);
  ASSERT_TRUE(listener) << ec.message();
  std::mutex mu;
  std::vector<AcceptedFlow> accepted;
  listener->start([&](AcceptedFlow f) {
    std::lock_guard lock(mu);
    accepted.push_back(std::move(f));
  });
  const auto n = defaultProxyRuleNumbers();
  ASSERT_EQ(applyProxyRules(n, {listener->port(), 0}, false), "");
  // A second start replaces the first run's rules rather than adding to them.
  ASSERT_EQ(applyProxyRules(n, {listener->port(), 0}, false), "");
  EXPECT_EQ(sh_out(in + "iptables-save -t mangle | grep -c -- '-j SARN-PROXY$'"), "1\n");
  EXPECT_EQ(sh_out(in + "ip rule | grep -c 'fwmark 0x535250'"), "1\n");

  // The queue's verdict stands in: the first packet of flows to 203.0.113.9 gets the take mark
  // after the proxy's chain, as an accept with that mark gives it.
  ASSERT_EQ(sh(in + "iptables -t mangle -A OUTPUT -d 203.0.113.9 -m conntrack --ctstate NEW -j MARK --set-mark " +
               std::to_string(n.takeMark)),
            0);
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8443);
  inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return !accepted.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(accepted[0].destinationAddress, "203.0.113.9");
    EXPECT_EQ(accepted[0].destinationPort, 8443);
    EXPECT_EQ(accepted[0].sourceAddress, "192.0.2.1");
  }
  // Later packets find their way by the ct mark alone: the bytes arrive.
  AcceptedFlow server;
  {
    std::lock_guard lock(mu);
    server = std::move(accepted[0]);
  }
  ASSERT_EQ(::send(c.get(), "hello", 5, MSG_NOSIGNAL), 5);
  char got[5];
  ASSERT_EQ(::recv(server.socket.get(), got, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  ASSERT_EQ(::send(server.socket.get(), "back", 4, MSG_NOSIGNAL), 4);
  ASSERT_EQ(::recv(c.get(), got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "back");
  listener->stop();

  ASSERT_EQ(removeProxyRules(n), "");
  EXPECT_EQ(sh_out(in + "iptables-save | grep -c SARN-PROXY"), "0\n");
  EXPECT_EQ(sh_out(in + "iptables-save -t mangle | grep -c 'MARK --set-xmark'"), "1\n");  // others' rules stay
  EXPECT_EQ(sh_out(in + "ip6tables-save | grep -c SARN-PROXY"), "0\n");
  EXPECT_EQ(sh_out(in + "ip rule | grep -c 0x535250"), "0\n");
  EXPECT_EQ(sh_out(in + "ip -6 rule | grep -c 0x535250"), "0\n");
  EXPECT_EQ(sh_out(in + "ip route show table all | grep -c 'table 5460560'"), "0\n");
  // Removing again finds nothing and says so quietly.
  EXPECT_EQ(removeProxyRules(n), "");
}

}  // namespace
}  // namespace sarn::proxy
