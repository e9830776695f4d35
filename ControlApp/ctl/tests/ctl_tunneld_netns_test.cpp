// sarnvpn-ctl against the real sarn-tunneld: the daemon runs in a network namespace of the test's
// own with the exit simulator in a second one, the tool talks to it over the control socket in
// the shared directory. A page behind the exit only arrives while the tool has the tunnel up. With
// the tunnel up, the app's live Guardian source reads the daemon's flow report and clears it.
// Over WireGuard over TCP the tool provisions the profile from a stand-in service and hands it to
// the daemon; no file of the shared directory ever holds its private key.
#include "ctl_support.hpp"

#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/connection/wgtcp_provisioning.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/files_holding.hpp>
#include <platform/testing/web_server.hpp>

#include "support/daemon_runner.hpp"
#include "support/exit_world.hpp"

#include <platform/linux/bundle_info.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>


namespace sarn::app {
namespace {

using bridge::testing::sh_out;
using nlohmann::json;
using tunnel::testing::ControlConnection;
using tunnel::testing::DaemonRunner;
using tunnel::testing::ExitWorld;

constexpr const char* kWebAddress = "10.200.19.1";
constexpr const char* kPage = "hello from sarn test web";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CtlTunneld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    if (const auto failed = world_.start({"ct", 11, kWebAddress, "", SARN_EXITSIM, dir_ / "exitsim.out"}); !failed.empty()) FAIL() << failed;

    // The daemon's bundle decides the shared directory and the tunnel's identifier; the tool gets
    // the same. With a "sysext" identifier the tool activates first, and finds the daemon answering.
    const auto bundle = platform::linux_impl::PlistBundleInfo::load(std::filesystem::path(SARN_TUNNELD).parent_path() / "Info.plist");
    ASSERT_TRUE(bundle);
    const std::string appGroup = bundle->text("BrandAppGroup").value_or("");
    tunnelBundle_ = bundle->text("BrandTunnelBundleID").value_or("");
    const std::string& tunnelBundle = tunnelBundle_;
    ctl_.emplace(std::map<std::string, std::string>{{"BrandAppGroup", appGroup},
                                                    {"BrandTunnelBundleID", tunnelBundle},
                                                    {"SarnTunnelDaemon", SARN_TUNNELD}});
    const auto sharedRoot = ctl_->path() / "shared";
    const auto shared = sharedRoot / appGroup;
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    socket_ = shared / "tunnel.sock";

    shared_ = shared;
    appGroup_ = appGroup;
    tunnelBundle_ = tunnelBundle;
    auto store = kit::SharedDefaults::create(shared, appGroup);
    store->setObject(kit::Object(json{{"transport_order", transportOrder()},
                                      {"transport",
                                       {{"sarnsocket",
                                         {{"pubkey", world_.exitKey()},
                                          {"mux", false},
                                          {"upgrade_hosts", {"exit.test"}},
                                          {"entries", {{{"host", "exit.test"}, {"port", world_.exitPort()}}}}}}}}}
                                     .dump()),
                     "config");
    store->setObject(kit::Object("00112233445566778899aabbccddeeff"), "cid");

    daemon_ = std::make_unique<DaemonRunner>(
        DaemonRunner::Options{SARN_TUNNELD, world_.clientName(), {}, sharedRoot, dir_ / "state", {"--dns", "resolv.conf"}, {}},
        dir_ / "daemon.out");
    std::string why;
    ASSERT_TRUE(daemon_->waitReady(why)) << why;
  }

  void TearDown() override { daemon_.reset(); }
  virtual json transportOrder() const { return {"sarnsocket"}; }

  std::string page() {
    return sh_out("ip netns exec " + world_.clientName() +
                  " setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 20 http://" + kWebAddress + "/ 2>/dev/null");
  }
  std::string daemonOutput() { return daemon_->process().output(); }

