// The two transports the provider starts: the tunnel core and the WireGuard-over-TCP service,
// both process-wide. The provider reaches them only through this interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sarn::tunnel {

class TunnelEngines {
 public:
  virtual ~TunnelEngines() = default;

  // The tunnel core. startCore blocks until the carrier race ends: "ok:<label>" or "err:<reason>".
  virtual void setClientId(std::string_view clientId) = 0;
  virtual void setRegion(std::string_view region) = 0;
  virtual void setCdnAllowed(bool allowed) = 0;
  virtual void loadConfig(std::string_view config) = 0;
  virtual void setApp(std::string_view app) = 0;
  virtual std::string startCore(std::uint16_t socksPort) = 0;
  virtual void stopCore() = 0;
  virtual bool coreRunning() = 0;
  virtual std::uint16_t coreSocksPort() = 0;

  // WireGuard over TCP. startWgtcp blocks until the carrier reached the server or failed: "ok"
  // or a text beginning "err:".
  virtual std::string startWgtcp(std::string_view profile, std::uint16_t socksPort) = 0;
  virtual void stopWgtcp() = 0;
  virtual bool wgtcpRunning() = 0;
};

// The engines through the kit's clients of their C interfaces.
class KitTunnelEngines : public TunnelEngines {
 public:
  void setClientId(std::string_view clientId) override;
  void setRegion(std::string_view region) override;
  void setCdnAllowed(bool allowed) override;
  void loadConfig(std::string_view config) override;
  void setApp(std::string_view app) override;
  std::string startCore(std::uint16_t socksPort) override;
  void stopCore() override;
  bool coreRunning() override;
  std::uint16_t coreSocksPort() override;
  std::string startWgtcp(std::string_view profile, std::uint16_t socksPort) override;
  void stopWgtcp() override;
  bool wgtcpRunning() override;
};

}  // namespace sarn::tunnel
