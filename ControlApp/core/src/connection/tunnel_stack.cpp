/*
 * Assembles the tunnel controller with everything it depends on. Parts supplied by the caller win,
 * and gaps are filled from the brand or from shared defaults. The build runs in dependency order:
 * runtime, provisioning services, control client, tunnel service, activator, then the controller
 * that receives them all. The client and a child process activator are given the same socket path,
 * so both meet at one place.
 */
#include <sarnvpn/connection/tunnel_stack.hpp>

#include <sarnvpn/connection/child_process_activator.hpp>
#include <sarnvpn/connection/connection_services.hpp>
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/engine_clients.hpp>
#include <sarnvpn/settings/secret_keychain.hpp>
#include <sarnvpn/connection/systemd_activator.hpp>

#include <platform/tunnel_control/client.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

namespace sarn::app {

std::filesystem::path TunnelStack::socketPath(const kit::BrandRuntime& brand) {
  // Without a shared directory there is no socket: the daemon reads as absent.
  const auto directory = brand.sharedDirectory();
  return directory ? *directory / "tunnel.sock" : std::filesystem::path("/nonexistent/tunnel.sock");
}

std::unique_ptr<MacTunnelController> TunnelStack::make(MainQueue& queue, Parts parts) {
  const auto brand = parts.brand ? parts.brand : kit::BrandRuntime::shared();
  std::shared_ptr<Keychain> keychain = parts.keychain ? parts.keychain : std::shared_ptr<Keychain>(makeUserKeychain(brand->keychainGroup()));
  // The shared localizer is not owned here, so the pointer gets a deleter that does nothing.
  auto texts = parts.texts ? parts.texts
                           : std::shared_ptr<const kit::Localizer>(&kit::Localizer::shared(), [](const kit::Localizer*) {});
  // Comes before the services and the client because both take their pool or executor from it.
  auto runtime = std::make_shared<rt::Runtime>(1, 2, "sarnvpn-tunnel");

  auto services = ConnectionServices::make({
      .brand = brand,
      .keychain = keychain,
      .queue = onBlockingPool(*runtime),
      .opener = std::make_shared<CoreConfigOpener>(),
      .generateKeypair = generateWgtcpKeypair,
      .clientID = parts.clientID,
  });

  const std::filesystem::path socket = socketPath(*brand);
  // Stays 0, which is root, unless the brand names a uid between 0 and 2147483647. For example,
  // "501" is taken, while "-1" or "abc" logs a warning and leaves 0.
  uid_t daemonUid = 0;
  if (const auto uid = brand->infoString(kDaemonUidKey)) {
    if (const auto n = kit::conversions::parseInteger(*uid); n && *n >= 0 && *n <= 0x7fffffff) daemonUid = static_cast<uid_t>(*n);
    else SARN_LOG_WARN("sarnvpn", "ignoring {}: {} is not a uid", kDaemonUidKey, *uid);
  }
  auto client = platform::TunnelControlClient::create(runtime->executor(), {.socketPath = socket, .daemonUid = daemonUid});
  auto vpn = DaemonTunnelService::create(queue, client);

  std::shared_ptr<TunnelActivator> activator;
  // A daemon path in the brand means the daemon is started as a child process; without one, a
  // systemd unit is used, with the default unit name when the brand gives none.
  if (const auto daemon = brand->infoString(kDaemonKey)) {
    activator = std::make_shared<ChildProcessActivator>(
        queue, ChildProcessActivator::Options{.argv = {*daemon}, .socketPath = socket, .output = "/dev/null"});
  } else {
    activator = std::make_shared<SystemdActivator>(
        queue, SystemdActivator::Options{.unit = brand->infoString(kUnitKey).value_or(std::string(kDefaultUnit))});
  }

  MacTunnelController::Services s;
  s.queue = &queue;
  // One object fills both roles, so preferences and session act on the same daemon client.
  s.preferences = vpn;
  s.session = vpn;
  s.extension = std::make_shared<TunnelExtension>(activator);
  s.tunnelBundleID = brand->tunnelBundleID();
  s.displayName = brand->displayName();
  s.store = [brand] { return brand->defaults(); };
  s.texts = std::move(texts);
  // The closures below hold their own copies of the handles, because the local services object
  // ends with this call.
  s.refreshConfiguration = [fetch = services.fetch] { fetch->refresh(); };
  s.clientID = [id = services.clientID] { return id->current(); };
  s.transportOrder = [policy = services.policy] { return policy->current().transportOrder; };
  // Without a SOCKS port: a provisioning request goes out directly, not through the tunnel.
  s.wgtcpProfile = [provisioning = services.provisioning] { return provisioning->currentProfileJSON(0, true); };
  s.background = onBlockingPool(*runtime);
  s.guardian = parts.guardian;
  s.account = parts.account;
  s.guardStore = std::move(parts.guardStore);
  // Let go after everything that posts to it; its destruction joins its threads.
  s.keepAlive = {runtime};
  return std::make_unique<MacTunnelController>(std::move(s));
}

}  // namespace sarn::app
