// sarn-proxyd as a child in the filter's namespace world: a recording SOCKS5 server in the client
// namespace stands in for the tunnel's front, curl copies run as uid 65534 are the apps, dnsmasq in
// the server namespace answers their names.
#include "support/filterd_world.hpp"

#include <FirewallModel/records.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <runtime/process_signals.hpp>
#include <runtime/testing/eventually.hpp>
#include <support/netns.hpp>
#include <support/test_peers.hpp>
#include <platform/net_marks.hpp>
#include <platform/shared_file.hpp>

#include <gtest/gtest.h>

#include <runtime/testing/scoped_thread.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace sarn::proxy {
namespace {

using filter::testing::FilterWorld;
using firewall::FWAppRule;
using firewall::FWRules;
using namespace std::chrono_literals;

constexpr int kCurlCouldNotConnect = 7;
// Rounds of cut downloads per case.
constexpr int kCutRounds = 10;

// The tunnel's link as sarn-tunneld sets it up when it carries everything, standing in: a TUN link
// the test reads (nothing answers there), the tunnel's address on it, a default route in the
// tunnel's table, its three policy rules and src_valid_mark. The physical link then reaches the
// server by the machine's default route, not as a local network (those the tunnel leaves local).
class StandInTunnel {
 public:
  StandInTunnel(FilterWorld& world, std::string& failure) {
    const std::string path = "/var/run/netns/" + world.clientNamespace();
    UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      failure = "cannot enter " + world.clientNamespace();
      return;
    }
    fd_.reset(bridge::testing::open_tun("utun%d", name_));
    bridge::testing::enter_initial_netns();
    if (!fd_) {
      failure = "no TUN device";
      return;
    }
    std::string veth;
    const auto links = world.inClient({"ip", "-o", "link", "show", "type", "veth"}).out;
    if (const auto colon = links.find(": "); colon != std::string::npos)
      veth = links.substr(colon + 2, links.find_first_of("@:", colon + 2) - colon - 2);
    const auto table = std::to_string(platform::net::kTunnelTable);
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", name_, "up"},
             {"ip", "addr", "add", "198.18.0.1/32", "dev", name_},
             {"ip", "route", "del", "198.51.100.0/24", "dev", veth},
             {"ip", "route", "add", "default", "dev", veth},
             {"ip", "route", "add", "default", "dev", name_, "table", table},
             {"ip", "rule", "add", "pref", std::to_string(platform::net::kTunnelOwnMarkPriority), "fwmark", "0x53524e",
              "lookup", "main"},
             {"ip", "rule", "add", "pref", std::to_string(platform::net::kTunnelSuppressPriority), "lookup", "main",
              "suppress_prefixlength", "0"},
             {"ip", "rule", "add", "pref", std::to_string(platform::net::kTunnelTablePriority), "lookup", table},
             {"sysctl", "-qw", "net.ipv4.conf.all.src_valid_mark=1"}}) {
      if (const auto r = world.inClient(cmd); r.status != 0) {
        failure = ::testing::PrintToString(cmd) + ": " + r.err;
        return;
      }
    }
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    reader_.emplace([this] { read(); }, [this] {
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    });
  }
  // TCP SYNs that left by the link, as "source:port > destination:port".
  std::vector<std::string> syns() const {
    std::lock_guard lock(mutex_);
    return syns_;
  }
  bool saw(const std::string& syn) const {
    const auto all = syns();
    return std::find(all.begin(), all.end(), syn) != all.end();
  }

 private:
  void read() {
    std::uint8_t p[65536];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      const ssize_t n = ::read(fd_.get(), p, sizeof p);
      if (n < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) continue;
      const std::size_t ihl = (p[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 14) continue;
      const std::uint8_t* tcp = p + ihl;
      if ((tcp[13] & 0x12) != 0x02) continue;  // SYN without ACK
      char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, p + 12, src, sizeof src);
      ::inet_ntop(AF_INET, p + 16, dst, sizeof dst);
      std::lock_guard lock(mutex_);
      syns_.push_back(std::string(src) + ":" + std::to_string(tcp[0] << 8 | tcp[1]) + " > " + dst + ":" +
                      std::to_string(tcp[2] << 8 | tcp[3]));
    }
  }

  UniqueFd fd_, stop_;
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::string> syns_;
  std::optional<sarn::testing::ScopedThread> reader_;
};

