// The two shared looks: list pages (on the page background, no list background of their own,
// tinted for cards) and the action buttons of the Guardian pages.
#pragma once

#include <sarnvpn/style/palette.hpp>

namespace sarn::app {

// The window background of list pages: the style's plain background.
Color pageBackground(BrandStyle style, Appearance appearance);

// What a list page tints its accents with.
inline const Dynamic<Color>& insetListTint(const Palette& palette) { return palette.brandOnCard(); }

// Desktops here have no glass material; the plain style is what such systems draw.
inline constexpr bool kGlassAvailable = false;

struct GlassButtonStyle {
  enum class Kind { plain, glass, glassProminent };
  enum class Tint { none, brand, controlColour };
  Kind kind;
  Tint tint;
  friend bool operator==(const GlassButtonStyle&, const GlassButtonStyle&) = default;
};

GlassButtonStyle glassButton(bool prominent, bool glassAvailable = kGlassAvailable);

}  // namespace sarn::app
