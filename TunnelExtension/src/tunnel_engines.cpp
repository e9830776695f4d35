#include "TunnelExtension/tunnel_engines.hpp"

#include <SarnVPNKit/sarn_socket_client.hpp>
#include <SarnVPNKit/wgtcp_client.hpp>

namespace sarn::tunnel {
namespace {
const kit::SarnSocketClient& core() { return kit::SarnSocketClient::shared(); }
const kit::WgtcpClient& wgtcp() { return kit::WgtcpClient::shared(); }
}  // namespace

void KitTunnelEngines::setClientId(std::string_view clientId) { core().setClientId(clientId); }
void KitTunnelEngines::setRegion(std::string_view region) { core().setRegion(region); }
void KitTunnelEngines::setCdnAllowed(bool allowed) { core().setCdnAllowed(allowed); }
void KitTunnelEngines::loadConfig(std::string_view config) { core().loadConfig(config); }
void KitTunnelEngines::setApp(std::string_view app) { core().setApp(app); }
std::string KitTunnelEngines::startCore(std::uint16_t socksPort) { return core().start(socksPort); }
void KitTunnelEngines::stopCore() { core().stop(); }
bool KitTunnelEngines::coreRunning() { return core().isRunning(); }
std::uint16_t KitTunnelEngines::coreSocksPort() { return core().socksPort(); }
std::string KitTunnelEngines::startWgtcp(std::string_view profile, std::uint16_t socksPort) {
  return wgtcp().start(profile, socksPort);
}
void KitTunnelEngines::stopWgtcp() { wgtcp().stop(); }
bool KitTunnelEngines::wgtcpRunning() { return wgtcp().isRunning(); }

}  // namespace sarn::tunnel