// The resolver configuration programs started by `ip netns exec` in `ns` see: the command binds
// /etc/netns/<ns>/resolv.conf over /etc/resolv.conf. Removed with the object.
class NamespaceResolvConf {
 public:
  NamespaceResolvConf(const std::string& ns, const std::string& text) : directory_("/etc/netns/" + ns) {
    std::filesystem::create_directories(directory_);
    std::ofstream(directory_ / "resolv.conf") << text;
  }
  ~NamespaceResolvConf() {
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
  }

 private:
  std::filesystem::path directory_;
};

// The client namespace's veth link, the physical interface.
std::string physicalLink(FilterWorld& world) {
  const auto links = world.inClient({"ip", "-o", "link", "show", "type", "veth"}).out;
  const auto colon = links.find(": ");
  if (colon == std::string::npos) return {};
  return links.substr(colon + 2, links.find_first_of("@:", colon + 2) - colon - 2);
}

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
    defaults->setInteger(socks->port(), kit::SharedKeys::socksPort.name);
    defaults->setObject(kit::Object(mode), kit::SharedKeys::routeMode.name);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    defaults->setDouble(now - heartbeatAge, kit::SharedKeys::tunnelHeartbeat.name);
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
  // IPv6 goes the same way. Nothing answers DNS there: the front's record is the proof.
  (void)world->runApp({dig.string(), "+short", "+tries=1", "+time=1", "@2001:db8::2", "srv.test", "A"});
  EXPECT_TRUE(sarn::testing::eventually([&] { return socks->saw("UDP-TO [2001:db8::2]:53"); }))
      << ::testing::PrintToString(socks->requests()) << world->daemon().output();

  // Without the front the app gets no answer, and none from outside the tunnel.
  socks->vanish(true);
  const auto none = world->runApp({dig.string(), "+short", "+tries=1", "+time=2", "@198.51.100.53", "srv.test", "A"});
  EXPECT_EQ(none.out.find("198.51.100.2\n"), std::string::npos) << none.out;
  EXPECT_NE(none.status, 0);
}

