// sarn-tunneld as a child in a network namespace of the test's own, with the real tunnel core and
// packet bridge, against the exit simulator in a second namespace. The client namespace has no
// route of its own beyond its link to the exit, so a page of the web server behind the exit only
// arrives through the tunnel.
#include "support/daemon_runner.hpp"
#include "support/exit_world.hpp"

#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/tunnel_control/protocol.hpp>
#include <platform/testing/files_holding.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace sarn::tunnel {
namespace {

using namespace std::chrono_literals;
using bridge::testing::sh;
using bridge::testing::sh_out;
using nlohmann::json;
using testing::ChildProcess;
using testing::ControlConnection;
using testing::DaemonRunner;
using testing::ExitWorld;

constexpr gid_t kAppGroup = 4242;  // the group of the shared directory: the app's users
constexpr const char* kWebAddress = "10.200.9.1";
// Rounds of cut downloads per case: enough to end the daemon reliably where a cut could.
constexpr int kCutRounds = 10;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DaemonNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    if (const auto failed = world_.start({"td", 1, kWebAddress, "web.test", SARN_EXITSIM, dir_ / "exitsim.out"}); !failed.empty()) FAIL() << failed;

    // The shared directory as the installer leaves it: root's, the app's group, 2770.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    const auto bundle = platform::linux_impl::PlistBundleInfo::load(std::filesystem::path(SARN_TUNNELD).parent_path() / "Info.plist");
    ASSERT_TRUE(bundle);
    appGroup_ = bundle->text("BrandAppGroup").value_or("");
    tunnelBundleID_ = bundle->text("BrandTunnelBundleID").value_or("");
    shared_ = dir_ / "shared" / appGroup_;
    std::filesystem::create_directories(shared_);
    std::filesystem::permissions(dir_ / "shared", std::filesystem::perms(0755));
    ASSERT_EQ(::chown(shared_.c_str(), 0, kAppGroup), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 02770), 0);

    store_ = kit::SharedDefaults::create(shared_, appGroup_);
    store_->setObject(kit::Object(world_.transportConfig().dump()), "config");
    store_->setObject(kit::Object("00112233445566778899aabbccddeeff"), "cid");
  }

  void TearDown() override { daemon_.reset(); }

  void startDaemon() {
    daemon_ = std::make_unique<DaemonRunner>(
        DaemonRunner::Options{SARN_TUNNELD, world_.clientName(), prefix_, dir_ / "shared", dir_ / "state", arguments_, {}},
        dir_ / ("daemon" + std::to_string(++daemons_) + ".out"));
    std::string why;
    ASSERT_TRUE(daemon_->waitReady(why)) << why;
  }

  std::filesystem::path socketPath() const { return shared_ / "tunnel.sock"; }

  ControlConnection connect() {
    auto c = ControlConnection::open(socketPath());
    if (!c) throw std::runtime_error("cannot reach the control socket");
    return std::move(*c);
  }

  // Saves the tunnel's configuration and gives its identifier.
  std::string saveConfiguration(ControlConnection& control) {
    const auto reply = control.request({{"op", "prefs-save"},
                                        {"configuration",
                                         {{"providerBundleIdentifier", tunnelBundleID_},
                                          {"serverAddress", "SarnVPN"},
                                          {"localizedDescription", "SarnVPN"},
                                          {"providerConfiguration", {{"protocol", "auto"}}},
                                          {"enabled", true}}}});
    if (!reply || !(*reply)["ok"].get<bool>()) throw std::runtime_error("prefs-save failed: " + (reply ? reply->dump() : "no reply"));
    return (*reply)["configuration"]["identifier"].get<std::string>();
  }

  int status(ControlConnection& control, const std::string& identifier) {
    const auto reply = control.request({{"op", "status"}, {"identifier", identifier}});
    return reply && reply->value("ok", false) ? reply->value("status", -1) : -1;
  }

  bool waitStatus(ControlConnection& control, const std::string& identifier, int wanted,
                  std::chrono::milliseconds limit = 60s) {
    return sarn::testing::eventually([&] { return status(control, identifier) == wanted; }, limit);
  }

  std::string connectAndWait(ControlConnection& control) {
    const std::string identifier = saveConfiguration(control);
    const auto reply = control.request({{"op", "start"}, {"identifier", identifier}, {"options", nullptr}});
    EXPECT_TRUE(reply && reply->value("ok", false)) << (reply ? reply->dump() : "no reply");
    EXPECT_TRUE(waitStatus(control, identifier, 3)) << daemon_->process().output() << "\n" << slurp(shared_ / "extension.log");
    return identifier;
  }

  json ipJson(const std::string& args) {
    auto j = json::parse(sh_out("ip -n " + world_.clientName() + " -j " + args + " 2>/dev/null"), nullptr, false);
    return j.is_discarded() ? json::array() : j;
  }

  // What the tunnel changes: its interfaces' addresses, its table's routes, rules at its priorities.
  struct Networking {
    std::vector<std::string> addresses, routes, rules;
    std::string srcValidMark, resolvConf;
  };
  Networking networking() {
    Networking n;
    for (const auto& link : ipJson("addr show"))
      if (link.value("ifname", std::string()).starts_with("utun"))
        for (const auto& a : link.value("addr_info", json::array()))
          if (a.value("scope", std::string()) == "global")
            n.addresses.push_back(link.value("ifname", std::string()) + " " + a.value("local", std::string()) + "/" +
                                  std::to_string(a.value("prefixlen", 0)));
    for (const char* family : {"-4", "-6"}) {
      for (const auto& r : ipJson(std::string(family) + " route show table 0x53524e")) {
        if (r.value("type", std::string()) == "unreachable")
          n.routes.push_back(std::string(family) + " unreachable " + r.value("dst", std::string()) + " metric " +
                             std::to_string(r.value("metric", 0u)));
        else
          n.routes.push_back(std::string(family) + " " + r.value("dst", std::string()) + " dev " + r.value("dev", std::string()));
      }
      for (const auto& r : ipJson(std::string(family) + " rule show")) {
        const int pref = r.value("priority", 0);
        if (pref < 5300 || pref > 5302) continue;
        std::string s = std::string(family) + " " + std::to_string(pref) + " " + r.value("table", std::string());
        if (r.contains("fwmark")) s += " fwmark " + r["fwmark"].get<std::string>();
        if (r.contains("suppress_prefixlen")) s += " suppress " + std::to_string(r["suppress_prefixlen"].get<int>());
        n.rules.push_back(s);
      }
    }
    n.srcValidMark = sh_out("ip netns exec " + world_.clientName() + " sysctl -n net.ipv4.conf.all.src_valid_mark");
    n.resolvConf = slurp(world_.clientEtc() / "resolv.conf");
    return n;
  }

  void expectNothingLeft() {
    const auto n = networking();
    EXPECT_TRUE(n.addresses.empty()) << ::testing::PrintToString(n.addresses);
    EXPECT_TRUE(n.routes.empty()) << ::testing::PrintToString(n.routes);
    EXPECT_TRUE(n.rules.empty()) << ::testing::PrintToString(n.rules);
    EXPECT_EQ(n.srcValidMark, "0\n");
    EXPECT_EQ(n.resolvConf, kClientResolv);
  }

  // curl as nobody inside the client namespace; the page, or empty.
  std::string curlAsNobody(const std::string& url) {
    return sh_out("ip netns exec " + world_.clientName() +
                  " setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 20 " + url + " 2>/dev/null");
  }

  // Rounds of downloads cut short, eight at once and then one at a time; after each the daemon and
  // the exit still run and a whole download comes through.
  void cutDownloads(ControlConnection& control, const std::string& identifier) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    const std::string curl = "ip netns exec " + world_.clientName() + " curl";
    const std::string endless = std::string("http://") + kWebAddress + "/bytes/68719476736";
    const std::string whole = std::string("http://") + kWebAddress + "/bytes/1048576";
    for (const int streams : {8, 1}) {
      for (int cut = 1; cut <= kCutRounds; ++cut) {
        SCOPED_TRACE(std::to_string(streams) + " stream(s), cut " + std::to_string(cut) + ", seed " + std::to_string(seed));
        sh(bridge::testing::cut_downloads_command(curl, endless, streams, random));
        const auto ended = daemon_->process().waitExit(0ms);
        ASSERT_FALSE(ended) << "the daemon ended with status " << *ended << ":\n" << daemon_->process().output();
        const auto exitEnded = world_.exitsim().waitExit(0ms);
        ASSERT_FALSE(exitEnded) << "the exit simulator ended with status " << *exitEnded;
        ASSERT_EQ(sh_out(curl + " -s -o /dev/null -m 20 -w '%{size_download}' " + whole), "1048576")
            << slurp(shared_ / "extension.log");
      }
    }
    EXPECT_EQ(status(control, identifier), 3);
  }

  // The WireGuard-over-TCP test server in the exit and the profile the app would hand over for it.
  void serveWireGuard() {
    ExitWorld::WireGuardKeys keys;
    const auto failed = world_.serveWireGuard(SARN_WGTCP_SERVER, dir_.path(), keys);
    ASSERT_EQ(failed, "");
    wgProfile_ = json{{"private_key", keys.clientPrivate},
                      {"peer_public_key", keys.serverPublic},
                      {"endpoint", world_.exitAddress() + ":7443"},
                      {"address", "10.66.0.2"},
                      {"gateway", "10.66.0.1"}};
  }

  // The app's hand-over of the profile over the control socket: the daemon keeps it to itself.
  void handOverProfile(ControlConnection& control) {
    const auto reply = control.request({{"op", "wgtcp-profile"}, {"profile", wgProfile_}});
    ASSERT_TRUE(reply && reply->value("ok", false)) << (reply ? reply->dump() : "no reply");
  }

  std::vector<std::string> sharedFilesHolding(const std::string& text) { return platform::testing::filesHolding(shared_, text); }

  static constexpr const char* kClientResolv = "nameserver 10.200.1.2\n";
  platform::testing::TempDir dir_{"sarn-tunneld"};
  ExitWorld world_;
  std::filesystem::path shared_;
  std::string appGroup_, tunnelBundleID_;
  std::unique_ptr<kit::SharedDefaults> store_;
  std::unique_ptr<DaemonRunner> daemon_;
  json wgProfile_;
  std::vector<std::string> prefix_;
  std::vector<std::string> arguments_{"--dns", "resolv.conf"};
  int daemons_ = 0;
};

