/*
 * Forwards the tunnel's engine calls to two shared clients, one for the core and one for WireGuard
 * over TCP. The methods use no state of their own, so all KitTunnelEngines objects steer the same
 * two engines.
 */
#include "TunnelExtension/tunnel_engines.hpp"

#include <SarnVPNKit/sarn_socket_client.hpp>
#include <SarnVPNKit/wgtcp_client.hpp>

namespace sarn::tunnel {
namespace {
// Looked up at each call rather than held in a global, so loading the program does not touch the
// client.
const kit::SarnSocketClient& coreClient() { return kit::SarnSocketClient::shared(); }
const kit::WgtcpClient& wgtcp() { return kit::WgtcpClient::shared(); }
}  // namespace

void KitTunnelEngines::setClientId(std::string_view clientId) { coreClient().setClientId(clientId); }
void KitTunnelEngines::setRegion(std::string_view region) { coreClient().setRegion(region); }
void KitTunnelEngines::setCdnAllowed(bool allowed) { coreClient().setCdnAllowed(allowed); }
void KitTunnelEngines::loadConfig(std::string_view config) { coreClient().loadConfig(config); }
void KitTunnelEngines::setApp(std::string_view app) { coreClient().setApp(app); }
// The client's string goes back unchanged; judging it is left to the caller.
std::string KitTunnelEngines::startCore(std::uint16_t socksPort) { return coreClient().start(socksPort); }
void KitTunnelEngines::stopCore() { coreClient().stop(); }
bool KitTunnelEngines::coreRunning() { return coreClient().isRunning(); }
std::uint16_t KitTunnelEngines::coreSocksPort() { return coreClient().socksPort(); }
std::string KitTunnelEngines::startWgtcp(std::string_view profile, std::uint16_t socksPort) {
  return wgtcp().start(profile, socksPort);
}
void KitTunnelEngines::stopWgtcp() { wgtcp().stop(); }
bool KitTunnelEngines::wgtcpRunning() { return wgtcp().isRunning(); }

}  // namespace sarn::tunnel
