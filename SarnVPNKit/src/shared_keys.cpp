/*
 * Fills a SharedSettings from one combined read of the store, leaving a field at its default when
 * its key is missing.
 */
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>

namespace sarn::kit {

SharedSettings SharedSettings::read(SharedDefaults* store) {
  SharedSettings s;
  if (!store) return s;
  using K = SharedKeys;
  // v[0] to v[5] below follow this order, so keys and indexes must change together.
  const auto v = store->objectsForKeys({K::tunnelHeartbeat.name, K::socksPort.name, K::routeMode.name, K::protectOnly.name,
                                        K::guardianEnabled.name, K::guardianUserRules.name});
  if (v[0]) s.tunnelHeartbeat = conversions::real(*v[0]);
  if (v[1]) s.socksPort = conversions::integer(*v[1]);
  if (v[2])
    if (auto text = conversions::string(*v[2])) s.routeMode = std::move(*text);
  if (v[3]) s.protectOnly = conversions::boolean(*v[3]);
  // Only a stored bool counts; 1 or "yes" leaves the default.
  if (v[4])
    if (const auto* flag = v[4]->get<bool>()) s.guardianEnabled = *flag;
  if (v[5])
    if (auto text = conversions::string(*v[5])) s.guardianUserRules = std::move(*text);
  return s;
}

}  // namespace sarn::kit