  platform::testing::TempDir dir_{"sarn-ctl-tunneld"};
  ExitWorld world_;
  std::filesystem::path socket_, shared_;
  std::string appGroup_, tunnelBundle_;
  std::optional<CtlEnvironment> ctl_;
  std::unique_ptr<DaemonRunner> daemon_;
};

TEST_F(CtlTunneld, ConnectStatusAndDisconnectDriveTheRealDaemon) {
  EXPECT_EQ(page(), "") << "the web server must be out of reach without the tunnel";
  const auto env = ctl_->env();

  CtlRun run = runCtl({"status"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "state: disconnected\n")) << run.output;

  run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  EXPECT_TRUE(has(run.output, "state: connected\nconnected since: 20")) << run.output;
  EXPECT_EQ(page(), kPage) << daemonOutput();

  run = runCtl({"status"}, env);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "state: connected\nconnected since: 20")) << run.output;

  run = runCtl({"disconnect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  EXPECT_TRUE(has(run.output, "state: disconnected\n")) << run.output;
  EXPECT_EQ(page(), "") << "the tunnel is still up";

  run = runCtl({"status"}, env);
  EXPECT_TRUE(has(run.output, "state: disconnected\n")) << run.output;
}

TEST_F(CtlTunneld, TheGuardianSourceReadsAndClearsTheFlowReport) {
  const auto env = ctl_->env();
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  ASSERT_EQ(page(), kPage) << daemonOutput();

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "guardian-netns");
  auto service = DaemonTunnelService::create(
      queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = socket_,
                                                                         .daemonUid = ::geteuid(),
                                                                         .reconnectInterval = 20ms}));
  LiveGuardianSource live(service, service, tunnelBundle_);
  const auto ask = [&](bool clear) {
    std::optional<std::optional<kit::GuardianFlows>> out;
    auto done = [&](std::optional<kit::GuardianFlows> r) { out.emplace(std::move(r)); };
    clear ? live.clear(done) : live.flows(done);
    EXPECT_TRUE(sarn::testing::eventually([&] {
      queue.drain();
      return out.has_value();
    }, 30s));
    return out ? *out : std::nullopt;
  };
  const auto report = ask(false);
  ASSERT_TRUE(report) << daemonOutput();
  const auto web = std::find_if(report->flows.begin(), report->flows.end(),
                                [](const kit::GuardianFlow& f) { return f.host == kWebAddress; });
  ASSERT_NE(web, report->flows.end()) << report->toJSON().dump();
  EXPECT_GT(web->totalBytes(), 0);

  const auto cleared = ask(true);
  ASSERT_TRUE(cleared) << daemonOutput();
  EXPECT_TRUE(cleared->flows.empty()) << cleared->toJSON().dump();
  service.reset();

  run = runCtl({"disconnect"}, env, 60s);
  EXPECT_EQ(run.status, 0) << run.output;
}

// The remote configuration puts WireGuard over TCP first; its test server runs in the exit.
class CtlTunneldWireGuard : public CtlTunneld {
 protected:
  json transportOrder() const override { return {"wgtcp", "sarnsocket"}; }
};

