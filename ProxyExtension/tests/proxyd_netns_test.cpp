// sarn-proxyd as a child in the filter's namespace world: a recording SOCKS5 server in the client
// namespace stands in for the tunnel's front, curl copies run as uid 65534 are the apps, dnsmasq in
// the server namespace answers their names.
#include "support/filterd_world.hpp"

#include <FirewallModel/records.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <runtime/testing/eventually.hpp>
#include <support/netns.hpp>
#include <support/test_peers.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

namespace sarn::proxy {
namespace {

using filter::testing::FilterWorld;
using firewall::FWAppRule;
using firewall::FWRules;
using namespace std::chrono_literals;

constexpr int kCurlCouldNotConnect = 7;

class ProxydNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = filter::testing::worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
    world.emplace();
    ASSERT_EQ(world->failure(), "");
    // The tunnel's SOCKS front lives in the client namespace; its own connections carry the own mark.
    const std::string path = "/var/run/netns/" + world->clientNamespace();
    UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ns && ::setns(ns.get(), CLONE_NEWNET) == 0);
    socks.emplace(bridge::testing::Socks5TestServer::Options{
        .mark = 0x53524e, .hosts = {{"srv.test", "198.51.100.2"}}});
    ASSERT_TRUE(bridge::testing::enter_initial_netns());
  }

  void routeApp(const std::filesystem::path& app, FWAppRule::Route route) {
    FWAppRule r;
    r.route = route;
    rules.apps["path:" + app.string()] = r;
    world->writeRules(rules);
  }
  void settings(const std::string& mode, double heartbeatAge) {
    auto defaults = world->store()->defaults(FilterWorld::kGroup);
    ASSERT_TRUE(defaults);
    defaults->setInteger(socks->port(), "macSocksPort");
    defaults->setObject(kit::Object(mode), "macRouteMode");
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    defaults->setDouble(now - heartbeatAge, "macTunnelHeartbeat");
  }
  void start() {
    std::string why;
    ASSERT_TRUE(world->startDaemon(why, FilterWorld::DaemonStart{.arguments = {"--stop-wait", "2000"},
                                                                 .program = SARN_PROXYD}))
        << why;
  }
  std::string wiring() {
    std::string all;
    for (const char* t : {"mangle", "filter"}) {
      all += world->inClient({"iptables-nft-save", "-t", t}).out;
      all += world->inClient({"ip6tables-nft-save", "-t", t}).out;
    }
    all += world->inClient({"ip", "rule"}).out + world->inClient({"ip", "-6", "rule"}).out;
    all += world->inClient({"ip", "route", "show", "table", "all"}).out;
    all += world->inClient({"ip", "-6", "route", "show", "table", "all"}).out;
    return all;
  }
  static bool hasOurs(const std::string& wiring) {
    return wiring.find("SARN-PROXY") != std::string::npos || wiring.find("0x535250") != std::string::npos ||
           wiring.find("table 5460560") != std::string::npos;
  }

  std::optional<FilterWorld> world;
  std::optional<bridge::testing::Socks5TestServer> socks;
  FWRules rules;
};

TEST_F(ProxydNetnsTest, VpnAppsGoThroughTheSocksPortByNameAndStopLeavesNothing) {
  const auto vpn = world->app("curl-vpn");
  const auto plain = world->app("curl-plain");
  routeApp(vpn, FWAppRule::Route::vpn);
  settings("apps", 0);
  start();
  EXPECT_TRUE(hasOurs(wiring()));

  // Another app looks the name up; the answer names the address for the proxy.
  const auto dig = world->runApp({"dig", "+short", "srv.test", "A"});
  ASSERT_EQ(dig.out, "198.51.100.2\n") << dig.err;
  auto r = world->curl(vpn, "http://srv.test:8080/", {"--resolve", "srv.test:8080:198.51.100.2"});
  EXPECT_EQ(r.status, 0) << r.err << world->daemon().output();
  EXPECT_EQ(r.out, "200");
  EXPECT_TRUE(socks->saw("CONNECT srv.test:8080")) << ::testing::PrintToString(socks->requests());

  // An app without a route is not the proxy's.
  const auto before = socks->requests().size();
  r = world->curl(plain, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.out, "200") << r.err;
  EXPECT_EQ(socks->requests().size(), before);

  // The tunnel's front vanishes: the vpn app gets no connection at all, not one outside the tunnel.
  socks->vanish(true);
  r = world->curl(vpn, "http://198.51.100.2:8080/");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out, "200");

  world->daemon().signal(SIGTERM);
  const auto status = world->daemon().wait(20s);
  ASSERT_TRUE(status) << world->daemon().output();
  EXPECT_EQ(*status, 0) << world->daemon().output();
  const auto left = wiring();
  EXPECT_FALSE(hasOurs(left)) << left;
}

