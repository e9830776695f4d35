/*
 * Builds the connection services from the given parts and wires them together. The policy, the
 * fetch and the provisioning ask the same provider for the settings store, and the last two also
 * share one direct HTTP session.
 */
#include <sarnvpn/connection/connection_services.hpp>

namespace sarn::app {

ConnectionServices ConnectionServices::make(Parts parts) {
  const auto brand = parts.brand;
  // The brand is asked for its settings at each call, not once here.
  StoreProvider store = [brand] { return brand->defaults(); };
  auto direct = std::make_shared<platform::HttpSession>(platform::HttpSession::direct());

  ConnectionServices s;
  // A client id passed in by the caller wins over a new one made on the keychain; provisioning
  // below shares whichever was chosen.
  s.clientID = parts.clientID ? parts.clientID : std::make_shared<ClientID>(parts.keychain);
  s.policy = std::make_shared<ConfigPolicy>(store, std::move(parts.fallbackConfig));
  s.fetch = ConfigFetch::create({.base = brand->cashierBase().value_or(""),
                                 .apiKey = brand->wgtcpAPIKey().value_or(""),
                                 .appKey = brand->cashierKey(),
                                 .certSHA256 = kit::FleetConstants::configSealCertSHA256()},
                                store, direct, std::move(parts.opener), std::move(parts.queue));
  WgtcpProvisioning::Dependencies deps;
  deps.keychain = parts.keychain;
  deps.generateKeypair = std::move(parts.generateKeypair);
  deps.store = store;
  deps.clientId = [id = s.clientID] { return id->current(); };
  deps.direct = direct;
  s.provisioning = std::make_shared<WgtcpProvisioning>(
      WgtcpProvisioning::Settings{.base = brand->cashierBase().value_or(""), .apiKey = brand->wgtcpAPIKey().value_or("")},
      std::move(deps));
  return s;
}

}  // namespace sarn::app