TEST_F(DaemonNetns, ConnectsCarriesAPageAndStopLeavesNothing) {
  EXPECT_EQ(curlAsNobody(std::string("http://") + kWebAddress + "/"), "") << "the web server must be out of reach";
  startDaemon();
  auto control = connect();
  const std::string identifier = connectAndWait(control);

  const auto n = networking();
  ASSERT_EQ(n.addresses.size(), 2u) << ::testing::PrintToString(n.addresses);
  const std::string dev = n.addresses[0].substr(0, n.addresses[0].find(' '));
  EXPECT_EQ(n.addresses, (std::vector<std::string>{dev + " 198.18.0.1/15", dev + " fd3e:91c7:b5a::1/64"}));
  EXPECT_EQ(n.routes, (std::vector<std::string>{"-4 default dev " + dev, "-4 unreachable default metric 4294967295",
                                                "-6 default dev " + dev, "-6 unreachable default metric 4294967295"}));
  EXPECT_EQ(n.rules, (std::vector<std::string>{"-4 5300 main fwmark 0x53524e", "-4 5301 main suppress 0", "-4 5302 5460558",
                                               "-6 5300 main fwmark 0x53524e", "-6 5301 main suppress 0",
                                               "-6 5302 5460558"}));
  EXPECT_EQ(n.srcValidMark, "1\n");
  EXPECT_NE(n.resolvConf.find("nameserver 198.18.0.2\n"), std::string::npos) << n.resolvConf;
  EXPECT_EQ(slurp(dir_ / "state" / "upstream-dns"), "10.200.1.2\n");
  // The daemon's own lookups of the exit's name see the pinned address, whatever DNS says.
  EXPECT_NE(slurp("/proc/" + std::to_string(daemon_->process().pid()) + "/root/etc/hosts").find("10.200.1.2 exit.test\n# pinned"),
            std::string::npos);
  EXPECT_EQ(slurp(world_.clientEtc() / "hosts"), "127.0.0.1 localhost\n10.200.1.2 exit.test\n");

  EXPECT_EQ(curlAsNobody(std::string("http://") + kWebAddress + "/"), "hello from sarn test web");
  // A name: mapped DNS in the bridge, resolved at the exit.
  EXPECT_EQ(curlAsNobody("http://web.test/"), "hello from sarn test web");

  const auto stop = control.request({{"op", "stop"}, {"identifier", identifier}});
  ASSERT_TRUE(stop && stop->value("ok", false));
  ASSERT_TRUE(waitStatus(control, identifier, 1));
  expectNothingLeft();
  EXPECT_EQ(curlAsNobody(std::string("http://") + kWebAddress + "/"), "");
  const std::string log = slurp(shared_ / "extension.log");
  for (const char* line : {"] startTunnel() called\n", "] SarnSocket: connected via ", "] [Tun2Socks] Started successfully\n",
                           "] stopTunnel(reason: 1)\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // Stopped and started again in the same process: the bridge and the core come back. With the
  // configuration gone from the store the core runs on the one the first start loaded.
  store_->removeObjectForKey("config");
  const auto again = control.request({{"op", "start"}, {"identifier", identifier}, {"options", nullptr}});
  ASSERT_TRUE(again && again->value("ok", false));
  ASSERT_TRUE(waitStatus(control, identifier, 3)) << slurp(shared_ / "extension.log");
  EXPECT_NE(slurp(shared_ / "extension.log").find("] no config in the app group; using built-in endpoints\n"), std::string::npos);
  EXPECT_EQ(curlAsNobody(std::string("http://") + kWebAddress + "/"), "hello from sarn test web");
}

// The bridge's byte counters as "get-stats" replies them: (tx, rx).
std::optional<std::pair<std::uint64_t, std::uint64_t>> getStats(ControlConnection& control, const std::string& identifier) {
  const std::string message = "get-stats";
  const auto reply = control.request({{"op", "message"},
                                      {"identifier", identifier},
                                      {"data", platform::tunnel_control::base64Encode(platform::Bytes(message.begin(), message.end()))},
                                      {"reply", true}});
  if (!reply || !reply->value("ok", false) || !(*reply)["data"].is_string()) return std::nullopt;
  const auto bytes = platform::tunnel_control::base64Decode((*reply)["data"].get<std::string>());
  if (!bytes) return std::nullopt;
  const auto stats = json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  if (!stats.is_object() || !stats["tx"].is_number_unsigned() || !stats["rx"].is_number_unsigned()) return std::nullopt;
  return std::pair{stats["tx"].get<std::uint64_t>(), stats["rx"].get<std::uint64_t>()};
}

// The reply's data to an app message, decoded; none without data or on a refusal.
std::optional<std::string> appMessage(ControlConnection& control, const std::string& identifier, const std::string& message) {
  const auto reply = control.request({{"op", "message"},
                                      {"identifier", identifier},
                                      {"data", platform::tunnel_control::base64Encode(platform::Bytes(message.begin(), message.end()))},
                                      {"reply", true}});
  if (!reply || !reply->value("ok", false) || !(*reply)["data"].is_string()) return std::nullopt;
  const auto bytes = platform::tunnel_control::base64Decode((*reply)["data"].get<std::string>());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

json appJSON(ControlConnection& control, const std::string& identifier, const std::string& message) {
  const auto text = appMessage(control, identifier, message);
  return text ? json::parse(*text, nullptr, false) : json();
}

bool listsHost(const json& flows, const std::string& host) {
  if (!flows.is_object() || !flows["flows"].is_array()) return false;
  for (const auto& f : flows["flows"])
    if (f.value("host", std::string()) == host) return true;
  return false;
}

// The Guardian over the control socket against the real core: its flow table, a user rule that
// refuses the next connection, and the clear.
TEST_F(DaemonNetns, GuardianRuleRefusesAHostAndClearEmptiesTheFlows) {
  startDaemon();
  auto control = connect();
  const std::string identifier = connectAndWait(control);
  const auto socksFetch = [&] {
    return sh_out("ip netns exec " + world_.clientName() +
                  " curl -s -m 20 --socks5-hostname 127.0.0.1:1085 http://web.test/ 2>/dev/null");
  };
  ASSERT_EQ(socksFetch(), "hello from sarn test web") << slurp(shared_ / "extension.log");
  ASSERT_TRUE(sarn::testing::eventually([&] { return listsHost(appJSON(control, identifier, "guardian-flows"), "web.test"); }))
      << appMessage(control, identifier, "guardian-flows").value_or("<none>");

  const auto snapshot = appJSON(control, identifier, "guardian-rule:deny:web.test");
  ASSERT_TRUE(snapshot.is_object());
  EXPECT_EQ(snapshot["deny"], json::array({"web.test"}));
  EXPECT_EQ(socksFetch(), "");
  const auto refusedByUser = [](const json& s) {
    if (!s.is_object() || !s["recent"].is_array()) return false;
    for (const auto& e : s["recent"])
      if (e.value("host", std::string()) == "web.test" && e.value("category", std::string()) == "user" &&
          e.value("refused", true))
        return true;
    return false;
  };
  const auto got = appJSON(control, identifier, "guardian-get");
  EXPECT_TRUE(refusedByUser(got)) << got.dump();
  // The store follows the core's rules, for the next start.
  const auto stored = json::parse(store_->stringForKey(kit::SharedKeys::guardianUserRules.name).value_or(""), nullptr, false);
  EXPECT_TRUE(stored.is_object() && stored["deny"] == json::array({"web.test"})) << stored.dump();

  std::ofstream(shared_ / "guardian-scores.json") << "{}";
  const auto cleared = appJSON(control, identifier, "guardian-flows-clear");
  ASSERT_TRUE(cleared.is_object()) << cleared.dump();
  EXPECT_FALSE(listsHost(cleared, "web.test")) << cleared.dump();
  EXPECT_FALSE(std::filesystem::exists(shared_ / "guardian-scores.json"));
}

// Traffic moves the counters; a SOCKS front that refuses connections while the core runs is
// found by the health check, which tears the tunnel down.
TEST_F(DaemonNetns, CountsTrafficAndTearsDownWhenTheFrontRefuses) {
  arguments_.insert(arguments_.end(), {"--periods-ms", "200"});
  startDaemon();
  auto control = connect();
  auto events = connect();
  const auto subscribed = events.request({{"op", "subscribe"}});
  ASSERT_TRUE(subscribed && subscribed->value("ok", false));
  const std::string identifier = connectAndWait(control);

  ASSERT_EQ(curlAsNobody(std::string("http://") + kWebAddress + "/"), "hello from sarn test web");
  const auto first = getStats(control, identifier);
  ASSERT_TRUE(first);
  EXPECT_GT(first->first, 0u);
  EXPECT_GT(first->second, 0u);
  ASSERT_EQ(curlAsNobody(std::string("http://") + kWebAddress + "/"), "hello from sarn test web");
  const auto second = getStats(control, identifier);
  ASSERT_TRUE(second);
  EXPECT_GT(second->first, first->first);
  EXPECT_GT(second->second, first->second);
  EXPECT_NE(store_->stringForKey("lifetimeBytes"), std::nullopt);
  EXPECT_GT(store_->doubleForKey(kit::SharedKeys::tunnelHeartbeat.name), 0.0);

  const std::string port = std::to_string(store_->integerForKey(kit::SharedKeys::socksPort.name));
  ASSERT_EQ(sh("ip netns exec " + world_.clientName() +
               " nft 'add table inet sarntest; add chain inet sarntest out { type filter hook output priority 0; }; "
               "add rule inet sarntest out ip daddr 127.0.0.1 tcp dport " + port + " reject with tcp reset'"),
            0);
  std::optional<json> stopped;
  for (auto frame = events.next(20s); frame && !stopped; frame = events.next(20s))
    if (frame->value("event", std::string()) == "status" && frame->value("status", -1) == 1) stopped = frame;
  ASSERT_TRUE(stopped) << slurp(shared_ / "extension.log");
  EXPECT_EQ((*stopped)["lastError"],
            (json{{"domain", "tunnel.sarnsocket"}, {"code", -10}, {"description", "VPN proxy stopped unexpectedly"}}));
  const std::string log = slurp(shared_ / "extension.log");
  for (const char* line : {"] [HealthCheck] Started (10s interval, 2-strike teardown)\n",
                           "] [HealthCheck] sarnsocket proxy dead (alive=true, port=false, failures=1/2)\n",
                           "] [HealthCheck] sarnsocket proxy dead (alive=true, port=false, failures=2/2)\n",
                           "] [HealthCheck] Tearing down VPN \u2014 proxy unrecoverable after 2 checks\n",
                           "] stopTunnel(reason: 2)\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  sh("ip netns exec " + world_.clientName() + " nft delete table inet sarntest");
  expectNothingLeft();
  EXPECT_FALSE(store_->objectForKey(kit::SharedKeys::tunnelHeartbeat.name));
}

TEST_F(DaemonNetns, PerAppModeSetsAddressesOnly) {
  store_->setObject(kit::Object("apps"), kit::SharedKeys::routeMode.name);
  startDaemon();
  auto control = connect();
  connectAndWait(control);
  const auto n = networking();
  EXPECT_EQ(n.addresses.size(), 2u);
  EXPECT_TRUE(n.routes.empty());
  EXPECT_TRUE(n.rules.empty());
  EXPECT_EQ(n.srcValidMark, "0\n");
  EXPECT_EQ(n.resolvConf, kClientResolv);
}

TEST_F(DaemonNetns, SigtermStopsTheTunnelAndLeavesNothing) {
  startDaemon();
  auto control = connect();
  connectAndWait(control);
  EXPECT_EQ(daemon_->process().stop(SIGTERM, std::chrono::seconds(20)), 0) << daemon_->process().output();
  expectNothingLeft();
  EXPECT_NE(slurp(shared_ / "extension.log").find("] stopTunnel(reason: 5)\n"), std::string::npos);
}

// A daemon killed outright leaves its rules and DNS; the next daemon undoes them as it starts.
TEST_F(DaemonNetns, AfterSigkillTheNextDaemonRestoresRoutingAndDns) {
  startDaemon();
  auto control = connect();
  connectAndWait(control);
  ASSERT_TRUE(daemon_->process().stop(SIGKILL, std::chrono::seconds(20)));
  EXPECT_FALSE(networking().rules.empty());
  EXPECT_NE(networking().resolvConf, kClientResolv);
  startDaemon();
  expectNothingLeft();
}

// Downloads the app cuts short, eight at once and one at a time, through the SarnSocket core and
// through WireGuard over TCP: the daemon and the exit live through every cut (a relay writing into a
// connection the app has just reset must not end the process) and carry the next download whole.
TEST_F(DaemonNetns, CutDownloadsLeaveTheDaemonServing) {
  startDaemon();
  auto control = connect();
  const std::string identifier = connectAndWait(control);
  cutDownloads(control, identifier);
}

TEST_F(DaemonNetns, CutDownloadsOverWireGuardLeaveTheDaemonServing) {
  serveWireGuard();
  startDaemon();
  auto control = connect();
  handOverProfile(control);
  const std::string identifier = connectAndWait(control);
  ASSERT_NE(slurp(shared_ / "extension.log").find("] WGTCP result: ok\n"), std::string::npos) << slurp(shared_ / "extension.log");
  cutDownloads(control, identifier);
  const auto clients = world_.web().clients();
  EXPECT_NE(std::find(clients.begin(), clients.end(), "10.66.0.2"), clients.end()) << "not carried by WireGuard over TCP";
  EXPECT_TRUE(world_.wireGuardRunning()) << "the WireGuard-over-TCP server ended";
}

// The private key reaches the daemon over its control socket only: a key an earlier version left in
// the group-readable settings is taken out when the daemon starts, the profile handed over is kept
// in the state directory (0600), the tunnel comes up over WireGuard over TCP from it, and no file of
// the shared directory holds the key at any point.
TEST_F(DaemonNetns, WireGuardOverTcpRunsFromTheHandedOverKeyAndNoSharedFileHoldsIt) {
  serveWireGuard();
  const std::string key = wgProfile_["private_key"].get<std::string>();
  store_->setObject(kit::Object(wgProfile_.dump()), "wgtcpConfig");  // as an earlier version left it
  ASSERT_FALSE(sharedFilesHolding(key).empty());
  startDaemon();
  EXPECT_EQ(sharedFilesHolding("private_key"), std::vector<std::string>{}) << "the leftover key stayed";
  json open = wgProfile_;
  open.erase("private_key");
  EXPECT_EQ(json::parse(store_->stringForKey("wgtcpConfig").value_or("null")), open) << "its endpoint stays";

  auto control = connect();
  handOverProfile(control);
  const auto kept = dir_ / "state" / "wgtcp-profile.json";
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(json::parse(slurp(kept)), wgProfile_);

  const std::string identifier = connectAndWait(control);
  ASSERT_NE(slurp(shared_ / "extension.log").find("] WGTCP result: ok\n"), std::string::npos) << slurp(shared_ / "extension.log");
  EXPECT_EQ(curlAsNobody(std::string("http://") + kWebAddress + "/"), "hello from sarn test web");
  const auto clients = world_.web().clients();
  EXPECT_NE(std::find(clients.begin(), clients.end(), "10.66.0.2"), clients.end()) << "not carried by WireGuard over TCP";
  EXPECT_EQ(sharedFilesHolding(key), std::vector<std::string>{});
  EXPECT_EQ(sharedFilesHolding("private_key"), std::vector<std::string>{});
  EXPECT_EQ(daemon_->process().output().find(key), std::string::npos) << "the key was logged";

  // A removal: the next start has no profile and takes the tunnel core.
  ASSERT_EQ(control.request({{"op", "stop"}, {"identifier", identifier}})->value("ok", false), true);
  ASSERT_TRUE(waitStatus(control, identifier, 1));
  const auto removed = control.request({{"op", "wgtcp-profile"}, {"profile", nullptr}});
  ASSERT_TRUE(removed && removed->value("ok", false));
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The daemon killed while a client fetches in a loop: its rules and the unreachable routes behind
// the tunnel's device keep every packet of that client off the direct path, which the client has
// (a default route by the exit), until the next daemon undoes the journal; then the direct path
// works again and the new daemon reports the tunnel disconnected without reconnecting by itself.
TEST_F(DaemonNetns, AfterSigkillTrafficFailsClosedUntilTheNextDaemonUndoesIt) {
  const std::string client = world_.clientAddress(), web = std::string("http://") + kWebAddress + "/";
  ASSERT_EQ(sh("ip -n " + world_.clientName() + " route add default via " + world_.exitAddress()), 0);
  const auto direct = [&] {
    const auto clients = world_.web().clients();
    return static_cast<std::size_t>(std::count(clients.begin(), clients.end(), client));
  };
  ASSERT_EQ(curlAsNobody(web), "hello from sarn test web") << "the direct path must work without the tunnel";
  ASSERT_EQ(direct(), 1u);
  // The exit counts every packet from the client's own address to the web server.
  const std::string exitNft = "ip netns exec " + world_.exitName() + " nft ";
  ASSERT_EQ(sh(exitNft + "'add table inet sarntest; add chain inet sarntest in { type filter hook input priority 0; }; "
                         "add rule inet sarntest in ip saddr " + client + " ip daddr " + kWebAddress + " counter'"),
            0);
  const auto directPackets = [&] {
    const auto out = sh_out(exitNft + "list chain inet sarntest in");
    const auto at = out.find("packets ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 8));
  };
  ASSERT_EQ(directPackets(), 0);

  startDaemon();
  auto control = connect();
  const std::string identifier = connectAndWait(control);
  ASSERT_EQ(curlAsNobody(web), "hello from sarn test web");

  // One line per fetch: curl's exit status and what it got.
  const auto fetches = dir_ / "fetches";
  ChildProcess loop({"ip", "netns", "exec", world_.clientName(), "sh", "-c",
                     "while :; do r=$(curl -s -m 2 " + web + "); echo \"$? $r\" >> " + fetches.string() + "; done"},
                    ChildProcess::OutputFile{dir_ / "loop.out"});
  const auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(fetches);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(sarn::testing::eventually([&] { return lines().size() >= 3; })) << slurp(dir_ / "loop.out");
  for (const auto& line : lines()) EXPECT_EQ(line, "0 hello from sarn test web");

  ASSERT_TRUE(daemon_->process().stop(SIGKILL, std::chrono::seconds(20)));
  const std::size_t atKill = lines().size();
  ASSERT_TRUE(sarn::testing::eventually([&] { return lines().size() >= atKill + 20; })) << slurp(dir_ / "loop.out");
  const auto afterKill = lines();
  // The fetch under way at the kill may have finished either way; every later one must fail.
  const auto pages = std::count_if(afterKill.begin() + static_cast<std::ptrdiff_t>(atKill) + 1, afterKill.end(),
                                   [](const std::string& line) { return line.starts_with("0 "); });
  EXPECT_EQ(pages, 0) << "fetches after the kill that got the page, of " << afterKill.size() - atKill - 1;
  EXPECT_EQ(direct(), 1u) << ::testing::PrintToString(world_.web().clients());
  EXPECT_EQ(directPackets(), 0);
  EXPECT_NE(networking().resolvConf, kClientResolv) << "DNS stays pointed at the tunnel until the undo";

  startDaemon();
  expectNothingLeft();
  ASSERT_TRUE(sarn::testing::eventually([&] { return direct() > 1; })) << slurp(dir_ / "loop.out");
  EXPECT_GT(directPackets(), 0);
  EXPECT_TRUE(sarn::testing::eventually([&] { return lines().back() == "0 hello from sarn test web"; }))
      << lines().back();
  auto again = connect();
  EXPECT_EQ(status(again, identifier), 1);
}

// The unit's stop runs --cleanup after every run: a daemon killed in its stop gives routing and DNS
// back at once, not at the next start. While a daemon runs, the cleanup leaves its tunnel alone.
TEST_F(DaemonNetns, CleanupAfterAKillRestoresRoutingAndDnsAndLeavesARunningDaemonAlone) {
  startDaemon();
  auto control = connect();
  const auto identifier = connectAndWait(control);
  int runs = 0;
  auto cleanup = [&] {
    auto arguments = arguments_;
    arguments.push_back("--cleanup");
    DaemonRunner run(DaemonRunner::Options{SARN_TUNNELD, world_.clientName(), prefix_, dir_ / "shared", dir_ / "state",
                                           arguments, {}},
                     dir_ / ("cleanup" + std::to_string(++runs) + ".out"));
    return run.process().waitExit(std::chrono::seconds(20));
  };
  EXPECT_EQ(cleanup(), 1);
  EXPECT_FALSE(networking().rules.empty()) << "the cleanup undid a running daemon's tunnel";
  EXPECT_EQ(status(control, identifier), 3);

  ASSERT_TRUE(daemon_->process().stop(SIGKILL, std::chrono::seconds(20)));
  EXPECT_NE(networking().resolvConf, kClientResolv);
  EXPECT_EQ(cleanup(), 0);
  expectNothingLeft();
}

TEST_F(DaemonNetns, OneDaemonPerMachine) {
  startDaemon();
  DaemonRunner second(
      DaemonRunner::Options{SARN_TUNNELD, world_.clientName(), {}, dir_ / "shared", dir_ / "state", {}, {}}, dir_ / "second.out");
  EXPECT_EQ(second.process().waitExit(std::chrono::seconds(20)), 1);
  EXPECT_TRUE(second.process().waitForOutput("another sarn-tunneld runs", std::chrono::seconds(20)));
}

// Without root the daemon serves; a start fails with a clear reason and leaves nothing behind.
TEST_F(DaemonNetns, WithoutRootAStartFailsClearly) {
  ASSERT_EQ(::chown(shared_.c_str(), 65534, kAppGroup), 0);
  ASSERT_EQ(::chmod(shared_.c_str(), 02770), 0);
  for (const auto& entry : std::filesystem::directory_iterator(shared_)) ASSERT_EQ(::chown(entry.path().c_str(), 65534, kAppGroup), 0);
  std::filesystem::create_directories(dir_ / "state");
  ASSERT_EQ(::chown((dir_ / "state").c_str(), 65534, 65534), 0);
  prefix_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  startDaemon();
  auto control = connect();
  const std::string identifier = saveConfiguration(control);
  const auto reply = control.request({{"op", "start"}, {"identifier", identifier}, {"options", nullptr}});
  ASSERT_TRUE(reply && reply->value("ok", false)) << (reply ? reply->dump() : "no reply");
  ASSERT_TRUE(waitStatus(control, identifier, 1)) << daemon_->process().output();
  const auto status = control.request({{"op", "status"}, {"identifier", identifier}});
  ASSERT_TRUE(status);
  // /dev/net/tun refuses the device (Operation not permitted) or, where only root may open it, the
  // open itself (Permission denied).
  const json lastError = (*status)["lastError"];
  ASSERT_TRUE(lastError.is_object()) << status->dump();
  EXPECT_EQ(lastError["domain"], "NETunnelProviderErrorDomain");
  EXPECT_EQ(lastError["code"], 3);
  const std::string description = lastError.value("description", std::string());
  EXPECT_TRUE(description == "cannot create the tunnel interface utun%d: Operation not permitted" ||
              description == "cannot create the tunnel interface utun%d: Permission denied")
      << description;
  EXPECT_NE(slurp(shared_ / "extension.log").find("] setTunnelNetworkSettings error: " + description + "\n"), std::string::npos);
  expectNothingLeft();
}

// The peer check end to end: nobody with the app's group is served, nobody without it is not.
TEST_F(DaemonNetns, AnotherUserIsRefusedAGroupMemberServed) {
  startDaemon();
  // A client independent of the project's: Python's sockets, one "prefs-load" frame.
  const std::string client =
      "import json, socket, struct, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(5)\n"
      "try:\n"
      "    s.connect(sys.argv[1])\n"
      "except OSError:\n"
      "    sys.exit(2)\n"
      "body = json.dumps({'id': 1, 'op': 'prefs-load'}).encode()\n"
      "s.sendall(struct.pack('>I', len(body)) + body)\n"
      "head = s.recv(4)\n"
      "if len(head) < 4:\n"
      "    sys.exit(1)\n"
      "reply = json.loads(s.recv(struct.unpack('>I', head)[0]))\n"
      "sys.exit(0 if reply.get('ok') and reply.get('id') == 1 else 3)\n";
  std::ofstream(dir_ / "client.py") << client;
  const auto asNobody = [&](const std::string& groups) {
    return sh("setpriv --reuid=65534 --regid=65534 " + groups + " /usr/bin/python3 " + (dir_ / "client.py").string() + " " +
              socketPath().string());
  };
  EXPECT_EQ(asNobody("--groups=" + std::to_string(kAppGroup)), 0);
  EXPECT_NE(asNobody("--clear-groups"), 0);
  EXPECT_EQ(sh("/usr/bin/python3 " + (dir_ / "client.py").string() + " " + socketPath().string()), 0);
}

}  // namespace
}  // namespace sarn::tunnel
