// The interface style and the desktop's appearance settings and the surface colours.
#include <sarnvpn/style/interface_style.hpp>
#include <sarnvpn/style/palette.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sarn::app {
namespace {

// Both dark names give dark and both light names light, and no match at all falls back to light.
// The result is never unspecified, so callers need no third branch; appearanceOf still maps that
// value to light.
TEST(InterfaceStyle, BestMatchToStyle) {
  using N = AppearanceName;
  using S = UIUserInterfaceStyle;
  const struct {
    std::optional<N> match;
    S want;
  } cases[] = {
      {N::darkAqua, S::dark}, {N::vibrantDark, S::dark}, {N::aqua, S::light}, {N::vibrantLight, S::light}, {std::nullopt, S::light},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userInterfaceStyle(c.match), c.want) << (c.match ? int(*c.match) : -1);
    EXPECT_NE(userInterfaceStyle(c.match), S::unspecified);
  }
  EXPECT_EQ(appearanceOf(S::dark), Appearance::dark);
  EXPECT_EQ(appearanceOf(S::light), Appearance::light);
  EXPECT_EQ(appearanceOf(S::unspecified), Appearance::light);
}

// Only 1 and 2 carry a preference. Any other number, however large, is treated like a missing
// answer, so an unexpected value from the desktop does not force an appearance.
TEST(InterfaceStyle, PortalColorSchemeAndAnimations) {
  const struct {
    std::optional<std::uint32_t> value;
    std::optional<Appearance> want;
  } schemes[] = {
      {1, Appearance::dark}, {2, Appearance::light}, {0, std::nullopt}, {3, std::nullopt}, {0xffffffff, std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : schemes) EXPECT_EQ(colorSchemePreference(c.value), c.want) << (c.value ? int(*c.value) : -1);
  // The input says whether animations are on and the result whether to reduce motion, so the value
  // is inverted.
  EXPECT_TRUE(reduceMotionFrom(false));
  EXPECT_FALSE(reduceMotionFrom(true));
  EXPECT_FALSE(reduceMotionFrom(std::nullopt)) << "no answer: motion stays on";
}

// The page background and the card fill of every style in both appearances.
TEST(SurfaceColours, EveryStyleAndAppearance) {
  using S = BrandStyle;
  using A = Appearance;
  const struct {
    S style;
    A appearance;
    std::array<int, 3> background, card;
  } cases[] = {
      {S::rings, A::light, {246, 241, 248}, {255, 255, 255}},   {S::rings, A::dark, {25, 16, 32}, {41, 33, 48}},
      {S::classic, A::light, {248, 249, 250}, {255, 255, 255}}, {S::classic, A::dark, {18, 18, 18}, {44, 44, 44}},
      {S::value, A::light, {248, 249, 250}, {255, 255, 255}},   {S::value, A::dark, {18, 18, 18}, {44, 44, 44}},
  };
  for (const auto& c : cases) {
    // The trace names style and appearance, because a failed triple alone would not tell classic
    // from value: their expected colours here are the same.
    SCOPED_TRACE(std::string(kit::BrandRuntime::rawValue(c.style)) + (c.appearance == A::dark ? " dark" : " light"));
    const Palette palette(c.style);
    // These are compared exactly after rounding to 0..255, with no tolerance.
    EXPECT_EQ(palette.appBackground().resolve(c.appearance).rounded255(), c.background);
    EXPECT_EQ(palette.card().resolve(c.appearance).rounded255(), c.card);
  }
  // Fixed colours that belong to no style, so they are read from the class without a Palette
  // object.
  EXPECT_EQ(Palette::crimson.rounded255(), (std::array<int, 3>{226, 35, 43}));
  EXPECT_EQ(Palette::alertCrimson.rounded255(), (std::array<int, 3>{189, 0, 0}));
}

}  // namespace
}  // namespace sarn::app