TEST_F(CtlTunneldWireGuard, TheProvisionedKeyGoesToTheDaemonAloneAndTheTunnelRunsOverIt) {
  ExitWorld::WireGuardKeys keys;
  ASSERT_EQ(world_.serveWireGuard(SARN_WGTCP_SERVER, dir_.path(), keys), "");
  const std::string& clientPrivate = keys.clientPrivate;

  // The provisioning service answers for the app's public key with the exit's endpoint.
  platform::testing::TestWebServer<> service;
  int provisioned = 0;
  service.routes().Post("/api/v1/wgtcp/profile", [&](const httplib::Request&, httplib::Response& res) {
    ++provisioned;
    res.set_content(json{{"server_public_key", keys.serverPublic},
                         {"address", "10.66.0.2"},
                         {"gateway", "10.66.0.1"},
                         {"endpoints", {world_.exitAddress() + ":7443"}}}
                        .dump(),
                    "application/json");
  });
  service.start();
  CtlEnvironment ctl(std::map<std::string, std::string>{{"BrandAppGroup", appGroup_},
                                                        {"BrandTunnelBundleID", tunnelBundle_},
                                                        {"SarnTunnelDaemon", SARN_TUNNELD},
                                                        {"BrandCashierBase", service.base()},
                                                        {"BrandWGTCPAPIKey", "k"}});
  auto keychain = ctl.keychain();
  ASSERT_EQ(keychain.store(WgtcpProvisioning::kPrivateKeyAccount, clientPrivate), 0);
  ASSERT_EQ(keychain.store(WgtcpProvisioning::kPublicKeyAccount, keys.clientPublic), 0);
  auto env = ctl.env();
  env["SARNVPN_SHARED_ROOT"] = shared_.parent_path().string();

  const auto filesHolding = [&](const std::string& text) { return platform::testing::filesHolding(shared_, text); };

  // The tool's connect provisions the profile and hands it over; its start never waits for that,
  // so this first run may go over the tunnel core.
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();
  EXPECT_EQ(page(), kPage) << daemonOutput();
  EXPECT_EQ(filesHolding(clientPrivate), std::vector<std::string>{});
  EXPECT_EQ(filesHolding("private_key"), std::vector<std::string>{});
  run = runCtl({"disconnect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << daemonOutput();

  // The next start of the same configuration runs over WireGuard over TCP from the key the daemon kept.
  auto control = ControlConnection::open(socket_);
  ASSERT_TRUE(control);
  const auto loaded = control->request({{"op", "prefs-load"}});
  ASSERT_TRUE(loaded && loaded->value("ok", false) && (*loaded)["configurations"].size() == 1) << loaded->dump();
  const std::string identifier = (*loaded)["configurations"][0]["identifier"];
  const auto status = [&] {
    const auto reply = control->request({{"op", "status"}, {"identifier", identifier}});
    return reply ? reply->value("status", -1) : -1;
  };
  ASSERT_TRUE(sarn::testing::eventually([&] { return status() == 1; }, 30s));
  ASSERT_TRUE(control->request({{"op", "start"}, {"identifier", identifier}, {"options", nullptr}})->value("ok", false));
  ASSERT_TRUE(sarn::testing::eventually([&] { return status() == 3; }, 60s)) << daemonOutput();
  EXPECT_TRUE(has(slurp(shared_ / "extension.log"), "] WGTCP result: ok\n")) << slurp(shared_ / "extension.log");
  EXPECT_EQ(page(), kPage) << daemonOutput();
  const auto clients = world_.web().clients();
  EXPECT_NE(std::find(clients.begin(), clients.end(), "10.66.0.2"), clients.end()) << "not carried by WireGuard over TCP";
  EXPECT_EQ(filesHolding(clientPrivate), std::vector<std::string>{});
  EXPECT_EQ(filesHolding("private_key"), std::vector<std::string>{});
  control->request({{"op", "stop"}, {"identifier", identifier}});
  EXPECT_TRUE(sarn::testing::eventually([&] { return status() == 1; }, 30s));

  EXPECT_GE(provisioned, 1);
  // What the first-party set needs stays in the shared settings: the profile without its key.
  const auto open = json::parse(kit::SharedDefaults::create(shared_, appGroup_)->stringForKey("wgtcpConfig").value_or("null"));
  EXPECT_EQ(open.value("endpoint", ""), world_.exitAddress() + ":7443") << open.dump();
  EXPECT_FALSE(open.contains("private_key"));
  EXPECT_EQ(slurp(dir_ / "state" / "wgtcp-profile.json").find(clientPrivate) != std::string::npos, true)
      << "the daemon keeps the key in its state directory";
  EXPECT_FALSE(has(daemonOutput(), clientPrivate)) << "the key was logged";
}

}  // namespace
}  // namespace sarn::app
