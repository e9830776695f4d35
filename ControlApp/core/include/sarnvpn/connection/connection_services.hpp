// The connection-control objects of one process (client id, configuration fetch and policy,
// WireGuard profile provisioning), wired to the brand's settings. The app's context and
// `sarnvpn-ctl` each make one set.
#pragma once

#include <sarnvpn/connection/client_id.hpp>
#include <sarnvpn/connection/config_fetch.hpp>
#include <sarnvpn/connection/config_policy.hpp>
#include <sarnvpn/connection/wgtcp_provisioning.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include <memory>

namespace sarn::app {

struct ConnectionServices {
  std::shared_ptr<ClientID> clientID;
  std::shared_ptr<ConfigPolicy> policy;
  std::shared_ptr<ConfigFetch> fetch;
  std::shared_ptr<WgtcpProvisioning> provisioning;

  struct Parts {
    std::shared_ptr<const kit::BrandRuntime> brand;
    std::shared_ptr<Keychain> keychain;
    BlockingQueue queue;
    std::shared_ptr<const ConfigOpener> opener;
    std::function<std::optional<WgtcpProvisioning::KeyPair>()> generateKeypair;
    std::optional<std::filesystem::path> fallbackConfig = ConfigPolicy::installedFallbackFile();
    std::shared_ptr<ClientID> clientID;  // default: one over `keychain`
  };
  static ConnectionServices make(Parts parts);
};

}  // namespace sarn::app
