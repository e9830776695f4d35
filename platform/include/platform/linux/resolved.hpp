// systemd-resolved's per-link DNS over the system bus (sd-bus).
#pragma once

#include <memory>
#include <string>
#include <vector>

struct sd_bus;

namespace sarn::platform::linux_impl {

class ResolvedClient {
 public:
  // A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set); none without a bus.
  static std::unique_ptr<ResolvedClient> connect(std::string& error);
  ~ResolvedClient();
  ResolvedClient(const ResolvedClient&) = delete;
  ResolvedClient& operator=(const ResolvedClient&) = delete;

  // True when systemd-resolved holds its bus name now.
  bool running();
  // Each returns the empty text on success, else the bus error's text.
  std::string setLinkDNS(int ifindex, const std::vector<std::string>& servers);
  // Every name is looked up through the link ("~." is a routing-only domain for the root).
  std::string setLinkRoutingAllDomains(int ifindex);
  std::string setLinkDefaultRoute(int ifindex, bool on);
  std::string revertLink(int ifindex);
  // The servers resolved uses now (global and per link), without those of `exceptIfindex`.
  std::vector<std::string> dnsServers(int exceptIfindex);

 private:
  explicit ResolvedClient(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

}  // namespace sarn::platform::linux_impl
