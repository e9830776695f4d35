// The stored appearance choice ("theme") and how a scene's appearance follows from it.
#pragma once

#include <sarnvpn/style/palette.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

inline constexpr std::string_view kThemeKey = "theme";
inline constexpr std::string_view kThemeDefault = "system";

// "light" and "dark" (exactly) force that appearance; anything else, or no value, forces none.
std::optional<Appearance> forcedAppearance(const std::optional<std::string>& theme);

// The appearance a scene draws in: the forced one, else the desktop's colour-scheme preference,
// else whether the desktop's window colours are dark.
Appearance effectiveAppearance(std::optional<Appearance> forced, std::optional<Appearance> desktopScheme,
                               bool desktopWindowIsDark);

}  // namespace sarn::app
