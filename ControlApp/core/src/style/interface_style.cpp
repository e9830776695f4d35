/*
 * Translates desktop appearance signals into the app's own values: without a dark match the
 * interface style is light, while a portal value other than 1 or 2 states no preference.
 */
#include <sarnvpn/style/interface_style.hpp>

namespace sarn::app {

UIUserInterfaceStyle userInterfaceStyle(std::optional<AppearanceName> bestMatch) {
  if (bestMatch == AppearanceName::darkAqua || bestMatch == AppearanceName::vibrantDark) return UIUserInterfaceStyle::dark;
  return UIUserInterfaceStyle::light;
}

std::optional<Appearance> colorSchemePreference(std::optional<std::uint32_t> portalValue) {
  if (portalValue == 1u) return Appearance::dark;
  if (portalValue == 2u) return Appearance::light;
  return std::nullopt;
}

}  // namespace sarn::app
