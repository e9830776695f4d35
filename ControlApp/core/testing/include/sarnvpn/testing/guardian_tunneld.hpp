// sarn-fake-tunneld started as a child process with Guardian fixture files (--guardian), and the
// daemon tunnel service over its control socket with the tunnel's configuration saved: what the
// Guardian tests that talk to a real daemon share. Each step returns why it failed, or nothing.
#pragma once

#include <sarnvpn/connection/child_process_activator.hpp>
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/recorded_activation.hpp>

#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace sarn::app::testing {

class GuardianTunneld {
 public:
  // `program`: the sarn-fake-tunneld binary; `dir` holds its socket and log.
  GuardianTunneld(ManualMainQueue& queue, std::string program, const std::filesystem::path& dir,
                  const std::filesystem::path& fixtures, std::string bundle)
      : queue_(queue),
        dir_(dir),
        bundle_(std::move(bundle)),
        activator_(queue, {.argv = {std::move(program), "--dir", dir.string(), "--bundle", bundle_, "--guardian",
                                    fixtures.string()},
                           .socketPath = dir / "tunnel.sock",
                           .output = dir / "daemon.log",
                           .readyTimeout = std::chrono::seconds(20),
                           .stopWithActivator = true}) {}
  ~GuardianTunneld() { service.reset(); }

  // Drains the queue until `done`, at most 30 seconds.
  bool until(const std::function<bool()>& done) {
    return sarn::testing::eventually([&] {
      queue_.drain();
      return done();
    }, std::chrono::seconds(30));
  }

  // Starts the daemon, makes the service and saves the tunnel's configuration.
  std::optional<std::string> open() {
    activator_.submit(1, answers_);
    if (!until([&] { return !answers_.seen.empty(); })) return "the daemon never answered";
    if (answers_.seen[0] != "finished 1") return answers_.seen[0];
    service = DaemonTunnelService::create(
        queue_, platform::TunnelControlClient::create(runtime_.executor(), {.socketPath = dir_ / "tunnel.sock",
                                                                             .daemonUid = ::geteuid(),
                                                                             .reconnectInterval = std::chrono::milliseconds(20)}));
    std::optional<ControlResult<TunnelConfiguration>> saved;
    service->save({"", bundle_, "SarnVPN", "SarnVPN", MacTunnelController::providerConfiguration(), true},
                  [&](ControlResult<TunnelConfiguration> r) { saved = std::move(r); });
    if (!until([&] { return saved.has_value(); })) return "no answer to save";
    if (!*saved) return saved->failure().message;
    id = saved->value().identifier;
    return std::nullopt;
  }

  // Starts the tunnel and waits until it reports connected.
  std::optional<std::string> connect() {
    service->observe([](const SessionStatusChange&) {});
    std::optional<ControlResult<void>> started;
    service->start(id, [&](ControlResult<void> r) { started = std::move(r); });
    if (!until([&] { return started.has_value(); })) return "no answer to start";
    if (!*started) return started->failure().message;
    if (!until([&] { return service->status(id).status == VpnStatus::connected; })) return "never connected";
    return std::nullopt;
  }

  std::shared_ptr<DaemonTunnelService> service;
  std::string id;  // the saved configuration's

 private:
  ManualMainQueue& queue_;
  std::filesystem::path dir_;
  std::string bundle_;
  rt::Runtime runtime_{1, 1, "guardian-tunneld"};
  RecordedActivation answers_;
  ChildProcessActivator activator_;
};

}  // namespace sarn::app::testing
