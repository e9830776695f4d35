// The light or dark interface style that adaptive colours are chosen by, and the desktop settings
// behind a scene's appearance: the portal's colour-scheme preference (the window colours' lightness
// is the fallback, see theme.hpp) and the animation switch that asks for reduced motion.
#pragma once

#include <sarnvpn/style/palette.hpp>

#include <cstdint>
#include <optional>

namespace sarn::app {

enum class UIUserInterfaceStyle { unspecified, light, dark };

// The appearances a scene's appearance can best match.
enum class AppearanceName { darkAqua, aqua, vibrantDark, vibrantLight };

// Dark for the two dark names; light for every other match and for no match. Never unspecified.
UIUserInterfaceStyle userInterfaceStyle(std::optional<AppearanceName> bestMatch);
inline Appearance appearanceOf(UIUserInterfaceStyle style) {
  return style == UIUserInterfaceStyle::dark ? Appearance::dark : Appearance::light;
}

// The portal's "org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers light, any
// other value (0, no preference, or unknown) states none.
std::optional<Appearance> colorSchemePreference(std::optional<std::uint32_t> portalValue);

// Reduced motion is asked for only by "org.gnome.desktop.interface" "enable-animations" false.
inline bool reduceMotionFrom(std::optional<bool> enableAnimations) { return enableAnimations == false; }

}  // namespace sarn::app
