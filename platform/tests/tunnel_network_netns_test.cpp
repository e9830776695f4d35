// The tunnel's networking applied for real in a network namespace of the test's own, checked with
// `ip -j`; DNS in a resolv.conf of the test's own, or through a stand-in for systemd-resolved on a
// private bus.
#include <platform/linux/tunnel_network.hpp>
#include <platform/testing/temp_dir.hpp>

#include "support/netns.hpp"

#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace sarn::platform::linux_impl {
namespace {

using bridge::testing::Netns;
using bridge::testing::sh;
using bridge::testing::sh_out;
using nlohmann::json;
using platform::testing::TempDir;

// The comment and search lines matter: they show that a restore brings back the whole text, while
// the two nameservers are what the upstream DNS file must list.
constexpr const char* kOriginalResolv = "# the machine's own\nsearch lan\nnameserver 10.0.0.53\nnameserver fd00::53\n";

// A file that does not exist reads as an empty string, so Child::waitFor may poll before its
// program has created the output.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

PacketTunnelNetworkSettings providerSettings(bool perApp) {
  PacketTunnelNetworkSettings s;
  s.tunnelRemoteAddress = "198.18.0.2";
  s.ipv4Settings = IPv4Settings{{"198.18.0.1"}, {"255.254.0.0"},
                                perApp ? std::vector<IPv4Route>{} : std::vector<IPv4Route>{IPv4Route::defaultRoute()}};
  s.ipv6Settings = IPv6Settings{{"fd3e:91c7:0b5a::1"}, {64},
                                perApp ? std::vector<IPv6Route>{} : std::vector<IPv6Route>{IPv6Route::defaultRoute()}};
  if (!perApp) s.dnsSettings = DNSSettings{{"198.18.0.2"}};
  s.mtu = 1500;
  return s;
}

// Starts a program with its standard output in a file; killed at the end.
class Child {
 public:
  Child(std::vector<std::string> argv, std::filesystem::path out) : out_(std::move(out)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Redirected in the child before the exec, so the program inherits the file as its standard
      // output. execv does no PATH search; if it fails, the child leaves with 127 without running
      // the test's destructors.
      std::freopen(out_.c_str(), "w", stdout);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // The check matters when fork failed: kill with -1 would signal every process this user may
    // signal. The waitpid after the kill reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return slurp(out_); }
  // Waits until the output holds `text`; false after `limit`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // The file is read afresh on each try, so text written before the call counts as well.
    return sarn::testing::eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

class TunnelNetworkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use ns_ without a
    // null check.
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    // The process id keeps test programs running at the same time from sharing a namespace name.
    ns_ = std::make_unique<Netns>("ptn" + std::to_string(::getpid()));
    ASSERT_TRUE(ns_->ok());
    std::ofstream(dir_ / "resolv.conf") << kOriginalResolv;
    options_.stateDirectory = dir_ / "state";
    options_.resolvConf = dir_ / "resolv.conf";
    // A fixed mode makes the DNS steps independent of the host's own resolver; the
    // systemd-resolved test switches to automatic.
    options_.dns = DnsMode::resolvConf;
  }

  // Runs `fn` on a thread inside the test's namespace (TUN devices, netlink sockets and the
  // namespace's /proc/sys are those of the calling thread).
  template <typename F>
  auto inNs(F fn) {
    // `fn` must return a default-constructible value, which is why callers with nothing to report
    // return 0. The join comes at once, so capturing locals by reference holds.
    decltype(fn()) result{};
    std::thread([&] {
      // An exception that leaves a std::thread ends the whole test program, so `fn` cannot go on
      // to change the host's own network.
      if (!ns_->enter()) throw std::runtime_error("cannot enter the namespace");
      result = fn();
    }).join();
    return result;
  }

