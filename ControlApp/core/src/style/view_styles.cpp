/*
 * Picks the page colour and the button look for a style. The page colours repeat those of
 * Palette::background() without needing a palette, so the two must change together; without glass,
 * prominence makes no difference.
 */
#include <sarnvpn/style/view_styles.hpp>

namespace sarn::app {

Color pageBackground(BrandStyle style, Appearance appearance) {
  const bool rings = style == BrandStyle::rings;
  if (appearance == Appearance::dark) return rings ? Palette::plumNight : Palette::night;
  return rings ? Palette::lavender : Palette::mist;
}

GlassButtonStyle glassButton(bool prominent, bool glassAvailable) {
  using S = GlassButtonStyle;
  if (!glassAvailable) return {S::Kind::plain, S::Tint::none};
  return prominent ? S{S::Kind::glassProminent, S::Tint::brand} : S{S::Kind::glass, S::Tint::controlColour};
}

}  // namespace sarn::app
