// The tunnel controller of the installed app and of sarnvpn-ctl: the control-socket client on a run
// time of its own, the connection-control services, and activation by systemd, or by starting the
// daemon as a child where the bundle names one.
//
// Install settings (bundle property list): "SarnTunnelUnit", the daemon's systemd unit (default
// "sarn-tunneld.service"); "SarnTunnelDaemon", a daemon program to start as a child process
// instead; "SarnTunnelDaemonUID", a uid besides 0 that the daemon may run as.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/settings/keychain.hpp>
#include <sarnvpn/connection/client_id.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/shell/main_queue.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <filesystem>
#include <memory>

namespace sarn::app {

struct TunnelStack {
  static constexpr std::string_view kUnitKey = "SarnTunnelUnit";
  static constexpr std::string_view kDaemonKey = "SarnTunnelDaemon";
  static constexpr std::string_view kDaemonUidKey = "SarnTunnelDaemonUID";
  static constexpr std::string_view kDefaultUnit = "sarn-tunneld.service";

  struct Parts {
    std::shared_ptr<kit::BrandRuntime> brand;
    std::shared_ptr<Keychain> keychain;            // default: the user's
    std::shared_ptr<const kit::Localizer> texts;   // default: the process's
    GuardianCenter* guardian = nullptr;            // must outlive the controller
    std::shared_ptr<AccountStore> account;         // default: none signed in
    std::shared_ptr<ClientID> clientID;            // default: its own over the keychain
    std::shared_ptr<GuardStore> guardStore;        // default: no log
  };
  // `queue` must outlive the controller.
  static std::unique_ptr<MacTunnelController> make(MainQueue& queue, Parts parts);
  // Where the tunnel daemon's control socket is looked for.
  static std::filesystem::path socketPath(const kit::BrandRuntime& brand);
};

}  // namespace sarn::app
