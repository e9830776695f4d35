/*
 * Reads the scoring switch from the stored "config" text on each call; without a store, a key or a
 * string value, GuardianScoreSettings::from() decides on nullopt.
 */
#include <sarnvpn/home/home_policy.hpp>

#include <SarnVPNKit/guardian/score_settings.hpp>

namespace sarn::app {

bool ConfigHomePolicy::scoringEnabled() {
  const auto store = store_ ? store_() : nullptr;
  const auto stored = store ? store->objectForKey("config") : std::nullopt;
  const std::string* text = stored ? stored->get<std::string>() : nullptr;
  return kit::GuardianScoreSettings::from(text ? std::optional<std::string_view>(*text) : std::nullopt).enabled;
}

}  // namespace sarn::app
