#include <sarnvpn/connection/engine_clients.hpp>

#include <SarnVPNKit/sarn_socket_client.hpp>
#include <SarnVPNKit/wgtcp_client.hpp>

namespace sarn::app {

std::string CoreConfigOpener::unsealConfig(std::string_view sealed, std::string_view certSHA256Hex) const {
  return kit::SarnSocketClient::shared().unsealConfig(sealed, certSHA256Hex);
}

std::optional<WgtcpProvisioning::KeyPair> generateWgtcpKeypair() {
  auto pair = kit::WgtcpClient::shared().generateKeypair();
  if (!pair) return std::nullopt;
  // The kit's pair wipes its private key when it goes; the moved-from text leaves nothing behind.
  return WgtcpProvisioning::KeyPair{SecretText(std::move(pair->privateKey)), std::move(pair->publicKey)};
}

}  // namespace sarn::app