  // `ip -n` enters the namespace by itself, so the checks run on the test's main thread without
  // inNs. Error text is dropped, leaving an empty string for a device that is gone.
  std::string ip(const std::string& args) { return sh_out("ip -n " + ns_->name() + " " + args + " 2>/dev/null"); }
  json ipJson(const std::string& args) {
    // Parsing without exceptions turns empty or broken output into an empty array. That is what
    // lets a test check a removed device with empty().
    auto j = json::parse(ip("-j " + args), nullptr, false);
    return j.is_discarded() ? json::array() : j;
  }
  std::string sysctl(const std::string& name) {
    auto v = sh_out("ip netns exec " + ns_->name() + " sysctl -n " + name);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // The namespace's rules of the tunnel's priorities, as "priority:table[:fwmark][:suppress]".
  std::vector<std::string> tunnelRules(const std::string& family) {
    std::vector<std::string> out;
    for (const auto& r : ipJson(family + " rule show")) {
      const int pref = r.value("priority", 0);
      // Leaves out the kernel's standing rules, such as those at 0 and 32766.
      if (pref < 5300 || pref > 5302) continue;
      // For example, priority 5300 with table "main" and fwmark "0x53524e" becomes
      // "5300:main:0x53524e", the first entry of kRules.
      std::string s = std::to_string(pref) + ":" + r.value("table", std::string("?"));
      if (r.contains("fwmark")) s += ":" + r["fwmark"].get<std::string>();
      if (r.contains("suppress_prefixlen")) s += ":suppress" + std::to_string(r["suppress_prefixlen"].get<int>());
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> tableRoutes(const std::string& family) {
    std::vector<std::string> out;
    // 0x53524e is 5460558 in decimal, the form in which the rules listing names the same table.
    for (const auto& r : ipJson(family + " route show table 0x53524e")) {
      // Unreachable routes have no device, so their metric is listed instead. It is read as
      // unsigned because 4294967295 does not fit an int.
      if (r.value("type", std::string()) == "unreachable")
        out.push_back("unreachable " + r.value("dst", std::string("?")) + " metric " + std::to_string(r.value("metric", 0u)));
      else
        out.push_back(r.value("dst", std::string("?")) + " dev " + r.value("dev", std::string("?")));
    }
    return out;
  }

  std::vector<std::string> addresses(const std::string& dev) {
    std::vector<std::string> out;
    for (const auto& link : ipJson("addr show dev " + dev))
      for (const auto& a : link.value("addr_info", json::array()))
        if (a.value("scope", std::string()) == "global")
          out.push_back(a.value("local", std::string()) + "/" + std::to_string(a.value("prefixlen", 0)));
    return out;
  }

  TempDir dir_{"sarn-tunnet"};
  std::unique_ptr<Netns> ns_;
  LinuxTunnelNetwork::Options options_;
};

// Read in priority order. Packets marked 0x53524e use the main table in full. For the others,
// suppress 0 discards a match on main's default route (prefix length 0) but keeps more specific
// ones such as a local subnet. What is left goes to the tunnel's table.
const std::vector<std::string> kRules = {"5300:main:0x53524e", "5301:main:suppress0", "5302:5460558"};
// The unreachable twin of a default route through the tunnel.
constexpr const char* kFailClosed = "unreachable default metric 4294967295";

TEST_F(TunnelNetworkNetns, AppliesExactlyTheSettingsAndTeardownLeavesNothing) {
  LinuxTunnelNetwork network(options_);
  // apply returns an error text; empty means success. It runs inside the namespace because it
  // creates the device and its routes there.
  ASSERT_EQ(inNs([&] { return network.apply(providerSettings(false)); }), "");
  // The fallback to "" makes a missing interface fail the next check instead of throwing.
  const std::string dev = network.interface().value_or("");
  EXPECT_TRUE(dev.starts_with("utun")) << dev;

  // The IPv6 address loses a leading zero in the kernel's spelling: 0b5a in the settings is listed
  // as b5a.
  EXPECT_EQ(addresses(dev), (std::vector<std::string>{"198.18.0.1/15", "fd3e:91c7:b5a::1/64"}));
  const auto link = ipJson("link show dev " + dev);
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0].value("mtu", 0), 1500);
  EXPECT_NE(link[0]["flags"].dump().find("\"UP\""), std::string::npos);
  // Both default routes coexist because their metrics differ. The lower one wins, so traffic takes
  // the device while it exists and meets the unreachable route once it is gone.
  EXPECT_EQ(tableRoutes(""), (std::vector<std::string>{"default dev " + dev, kFailClosed}));
  EXPECT_EQ(tableRoutes("-6"), (std::vector<std::string>{"default dev " + dev, kFailClosed}));
  EXPECT_EQ(tunnelRules(""), kRules);
  EXPECT_EQ(tunnelRules("-6"), kRules);
  EXPECT_EQ(sysctl("net.ipv4.conf.all.src_valid_mark"), "1");
  EXPECT_EQ(slurp(dir_ / "resolv.conf"),
            "# Written by sarn-tunneld while the tunnel is up; the previous content comes back when it stops.\n"
            "nameserver 198.18.0.2\n");
  // Just the original nameserver addresses in order, one a line, without the comment and search
  // lines.
  EXPECT_EQ(slurp(options_.stateDirectory / kUpstreamDnsFile), "10.0.0.53\nfd00::53\n");

  // teardown needs the namespace as much as apply did, since the device, rules and sysctl live
  // there.
  inNs([&] {
    network.teardown(false);
    return 0;
  });
  EXPECT_FALSE(network.interface());
  EXPECT_TRUE(ipJson("link show dev " + dev).empty());
  EXPECT_TRUE(tableRoutes("").empty());
  EXPECT_TRUE(tableRoutes("-6").empty());
  EXPECT_TRUE(tunnelRules("").empty());
  EXPECT_TRUE(tunnelRules("-6").empty());
  // The value found before apply comes back; a new namespace starts with 0.
  EXPECT_EQ(sysctl("net.ipv4.conf.all.src_valid_mark"), "0");
  EXPECT_EQ(slurp(dir_ / "resolv.conf"), kOriginalResolv);
  EXPECT_FALSE(std::filesystem::exists(options_.stateDirectory / kUpstreamDnsFile));
  // With everything undone, no journal may remain for a later recovery to act on.
  EXPECT_FALSE(std::filesystem::exists(options_.stateDirectory / kJournalFile));
}

TEST_F(TunnelNetworkNetns, PerAppModeSetsAddressesOnly) {
  LinuxTunnelNetwork network(options_);
  ASSERT_EQ(inNs([&] { return network.apply(providerSettings(true)); }), "");
  const std::string dev = network.interface().value_or("");
  EXPECT_EQ(addresses(dev), (std::vector<std::string>{"198.18.0.1/15", "fd3e:91c7:b5a::1/64"}));
  // Without routes in the settings, neither the table nor the rules may appear, and the mark
  // sysctl and resolv.conf stay as they were.
  EXPECT_TRUE(tableRoutes("").empty());
  EXPECT_TRUE(tableRoutes("-6").empty());
  EXPECT_TRUE(tunnelRules("").empty());
  EXPECT_TRUE(tunnelRules("-6").empty());
  EXPECT_EQ(sysctl("net.ipv4.conf.all.src_valid_mark"), "0");
  EXPECT_EQ(slurp(dir_ / "resolv.conf"), kOriginalResolv);
  inNs([&] {
    network.teardown(false);
    return 0;
  });
  EXPECT_TRUE(ipJson("link show dev " + dev).empty());
}

TEST_F(TunnelNetworkNetns, IPv6OffInTheKernelSkipsItsSteps) {
  // `all` covers the devices that exist and `default` those created later, so the tunnel device
  // also comes up with IPv6 off.
  ASSERT_EQ(sh("ip netns exec " + ns_->name() +
               " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"),
            0);
  LinuxTunnelNetwork network(options_);
  // Must succeed although the settings still carry an IPv6 address and default route. The checks
  // below want the IPv4 side complete and the IPv6 side empty.
  ASSERT_EQ(inNs([&] { return network.apply(providerSettings(false)); }), "");
  const std::string dev = network.interface().value_or("");
  EXPECT_EQ(addresses(dev), (std::vector<std::string>{"198.18.0.1/15"}));
  EXPECT_EQ(tunnelRules(""), kRules);
  EXPECT_TRUE(tunnelRules("-6").empty());
  EXPECT_TRUE(tableRoutes("-6").empty());
  inNs([&] {
    network.teardown(false);
    return 0;
  });
  EXPECT_TRUE(tunnelRules("").empty());
}

// A run that dies without its teardown: its device goes with it, its rules, sysctl and DNS stay
// until the next run's recovery undoes them; a resolv.conf that someone rewrote since stays theirs.
// Meanwhile the unreachable routes left in the tunnel's table keep lookups from falling through to
// the main table's default routes (the path around the tunnel); after the undo those serve again.
TEST_F(TunnelNetworkNetns, RecoveryUndoesWhatAKilledRunLeft) {
  const std::string in = "ip -n " + ns_->name() + " ";
  // The namespace's own way out, around the tunnel: default routes over a veth link.
  ASSERT_EQ(sh(in + "link add sarnv0 type veth peer name sarnv1 && " + in + "addr add 10.9.9.1/24 dev sarnv0 && " + in +
               "-6 addr add fd00:9::1/64 dev sarnv0 nodad && " + in + "link set sarnv1 up && " + in +
               "link set sarnv0 up && " + in + "route add default via 10.9.9.2 && " + in +
               "-6 route add default via fd00:9::2"),
            0);
  // Error output is included because a lookup that ends in an unreachable route prints an error
  // and no route; the text then also serves as the failure message.
  const auto lookup = [&](const std::string& address) { return sh_out(in + "route get " + address + " 2>&1"); };
  // Both rounds share one namespace, so the second apply also shows that the first recovery left
  // nothing in its way.
  for (const bool rewrittenByOthers : {false, true}) {
    SCOPED_TRACE(rewrittenByOthers ? "resolv.conf rewritten by others" : "resolv.conf still the tunnel's");
    std::ofstream(dir_ / "resolv.conf") << kOriginalResolv;
    // A process of its own is needed: SIGKILL runs no destructors, so the network object gets no
    // chance to clean up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!ns_->enter()) ::_exit(3);
      LinuxTunnelNetwork network(options_);
      if (!network.apply(providerSettings(false)).empty()) ::_exit(4);
      ::raise(SIGKILL);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit codes 3, 4 and 5 would mean the child failed before or at the kill, so a plain exit
    // does not count.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(tunnelRules(""), kRules);
    // The default route went with its device. The unreachable one names no device and outlives the
    // process.
    EXPECT_EQ(tableRoutes(""), (std::vector<std::string>{kFailClosed}));
    EXPECT_EQ(tableRoutes("-6"), (std::vector<std::string>{kFailClosed}));
    EXPECT_EQ(lookup("192.0.2.1").find("via 10.9.9.2"), std::string::npos) << lookup("192.0.2.1");
    EXPECT_EQ(lookup("2001:db8::1").find("via fd00:9::2"), std::string::npos) << lookup("2001:db8::1");
    EXPECT_EQ(sysctl("net.ipv4.conf.all.src_valid_mark"), "1");
    EXPECT_NE(slurp(dir_ / "resolv.conf"), kOriginalResolv);
    const std::string others = "nameserver 192.0.2.53\n";
    // Written after the kill and before the recovery, as another program might do in between.
    if (rewrittenByOthers) std::ofstream(dir_ / "resolv.conf") << others;

    // A new object sharing just the options, so what it knows of the dead run has to come from the
    // state directory and the system itself.
    LinuxTunnelNetwork next(options_);
    inNs([&] {
      next.recover();
      return 0;
    });
    EXPECT_TRUE(tunnelRules("").empty());
    EXPECT_TRUE(tunnelRules("-6").empty());
    EXPECT_TRUE(tableRoutes("").empty());
    EXPECT_TRUE(tableRoutes("-6").empty());
    // With rule 5301 gone, main's default route counts again and the same lookup goes through the
    // veth link.
    EXPECT_NE(lookup("192.0.2.1").find("via 10.9.9.2"), std::string::npos) << lookup("192.0.2.1");
    EXPECT_NE(lookup("2001:db8::1").find("via fd00:9::2"), std::string::npos) << lookup("2001:db8::1");
    EXPECT_EQ(sysctl("net.ipv4.conf.all.src_valid_mark"), "0");
    EXPECT_EQ(slurp(dir_ / "resolv.conf"), rewrittenByOthers ? others : kOriginalResolv);
    EXPECT_FALSE(std::filesystem::exists(options_.stateDirectory / kJournalFile));
  }
}

TEST_F(TunnelNetworkNetns, SystemdResolvedGetsTheLinkDnsAndItsRevert) {
  const auto bus = dir_ / "bus";
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << bus.string()
      << "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
         "<allow receive_sender=\"*\"/></policy></busconfig>\n";
  // Declared before the stub, so it is destroyed after it and the bus outlives its client.
  Child daemon({"/usr/bin/dbus-daemon", "--nofork", "--print-address", "--config-file=" + (dir_ / "bus.conf").string()},
               dir_ / "bus.out");
  // The printed address is the sign that the bus is up; the stub and the network code need it from
  // here on.
  ASSERT_TRUE(daemon.waitFor("unix:")) << daemon.output();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
  // Started after the variable is set, so it inherits the private bus address. Its two arguments
  // are the servers expected in the upstream DNS file below.
  Child stub({SARN_RESOLVED_STUB, "192.0.2.53", "2001:db8::53"}, dir_ / "stub.out");
  ASSERT_TRUE(stub.waitFor("ready")) << stub.output();

  options_.dns = DnsMode::automatic;
  LinuxTunnelNetwork network(options_);
  ASSERT_EQ(inNs([&] { return network.apply(providerSettings(false)); }), "");
  const std::string dev = network.interface().value_or("");
  // The stub logs links by index, so the expected text is built from the device's real one.
  const std::string ifindex = std::to_string(ipJson("link show dev " + dev)[0].value("ifindex", 0));
  // Waits for the last of the three calls; comparing sooner could catch a log that is half
  // written.
  EXPECT_TRUE(stub.waitFor("SetLinkDefaultRoute"));
  // The domain "~." makes the link the route for lookups of every name.
  EXPECT_EQ(stub.output(), "ready\nSetLinkDNS " + ifindex + " 198.18.0.2\nSetLinkDomains " + ifindex +
                               " ~.\nSetLinkDefaultRoute " + ifindex + " true\n");
  // With systemd-resolved in use, resolv.conf must not be touched.
  EXPECT_EQ(slurp(dir_ / "resolv.conf"), kOriginalResolv);
  EXPECT_EQ(slurp(options_.stateDirectory / kUpstreamDnsFile), "192.0.2.53\n2001:db8::53\n");

  inNs([&] {
    network.teardown(false);
    return 0;
  });
  // The newline ends the number: without it, index 1 would also match a line for link 12.
  EXPECT_TRUE(stub.waitFor("RevertLink " + ifindex + "\n"));
  EXPECT_FALSE(std::filesystem::exists(options_.stateDirectory / kUpstreamDnsFile));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace sarn::platform::linux_impl
