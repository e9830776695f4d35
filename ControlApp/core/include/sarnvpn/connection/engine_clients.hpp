// Connection control's calls into the two engines' C interfaces: the tunnel core's
// sealed-configuration opener and the WireGuard-over-TCP service's key generator. A program that
// links these also links the engines' shared libraries.
#pragma once

#include <sarnvpn/connection/config_fetch.hpp>
#include <sarnvpn/connection/wgtcp_provisioning.hpp>

#include <optional>

namespace sarn::app {

class CoreConfigOpener final : public ConfigOpener {
 public:
  std::string unsealConfig(std::string_view sealed, std::string_view certSHA256Hex) const override;
};

// A new X25519 key pair from the WireGuard-over-TCP service; none when it gives none.
std::optional<WgtcpProvisioning::KeyPair> generateWgtcpKeypair();

}  // namespace sarn::app
