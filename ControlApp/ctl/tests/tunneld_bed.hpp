// The real sarn-tunneld for the app's tests: the daemon in a network namespace of the test's own,
// the exit simulator in a second one, the daemon's bundle deciding the shared directory and the
// tunnel's identifier, and sarnvpn-ctl's environment over the same. The store holds the exit's
// configuration before the daemon starts.
#pragma once

#include "ctl_support.hpp"

#include <sarnvpn/connection/daemon_tunnel_service.hpp>

#include "support/daemon_runner.hpp"
#include "support/exit_world.hpp"

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sarn::app {

class TunneldBed {
 public:
  // Empty when the daemon answers, else what failed.
  std::string start(tunnel::testing::ExitWorld::Options world) {
    world.exitsim = SARN_EXITSIM;
    world.output = dir_ / "exitsim.out";
    if (auto failed = world_.start(world); !failed.empty()) return failed;
    const auto bundle =
        platform::linux_impl::PlistBundleInfo::load(std::filesystem::path(SARN_TUNNELD).parent_path() / "Info.plist");
    if (!bundle) return "no Info.plist beside sarn-tunneld";
    const std::string appGroup = bundle->text("BrandAppGroup").value_or("");
    tunnelBundle_ = bundle->text("BrandTunnelBundleID").value_or("");
    // With a "sysext" identifier the tool activates first, and finds the daemon answering.
    ctl_.emplace(std::map<std::string, std::string>{
        {"BrandAppGroup", appGroup}, {"BrandTunnelBundleID", tunnelBundle_}, {"SarnTunnelDaemon", SARN_TUNNELD}});
    const auto sharedRoot = ctl_->path() / "shared";
    const auto shared = sharedRoot / appGroup;
    std::filesystem::create_directories(shared);
    if (::chmod(shared.c_str(), 02770) != 0) return "cannot set the shared directory's mode";
    socket_ = shared / "tunnel.sock";

    store_ = kit::SharedDefaults::create(shared, appGroup);
    auto config = world_.transportConfig();
    config["transport_order"] = {"sarnsocket"};
    store_->setObject(kit::Object(config.dump()), "config");
    store_->setObject(kit::Object("00112233445566778899aabbccddeeff"), "cid");

    daemon_ = std::make_unique<tunnel::testing::DaemonRunner>(
        tunnel::testing::DaemonRunner::Options{
            SARN_TUNNELD, world_.clientName(), {}, sharedRoot, dir_ / "state", {"--dns", "resolv.conf"}, {}},
        dir_ / "daemon.out");
    std::string why;
    if (!daemon_->waitReady(why)) return why;
    return {};
  }
  ~TunneldBed() { daemon_.reset(); }

  // A command run as nobody in the client namespace; its output.
  std::string inClient(const std::string& command) const {
    return bridge::testing::sh_out("ip netns exec " + world_.clientName() +
                                   " setpriv --reuid=65534 --regid=65534 --clear-groups " + command + " 2>/dev/null");
  }
  // The app's side of the control socket, its replies on `queue`.
  std::shared_ptr<DaemonTunnelService> service(MainQueue& queue, rt::Runtime& runtime) const {
    using namespace std::chrono_literals;
    return DaemonTunnelService::create(
        queue, platform::TunnelControlClient::create(
                   runtime.executor(), {.socketPath = socket_, .daemonUid = ::geteuid(), .reconnectInterval = 20ms}));
  }
  std::string daemonOutput() { return daemon_ ? daemon_->process().output() : std::string(); }
  std::map<std::string, std::string> ctlEnv() const { return ctl_->env(); }
  const std::filesystem::path& socket() const { return socket_; }
  const std::string& tunnelBundle() const { return tunnelBundle_; }
  const std::shared_ptr<kit::SharedDefaults>& store() const { return store_; }
  tunnel::testing::ExitWorld& world() { return world_; }

 private:
  platform::testing::TempDir dir_{"sarn-tunneld-bed"};
  tunnel::testing::ExitWorld world_;
  std::filesystem::path socket_;
  std::string tunnelBundle_;
  std::optional<CtlEnvironment> ctl_;
  std::shared_ptr<kit::SharedDefaults> store_;
  std::unique_ptr<tunnel::testing::DaemonRunner> daemon_;
};

// A test over the bed whose exit simulator serves "web.test". Each test names its own namespace
// tag, link subnet and web address, so the test programs can run side by side.
class TunneldWebTest : public ::testing::Test {
 protected:
  static constexpr const char* kPage = "hello from sarn test web";
  struct Net {
    const char* tag;
    int subnet;
    const char* webAddress;
  };
  explicit TunneldWebTest(Net net) : net_(net) {}

  void SetUp() override {
    if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
    if (const auto failed =
            bed_.start({.tag = net_.tag, .subnet = net_.subnet, .webAddress = net_.webAddress, .webName = "web.test"});
        !failed.empty())
      FAIL() << failed;
    store_ = bed_.store();
  }

  // A fetch of the name through the tunnel's SOCKS front, which resolves it at the exit.
  std::string fetch() { return bed_.inClient("curl -s -m 20 --socks5-hostname 127.0.0.1:1085 http://web.test/"); }
  std::string daemonOutput() { return bed_.daemonOutput(); }

  TunneldBed bed_;
  std::shared_ptr<kit::SharedDefaults> store_;

 private:
  Net net_;
};

}  // namespace sarn::app