TEST_F(ProxydNetnsTest, DirectUdpToAMappedAddressGoesByNameAndIsAnsweredFromIt) {
  // A second dnsmasq in the server namespace, on the web address, stands in for the tunnel's DNS:
  // it answers srv.test with an address of the tunnel's mapped range. The daemon itself asks the
  // world's dnsmasq, which gives the real address (where that second dnsmasq listens).
  std::string serverPid;
  std::ifstream(world->root() / "dnsmasq.pid") >> serverPid;
  ASSERT_FALSE(serverPid.empty());
  filter::testing::Child mappedDns(
      {"nsenter", "--net=/proc/" + serverPid + "/ns/net", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
       "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=198.51.100.2", "--address=/srv.test/100.64.0.7",
       "--pid-file=" + (world->root() / "mapped-dnsmasq.pid").string()},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, world->root() / "mapped-dnsmasq.log");
  ASSERT_TRUE(sarn::testing::eventually([&] {
    return world->inClient({"dig", "+short", "+time=1", "+tries=1", "@198.51.100.2", "srv.test", "A"}).out ==
           "100.64.0.7\n";
  })) << mappedDns.output();
  const NamespaceResolvConf daemonResolver(world->clientNamespace(), "nameserver 198.51.100.53\n");
  // The physical link carries the default route (the mapped range included).
  const auto link = physicalLink(*world);
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(world->inClient({"ip", "route", "add", "default", "dev", link}).status, 0);

  const auto dig = world->root() / "apps" / "dig-direct";
  std::filesystem::copy_file("/usr/bin/dig", dig, std::filesystem::copy_options::overwrite_existing);
  ::chmod(dig.c_str(), 0755);
  routeApp(dig, FWAppRule::Route::direct);
  settings("apps", 0);
  start();

  // Another app's look-up teaches the proxy the name behind the mapped address.
  const auto learnt = world->runApp({"dig", "+short", "+tries=1", "+time=2", "@198.51.100.2", "srv.test", "A"});
  ASSERT_EQ(learnt.out, "100.64.0.7\n") << learnt.err;
  // The mapped address means nothing outside the tunnel: the question goes to srv.test's real
  // address, and dig takes the answer only because it comes from the address it asked.
  const auto r = world->runApp({dig.string(), "+short", "+tries=1", "+time=3", "@100.64.0.7", "srv.test", "A"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << world->daemon().output();
  EXPECT_EQ(r.out, "100.64.0.7\n") << r.err << world->daemon().output();

  // A mapped address whose name was never seen has nowhere to go: no answer.
  const auto unknown = world->runApp({dig.string(), "+short", "+tries=1", "+time=1", "@100.64.0.8", "srv.test", "A"});
  EXPECT_NE(unknown.status, 0) << unknown.out;
  EXPECT_EQ(unknown.out.find("100.64.0.7"), std::string::npos) << unknown.out;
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

TEST_F(ProxydNetnsTest, AutoLeavesByTheTunnelAndDirectByThePhysicalLink) {
  std::string failure;
  StandInTunnel tunnel(*world, failure);
  ASSERT_EQ(failure, "");
  const auto automatic = world->app("curl-auto");
  const auto direct = world->app("curl-direct");
  routeApp(automatic, FWAppRule::Route::auto_);
  routeApp(direct, FWAppRule::Route::direct);
  settings("all", 1);
  start();

  // `auto` is left to the system, whose rules carry it into the tunnel (where nothing answers).
  auto r = world->curl(automatic, "http://198.51.100.2:8080/", {"--local-port", "41001", "--connect-timeout", "2"});
  EXPECT_NE(r.out, "200") << r.err;
  EXPECT_TRUE(sarn::testing::eventually([&] { return tunnel.saw("198.18.0.1:41001 > 198.51.100.2:8080"); }))
      << ::testing::PrintToString(tunnel.syns());

  // `direct` is relayed over the physical link even though the tunnel's rules would carry it.
  r = world->curl(direct, "http://198.51.100.2:8080/", {"--local-port", "41002"});
  EXPECT_EQ(r.status, 0) << r.err << world->daemon().output();
  EXPECT_EQ(r.out, "200");
  // A later SYN into the tunnel: everything before it has been read off the link.
  r = world->inClient({"curl", "-s", "--local-port", "41003", "--connect-timeout", "1", "http://198.51.100.2:8080/"});
  ASSERT_TRUE(sarn::testing::eventually([&] { return tunnel.saw("198.18.0.1:41003 > 198.51.100.2:8080"); }))
      << ::testing::PrintToString(tunnel.syns());
  for (const auto& syn : tunnel.syns()) EXPECT_EQ(syn.find(":41002 "), std::string::npos) << syn;
}

// Downloads a vpn app cuts short, eight at once and one at a time: sarn-proxyd lives through every
// cut (its relays splice into app sockets the apps have just reset) and relays the next download whole.
TEST_F(ProxydNetnsTest, CutDownloadsLeaveTheRelaysServing) {
  // The recording SOCKS server of this process splices into the same connections.
  ignoreBrokenPipes();
  std::optional<bridge::testing::HttpTestServer> downloads;
  std::thread([&] {
    UniqueFd ns(::open(("/var/run/netns/" + world->serverNamespace()).c_str(), O_RDONLY | O_CLOEXEC));
    if (ns && ::setns(ns.get(), CLONE_NEWNET) == 0) downloads.emplace("198.51.100.2", 8090);
  }).join();
  ASSERT_TRUE(downloads);
  const auto vpn = world->app("curl-vpn");
  routeApp(vpn, FWAppRule::Route::vpn);
  settings("apps", 0);
  start();
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (const int streams : {8, 1}) {
    for (int cut = 1; cut <= kCutRounds; ++cut) {
      SCOPED_TRACE(std::to_string(streams) + " stream(s), cut " + std::to_string(cut) + ", seed " + std::to_string(seed));
      (void)world->runApp(
          {"sh", "-c", bridge::testing::cut_downloads_command(vpn.string(), "http://198.51.100.2:8090/bytes/68719476736", streams, random)});
      const auto ended = world->daemon().wait(0ms);
      ASSERT_FALSE(ended) << "sarn-proxyd ended with status " << *ended << ":\n" << world->daemon().output();
      const auto r = world->curl(vpn, "http://198.51.100.2:8090/bytes/1048576", {"-w", "%{size_download}"});
      ASSERT_EQ(r.out, "1048576") << r.err << world->daemon().output();
    }
  }
  EXPECT_TRUE(socks->saw("CONNECT 198.51.100.2:8090")) << ::testing::PrintToString(socks->requests());
}

// A member of the group plants a FIFO under the settings file's name and keeps both of its locks:
// flows are still decided (by the settings read before) and the daemon still stops in time.
TEST_F(ProxydNetnsTest, AFifoSettingsFileAndLocksKeptForeverStopNeitherDecisionsNorTheStop) {
  const auto vpn = world->app("curl-vpn");
  const auto plain = world->app("curl-plain");
  routeApp(vpn, FWAppRule::Route::vpn);
  settings("apps", 0);
  start();

  auto files = platform::SharedFiles::open(world->sharedDirectory());
  ASSERT_TRUE(files) << files.error;
  const std::string name = std::string(FilterWorld::kGroup) + ".plist";
  auto settingsLock = files.value->tryLock("." + name + ".lock");
  auto figuresLock = files.value->tryLock("." + std::string(FilterWorld::kGroup) + ".figures.plist.lock");
  ASSERT_TRUE(settingsLock && settingsLock.value->has_value()) << settingsLock.error;
  ASSERT_TRUE(figuresLock && figuresLock.value->has_value()) << figuresLock.error;
  const auto fifo = world->sharedDirectory() / "planted";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
  std::filesystem::rename(fifo, world->sharedDirectory() / name);

  for (int i = 0; i < 3; ++i) {
    auto r = world->curl(vpn, "http://198.51.100.2:8080/");
    EXPECT_EQ(r.out, "200") << r.err << world->daemon().output();
    r = world->curl(plain, "http://198.51.100.2:8080/");
    EXPECT_EQ(r.out, "200") << r.err;
  }
  EXPECT_EQ(socks->requests().size(), 3u) << ::testing::PrintToString(socks->requests());

  world->daemon().signal(SIGTERM);
  const auto status = world->daemon().wait(20s);
  ASSERT_TRUE(status) << "the stop hangs: " << world->daemon().output();
  EXPECT_EQ(*status, 0) << world->daemon().output();
}

// Rules that cannot be installed are a failure the unit sees: no READY, exit 1, and why; nothing
// of the daemon's stays behind.
TEST_F(ProxydNetnsTest, AFailedRulesInstallFailsTheStartWithoutReady) {
  const auto vpn = world->app("curl-vpn");
  routeApp(vpn, FWAppRule::Route::vpn);
  settings("apps", 0);
  std::string why;
  EXPECT_FALSE(world->startDaemon(why, FilterWorld::DaemonStart{.program = SARN_PROXYD, .failingIptables = true}, 10s))
      << "READY without its rules";
  const auto status = world->daemon().wait(20s);
  ASSERT_TRUE(status) << world->daemon().output();
  EXPECT_EQ(*status, 1) << world->daemon().output();
  for (const auto* text : {"settings: ", "not starting: "})
    EXPECT_NE(world->daemon().output().find(text), std::string::npos) << world->daemon().output();
  EXPECT_FALSE(hasOurs(wiring())) << wiring();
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