TEST_F(ProxydNetnsTest, VpnUdpGoesThroughAnAssociation) {
  // A copy of dig is the app: its question to dnsmasq in the server namespace is relayed.
  const auto dig = world->root() / "apps" / "dig-vpn";
  std::filesystem::copy_file("/usr/bin/dig", dig, std::filesystem::copy_options::overwrite_existing);
  ::chmod(dig.c_str(), 0755);
  routeApp(dig, FWAppRule::Route::vpn);
  settings("apps", 0);
  start();
  const auto r = world->runApp({dig.string(), "+short", "+tries=1", "+time=3", "@198.51.100.53", "srv.test", "A"});
  EXPECT_EQ(r.out, "198.51.100.2\n") << r.err << world->daemon().output();
  EXPECT_TRUE(socks->saw("UDP-TO 198.51.100.53:53")) << ::testing::PrintToString(socks->requests());

  // Without the front the app gets no answer, and none from outside the tunnel.
  socks->vanish(true);
  const auto none = world->runApp({dig.string(), "+short", "+tries=1", "+time=2", "@198.51.100.53", "srv.test", "A"});
  EXPECT_EQ(none.out.find("198.51.100.2\n"), std::string::npos) << none.out;
  EXPECT_NE(none.status, 0);
}

TEST_F(ProxydNetnsTest, DirectAppsWithoutAPhysicalLinkAreRefusedWhileTheTunnelCarriesAll) {
  const auto direct = world->app("curl-direct");
  routeApp(direct, FWAppRule::Route::direct);
  settings("all", 1);
  // The only link to the server goes down; a stand-in tunnel link carries its network instead.
  ASSERT_EQ(world->inClient({"ip", "tuntap", "add", "mode", "tun", "name", "utun7"}).status, 0);
  ASSERT_EQ(world->inClient({"ip", "link", "set", "utun7", "up"}).status, 0);
  std::string veth;
  for (const auto& line : {world->inClient({"ip", "-o", "link", "show", "type", "veth"}).out}) {
    const auto colon = line.find(": ");
    const auto end = line.find_first_of("@:", colon + 2);
    veth = line.substr(colon + 2, end - colon - 2);
  }
  ASSERT_FALSE(veth.empty());
  ASSERT_EQ(world->inClient({"ip", "link", "set", veth, "down"}).status, 0);
  ASSERT_EQ(world->inClient({"ip", "route", "add", "198.51.100.0/24", "dev", "utun7"}).status, 0);
  start();

  const auto began = std::chrono::steady_clock::now();
  const auto r = world->curl(direct, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kCurlCouldNotConnect) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << "refused, not left to time out";
  const std::string line = "own network: no physical interface, path:" + direct.string() + " closed";
  ASSERT_TRUE(sarn::testing::eventually([&] { return world->daemon().output().find(line) != std::string::npos; }))
      << world->daemon().output();
  const auto out = world->daemon().output();
  EXPECT_EQ(out.find(line), out.rfind(line)) << "one line per flow: " << out;
}

TEST_F(ProxydNetnsTest, AfterAKillTrafficFlowsAndCleanupRemovesTheWiring) {
  const auto vpn = world->app("curl-vpn");
  routeApp(vpn, FWAppRule::Route::vpn);
  settings("apps", 0);
  start();
  world->daemon().signal(SIGKILL);
  ASSERT_TRUE(world->daemon().wait(10s));
  EXPECT_TRUE(hasOurs(wiring())) << "a killed daemon leaves its wiring";
  auto r = world->curl(vpn, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.out, "200") << "with no reader the queue lets flows through: " << r.err;
  r = world->inClient({SARN_PROXYD, "--cleanup"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto left = wiring();
  EXPECT_FALSE(hasOurs(left)) << left;
}

}  // namespace
}  // namespace sarn::proxy
