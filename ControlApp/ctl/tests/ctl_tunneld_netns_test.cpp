// sarnvpn-ctl against the real sarn-tunneld: the daemon runs in a network namespace of the test's
// own with the exit simulator in a second one, the tool talks to it over the control socket in
// the shared directory. A page behind the exit only arrives while the tool has the tunnel up.
#include "ctl_support.hpp"

#include "support/daemon_runner.hpp"
#include "support/netns.hpp"
#include "support/test_peers.hpp"

#include <platform/linux/bundle_info.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sstream>
#include <thread>

namespace sarn::app {
namespace {

using bridge::testing::Netns;
using bridge::testing::sh;
using bridge::testing::sh_out;
using nlohmann::json;
using tunnel::testing::DaemonRunner;

constexpr const char* kWebAddress = "10.200.19.1";
constexpr const char* kPage = "hello from sarn test web";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CtlTunneld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    const std::string id = std::to_string(::getpid());
    client_ = std::make_unique<Netns>("ctc" + id);
    exit_ = std::make_unique<Netns>("ctx" + id);
    ASSERT_TRUE(client_->ok() && exit_->ok());
    const std::string c = "ip -n " + client_->name() + " ", x = "ip -n " + exit_->name() + " ";
    const std::string veth = "ctv" + id;
    ASSERT_EQ(sh("ip link add " + veth + "c netns " + client_->name() + " type veth peer name " + veth + "x netns " +
                 exit_->name()), 0);
    ASSERT_EQ(sh(c + "link set lo up && " + c + "addr add 10.200.11.1/30 dev " + veth + "c && " + c + "link set " + veth +
                 "c up"), 0);
    ASSERT_EQ(sh(x + "link set lo up && " + x + "addr add 10.200.11.2/30 dev " + veth + "x && " + x + "link set " + veth +
                 "x up && " + x + "addr add " + kWebAddress + "/32 dev lo"), 0);
    clientEtc_ = "/etc/netns/" + client_->name();
    std::filesystem::create_directories(clientEtc_);
    std::ofstream(clientEtc_ / "resolv.conf") << "nameserver 10.200.11.2\n";
    std::ofstream(clientEtc_ / "hosts") << "127.0.0.1 localhost\n10.200.11.2 exit.test\n";

    std::thread([this] {
      ASSERT_TRUE(exit_->enter());
      web_ = std::make_unique<bridge::testing::HttpTestServer>(kWebAddress, 80);
    }).join();
    ASSERT_TRUE(web_);
    exitsim_.emplace(std::vector<std::string>{"ip", "netns", "exec", exit_->name(), SARN_EXITSIM, "--listen",
                                              "10.200.11.2:0", "--allow", std::string(kWebAddress) + ":80"},
                     std::vector<std::string>{}, dir_ / "exitsim.out");
    ASSERT_TRUE(exitsim_->waitForOutput("listening")) << exitsim_->output();
    std::istringstream line(exitsim_->output());
    std::string word, address, exitKey;
    line >> word >> address >> word >> exitKey;
    const int exitPort = std::stoi(address.substr(address.rfind(':') + 1));

    // The daemon's bundle decides the shared directory and the tunnel's identifier; the tool gets
    // the same. With a "sysext" identifier the tool activates first, and finds the daemon answering.
    const auto bundle = platform::linux_impl::PlistBundleInfo::load(std::filesystem::path(SARN_TUNNELD).parent_path() / "Info.plist");
    ASSERT_TRUE(bundle);
    const std::string appGroup = bundle->text("BrandAppGroup").value_or("");
    const std::string tunnelBundle = bundle->text("BrandTunnelBundleID").value_or("");
    ctl_.emplace(std::map<std::string, std::string>{{"BrandAppGroup", appGroup},
                                                    {"BrandTunnelBundleID", tunnelBundle},
                                                    {"SarnTunnelDaemon", SARN_TUNNELD}});
    const auto sharedRoot = ctl_->path() / "shared";
    const auto shared = sharedRoot / appGroup;
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    socket_ = shared / "tunnel.sock";

    auto store = kit::SharedDefaults::create(shared, appGroup);
    store->setObject(kit::Object(json{{"transport_order", {"sarnsocket"}},
                                      {"transport",
                                       {{"sarnsocket",
                                         {{"pubkey", exitKey},
                                          {"mux", false},
                                          {"upgrade_hosts", {"exit.test"}},
                                          {"entries", {{{"host", "exit.test"}, {"port", exitPort}}}}}}}}}
                                     .dump()),
                     "config");
    store->setObject(kit::Object("00112233445566778899aabbccddeeff"), "cid");

    daemon_ = std::make_unique<DaemonRunner>(
        DaemonRunner::Options{SARN_TUNNELD, client_->name(), {}, sharedRoot, dir_ / "state", {"--dns", "resolv.conf"}, {}},
        dir_ / "daemon.out");
    std::string why;
    ASSERT_TRUE(daemon_->waitReady(why)) << why;
  }

  void TearDown() override {
    daemon_.reset();
    exitsim_.reset();
    web_.reset();
    std::error_code ec;
    if (!clientEtc_.empty()) std::filesystem::remove_all(clientEtc_, ec);
    exit_.reset();
    client_.reset();
  }

  std::string page() {
    return sh_out("ip netns exec " + client_->name() +
                  " setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 20 http://" + kWebAddress + "/ 2>/dev/null");
  }
  std::string daemonOutput() { return daemon_->process().output(); }

  platform::testing::TempDir dir_{"sarn-ctl-tunneld"};
  std::unique_ptr<Netns> client_, exit_;
  std::filesystem::path clientEtc_, socket_;
  std::unique_ptr<bridge::testing::HttpTestServer> web_;
  std::optional<tunnel::testing::ChildProcess> exitsim_;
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

}  // namespace
}  // namespace sarn::app
