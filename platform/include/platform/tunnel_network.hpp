// The machine's side of a tunnel run: the tunnel interface, its addresses, routes and policy rules,
// and the system's DNS. The host of a packet-tunnel provider applies a provider's network settings
// through it and undoes them when the run ends.
#pragma once

#include <platform/packet_tunnel.hpp>

#include <optional>
#include <string>

namespace sarn::platform {

class TunnelNetwork {
 public:
  virtual ~TunnelNetwork() = default;
  // Opens the tunnel interface when none is open, then applies `settings`. Empty on success, else
  // what failed, in English; what was changed before the failure is undone by teardown().
  virtual std::string apply(const PacketTunnelNetworkSettings& settings) = 0;
  // The tunnel interface's name behind a descriptor; none when it is not one.
  virtual std::optional<std::string> interfaceName(int fd) const = 0;
  // Undoes every change of apply(); closes the tunnel interface unless `keepInterface` (a
  // descriptor some thread may still use must stay open).
  virtual void teardown(bool keepInterface) = 0;
  // Undoes what an earlier run that ended without its teardown left behind.
  virtual void recover() = 0;
};

}  // namespace sarn::platform
