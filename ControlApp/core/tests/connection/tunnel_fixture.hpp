// The tunnel controller on manual time, with the VPN preferences, sessions, activator, Guardian
// centre and stores in memory and a real settings store in a temporary directory.
#pragma once

#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace sarn::app::test {

using namespace std::chrono_literals;
using platform::Date;
using platform::testing::TempDir;
using testing::FakeTunnelActivator;
using testing::FakeVpnService;
using testing::ManualMainQueue;
using testing::RecordingAccountStore;
using testing::RecordingGuardianCenter;
using testing::RecordingGuardStore;

inline constexpr const char* kPlainBundle = "com.sarnvpn.tunnel";
inline constexpr const char* kSysextBundle = "com.sarnvpn.tunnel.sysext";
inline constexpr const char* kName = "SarnVPN";

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Holds each collaborator as a member, so a test can script it before make() and inspect it
// afterwards. Members are destroyed in reverse order: the subscription goes before the controller,
// and the controller before the fakes and the queue it points to. Keep that order when adding
// members.
class TunnelTest : public ::testing::Test {
 protected:
  ManualMainQueue queue;
  TempDir dir{"sarn-tunnel-ctl"};
  std::shared_ptr<kit::SharedDefaults> settings = kit::SharedDefaults::create(dir.path(), "group.test");
  // Read on each call of the store service, so a test can take the settings away after make().
  bool storeAvailable = true;
  std::shared_ptr<FakeVpnService> vpn = std::make_shared<FakeVpnService>(queue);
  std::shared_ptr<FakeTunnelActivator> activator = std::make_shared<FakeTunnelActivator>(queue);
  RecordingGuardianCenter center;
  std::shared_ptr<RecordingGuardStore> guardStore = std::make_shared<RecordingGuardStore>(queue, 7);
  std::shared_ptr<RecordingAccountStore> account = std::make_shared<RecordingAccountStore>();
  std::vector<std::string> transportOrder{"sarnsocket"};
  std::optional<std::string> profile;  // what provisioning answers
  std::deque<std::function<void()>> background;  // jobs of the background queue, run by the test
  int configRefreshes = 0;
  int clientIdCalls = 0;
  // Stands still while queue.advance() moves the timers. A connected status without a date gets
  // this value as its start.
  Date wallNow = Date::fromUnix(1700000000);
  std::unique_ptr<MacTunnelController> controller;
  std::vector<TunnelFields> published;
  Signal::Subscription sub;

  // Copies the shared pointers as they are now. A test that replaces vpn or activator must do so
  // before calling this, or the controller keeps using the old one.
  MacTunnelController& make(std::string bundle = kPlainBundle, MacTunnelController::Timing timing = {},
                            std::shared_ptr<GuardianSource> source = nullptr) {
    MacTunnelController::Services s;
    s.queue = &queue;
    // One fake serves as both preferences and session, so the configurations the controller saves
    // and the sessions it starts are recorded in the same object.
    s.preferences = vpn;
    s.session = vpn;
    s.extension = std::make_shared<TunnelExtension>(activator);
    s.tunnelBundleID = std::move(bundle);
    s.displayName = kName;
    s.store = [this] { return storeAvailable ? settings : nullptr; };
    s.refreshConfiguration = [this] { ++configRefreshes; };
    s.clientID = [this] {
      ++clientIdCalls;
      return std::string("0123456789abcdef0123456789abcdef");
    };
    s.transportOrder = [this] { return transportOrder; };
    s.wgtcpProfile = [this]() -> std::optional<SecretText> {
      if (!profile) return std::nullopt;
      return SecretText(*profile);
    };
    s.background = [this](std::function<void()> job) { background.push_back(std::move(job)); };
    s.account = account;
    s.guardStore = guardStore;
    s.guardian = &center;
    s.guardianSource = std::move(source);
    s.now = [this] { return wallNow; };
    s.timing = timing;
    controller = std::make_unique<MacTunnelController>(std::move(s));
    // Copies the fields at every change, so published keeps the whole sequence and not just the
    // final values.
    sub = controller->changed().connect([this] { published.push_back(controller->fields()); });
    return *controller;
  }

  const TunnelFields& fields() const { return controller->fields(); }
  VpnState::Kind kind() const { return controller->state().kind; }

  // A saved configuration of the tunnel (or of another provider).
  std::string saveConfiguration(std::string bundle = kPlainBundle) {
    // The identifier comes from the list's length: on an empty list the first is CFG-saved-0 and
    // the next CFG-saved-1. It stays unique as long as nothing is removed from the list.
    TunnelConfiguration c{"CFG-saved-" + std::to_string(vpn->saved.size()), std::move(bundle), kName, kName,
                          MacTunnelController::providerConfiguration(), true};
    vpn->saved.push_back(c);
    return c.identifier;
  }
  void runBackground() {
    // Each job is taken off the queue before it runs, so a job may add others; the loop runs those
    // too before it returns.
    while (!background.empty()) {
      auto job = std::move(background.front());
      background.pop_front();
      job();
    }
  }
  // Starts the controller and lets the start-up finish.
  void started() {
    controller->start();
    queue.drain();
  }
  // Connects through the whole road: the tunnel accepts the start and reports connected.
  std::string connected(Date since = Date::fromUnix(1700000100)) {
    // Nothing here answers an activation request, so this suits kPlainBundle. With kSysextBundle
    // the start waits until the activator finishes.
    controller->toggle();
    queue.drain();
    EXPECT_FALSE(vpn->starts.empty()) << "the connect reached the start";
    // The identifier comes from the start itself, so the status pushed next belongs to the
    // configuration the controller holds.
    const std::string id = vpn->starts.back();
    vpn->push(id, VpnStatus::connected, since);
    queue.drain();
    return id;
  }
};

}  // namespace sarn::app::test
