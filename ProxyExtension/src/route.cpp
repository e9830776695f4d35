/*
 * Turns an app's route and the network's present state into what happens to one flow. The
 * functions keep no state and open nothing, so each answer follows from its arguments. decideRoute
 * takes the tunnel test and the interface as inputs, and nextPhysical uses physicalInterface to
 * carry a remembered interface from one path update to the next.
 */
#include <ProxyExtension/route.hpp>

#include <arpa/inet.h>

namespace sarn::proxy {

bool isOwnApp(std::string_view identity, std::string_view ownPrefix) {
  if (identity == ownPrefix) return true;
  // The dot keeps longer names out: for the prefix "a.b", "a.b.c" matches and "a.bc" does not.
  return identity.size() > ownPrefix.size() && identity.starts_with(ownPrefix) && identity[ownPrefix.size()] == '.';
}

std::uint16_t refreshedSocksPort(std::uint16_t current, std::optional<std::int64_t> stored) {
  const std::int64_t v = stored.value_or(0);
  // Checked before the cast, which would turn 65536 into 0; a missing value reads as 0 and also
  // keeps the current port.
  if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
  return current;
}

bool tunnelCarriesAll(const RouteSettings* settings, double now) {
  if (!settings) return false;
  if (settings->routeMode && *settings->routeMode == kit::kRouteModeApps) return false;
  return kit::tunnelIsUp(settings->heartbeat.value_or(0), now);
}

RouteDecision decideRoute(Route route, bool carriesAll, const std::optional<PhysicalInterface>& interface,
                          FlowKind kind, std::uint16_t socksPort) {
  using A = RouteDecision::Action;
  switch (route) {
    case Route::auto_:
      return {};
    case Route::direct:
      // With no interface to bind to, leaving the flow alone would put it into a tunnel that
      // carries everything, so it is closed instead.
      if (!interface) return carriesAll ? RouteDecision{A::close, std::nullopt, 0} : RouteDecision{};
      if (kind == FlowKind::tcp) return {A::tcpDirect, interface, 0};
      if (kind == FlowKind::udp) return {A::udpDirect, interface, 0};
      return {};
    case Route::vpn:
      if (carriesAll) return {};
      if (kind == FlowKind::tcp) return {A::tcpSocks, std::nullopt, socksPort};
      if (kind == FlowKind::udp) return {A::udpSocks, std::nullopt, socksPort};
      return {};
  }
  return {};
}

std::optional<PhysicalInterface> physicalInterface(const platform::NetworkPath& path) {
  using T = platform::PathInterface::Type;
  for (const auto& i : path.interfaces)
    if (i.type == T::wifi || i.type == T::wired || i.type == T::cellular) return PhysicalInterface{i.name, i.index};
  return std::nullopt;
}

std::optional<PhysicalInterface> nextPhysical(const std::optional<PhysicalInterface>& previous,
                                              const platform::NetworkPath& path) {
  if (auto found = physicalInterface(path)) return found;
  // Only an unsatisfied path forgets the interface; any other path that lists no physical one
  // keeps the previous.
  if (path.status == platform::NetworkPath::Status::unsatisfied) return std::nullopt;
  return previous;
}

bool isMappedAddress(std::string_view host) {
  in_addr a{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  const std::uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 100 && ((v >> 16) & 0xff) >= 64 && ((v >> 16) & 0xff) <= 127;
}

}  // namespace sarn::proxy
