/*
 * Pins the colour rules of Palette and the view styles built on them. Some tests compare the
 * colours of a style with fixed RGB triples; others measure contrast ratios between a text colour
 * and its surface, so a shade may change there as long as it stays readable. The maths tests then
 * check the static helpers underneath: hue, mixing, contrast, and the two rules that choose a
 * readable colour. The last tests cover page backgrounds, glass buttons and the named colours.
 */
#include <sarnvpn/style/palette.hpp>
#include <sarnvpn/style/view_styles.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace sarn::app {
namespace {

using S = BrandStyle;
using A = Appearance;

::testing::AssertionResult near255(const Color& c, std::array<int, 3> want) {
  // The colour is rounded to 0..255 first and may then be off by one in each channel: for a wanted
  // 171, the values 170 to 172 pass. The first channel outside that ends the loop with both
  // triples in the message.
  const auto got = c.rounded255();
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 1)
      return ::testing::AssertionFailure() << "(" << got[0] << ", " << got[1] << ", " << got[2] << ") is not within 1 of ("
                                           << want[0] << ", " << want[1] << ", " << want[2] << ")";
  return ::testing::AssertionSuccess();
}

// Whatever is neither rings nor value is called classic, so a style added later would carry the
// wrong name in the traces until it gets its own branch.
const char* styleName(S s) { return s == S::rings ? "rings" : s == S::value ? "value" : "classic"; }

// Every value the colour rules give, within one step per channel.
TEST(Palette, ValuesOfEveryRuleInEveryStyle) {
  const struct {
    S style;
    const char* name;
    // Each row brings its own reader, so plain colours, one side of a light and dark pair, and
    // calls with arguments fit in the same table.
    std::function<Color(const Palette&)> read;
    std::array<int, 3> want;
  } cases[] = {
      {S::classic, "accentDeep", [](const Palette& p) { return p.accentDeep(); }, {171, 47, 52}},
      {S::classic, "accent", [](const Palette& p) { return p.accent(); }, {198, 54, 60}},
      {S::classic, "onAccent", [](const Palette& p) { return p.onAccent(); }, {255, 255, 255}},
      {S::classic, "accentWash", [](const Palette& p) { return p.accentWash(); }, {180, 157, 158}},
      {S::classic, "accentNight", [](const Palette& p) { return p.accentNight(); }, {37, 12, 13}},
      {S::classic, "surfaceTint", [](const Palette& p) { return p.surfaceTint(); }, {64, 20, 22}},
      {S::classic, "accentOnNight", [](const Palette& p) { return p.accentOnNight(); }, {224, 138, 46}},
      {S::classic, "warmTint", [](const Palette& p) { return p.warmTint(); }, {239, 171, 97}},
      {S::classic, "warmOnTint", [](const Palette& p) { return p.warmOnTint(); }, {39, 24, 6}},
      {S::value, "accentWash", [](const Palette& p) { return p.accentWash(); }, {193, 174, 174}},
      {S::value, "accentOnNight", [](const Palette& p) { return p.accentOnNight(); }, {225, 207, 232}},
      {S::value, "warmTint", [](const Palette& p) { return p.warmTint(); }, {199, 97, 239}},
      {S::value, "accentDeep", [](const Palette& p) { return p.accentDeep(); }, {105, 16, 140}},
      {S::value, "accentNight", [](const Palette& p) { return p.accentNight(); }, {189, 0, 0}},
      {S::value, "surfaceTint", [](const Palette& p) { return p.surfaceTint(); }, {226, 35, 43}},
      {S::rings, "accentDeep", [](const Palette& p) { return p.accentDeep(); }, {226, 35, 43}},
      {S::rings, "accent", [](const Palette& p) { return p.accent(); }, {105, 16, 140}},
      {S::rings, "onAccent", [](const Palette& p) { return p.onAccent(); }, {255, 255, 255}},
      {S::rings, "accentWash", [](const Palette& p) { return p.accentWash(); }, {169, 162, 180}},
      {S::rings, "surfaceTint", [](const Palette& p) { return p.surfaceTint(); }, {34, 26, 41}},
      {S::rings, "warmTint", [](const Palette& p) { return p.warmTint(); }, {244, 241, 246}},
      {S::classic, "brandOnCard light", [](const Palette& p) { return p.brandOnCard().light; }, {226, 35, 43}},
      {S::classic, "brandOnCard dark", [](const Palette& p) { return p.brandOnCard().dark; }, {236, 112, 117}},
      {S::classic, "tinted light background", [](const Palette& p) { return p.tintedBackground(false, 0.105); }, {246, 227, 228}},
      {S::classic, "tinted dark background", [](const Palette& p) { return p.tintedBackground(true, 0.105); }, {66, 22, 24}},
      {S::classic, "brandOnBackground light", [](const Palette& p) { return p.brandOnBackground().light; }, {192, 30, 37}},
      {S::classic, "brandOnBackground dark", [](const Palette& p) { return p.brandOnBackground().dark; }, {235, 101, 107}},
      {S::classic, "greenOnBackground light", [](const Palette& p) { return p.greenOnBackground().light; }, {23, 127, 93}},
      {S::rings, "greenOnBackground light", [](const Palette& p) { return p.greenOnBackground().light; }, {22, 118, 87}},
      {S::classic, "greenOnBackground dark", [](const Palette& p) { return p.greenOnBackground().dark; }, {31, 169, 124}},
      {S::classic, "orangeOnCard light", [](const Palette& p) { return p.orangeOnCard().light; }, {168, 104, 34}},
      {S::classic, "orangeOnCard dark", [](const Palette& p) { return p.orangeOnCard().dark; }, {224, 138, 46}},
      {S::rings, "tinted light background (untinted)", [](const Palette& p) { return p.tintedBackground(false, 0.105); }, {246, 241, 248}},
      {S::classic, "ink light", [](const Palette& p) { return p.ink().light; }, {26, 32, 38}},
      {S::classic, "ink dark", [](const Palette& p) { return p.ink().dark; }, {244, 241, 246}},
      {S::classic, "inkMuted dark", [](const Palette& p) { return p.inkMuted().dark; }, {169, 162, 180}},
      {S::classic, "error light", [](const Palette& p) { return p.error().light; }, {189, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(styleName(c.style)) + " " + c.name);
    const Palette palette(c.style);
    EXPECT_TRUE(near255(c.read(palette), c.want));
    EXPECT_EQ(c.read(palette), c.read(palette)) << "reading twice gives the same colour";
  }
  // Exactly unchanged, not a mix that happens to round the same.
  EXPECT_EQ(Palette(S::classic).accentOnNight(), Palette::orange);
  // Brand red on a white card has a ratio of about 4.66, already above the 4.5 that body text
  // needs. The rule must then hand back the very same colour, which is why this is an exact
  // comparison and the ratio is pinned below.
  EXPECT_EQ(Palette(S::classic).brandOnCard().light, Palette::brand);
  EXPECT_NEAR(Palette::contrastRatio(Palette::brand, Palette::white), 4.66, 0.01);
}

// The brand colours for the background are measured against the tinted background, not the plain
// one, while green is measured against the plain one. The large variants need only 3.0.
TEST(Palette, ReadableColoursMeetTheirMinimumInBothAppearances) {
  for (S style : {S::classic, S::rings, S::value}) {
    SCOPED_TRACE(styleName(style));
    const Palette p(style);
    for (A a : {A::light, A::dark}) {
      const bool dark = a == A::dark;
      EXPECT_GE(Palette::contrastRatio(p.brandOnBackground().resolve(a), p.tintedBackground(dark, 0.105)), 4.5);
      EXPECT_GE(Palette::contrastRatio(p.brandOnBackgroundLarge().resolve(a), p.tintedBackground(dark, 0.105)), 3.0);
      EXPECT_GE(Palette::contrastRatio(p.brandOnCard().resolve(a), p.cardSurface(a)), 4.5);
      EXPECT_GE(Palette::contrastRatio(p.brandOnCardLarge().resolve(a), p.cardSurface(a)), 3.0);
      EXPECT_GE(Palette::contrastRatio(p.greenOnBackground().resolve(a), p.background(a)), 4.5);
      EXPECT_GE(Palette::contrastRatio(p.orangeOnCard().resolve(a), p.cardSurface(a)), 4.5);
    }
    EXPECT_GE(Palette::contrastRatio(p.error().dark, p.background(A::dark)), 4.5);
    // Aliases are the same colours, not copies that could drift.
    EXPECT_EQ(&p.accentText(), &p.brandOnCard());
    // Comparing addresses works only while these accessors return references to members; returning
    // by value would stop it compiling. secondary is compared by value below instead.
    EXPECT_EQ(&p.windowTint(), &p.brandOnBackground());
    EXPECT_EQ(&p.windowMark(), &p.brandOnBackgroundLarge());
    EXPECT_EQ(&p.accentMark(), &p.brandOnCardLarge());
    EXPECT_EQ(&p.success(), &p.greenOnBackground());
    EXPECT_EQ(&p.positiveReadable(), &p.greenOnBackground());
    EXPECT_EQ(&p.brandReadable(), &p.brandOnBackground());
    EXPECT_EQ(Palette::deepCrimson.rounded255(), (std::array<int, 3>{189, 0, 0}));
    EXPECT_EQ(p.secondary(), p.inkMuted());
  }
}

// Every text role on every surface it is drawn on, both appearances, every style: body text 4.5:1,
// large text and the text of disabled controls 3:1 (WCAG 2's minimums).
TEST(Palette, EveryTextRoleIsReadableOnItsSurfaces) {
  constexpr double kBody = 4.5, kLarge = 3.0;
  for (S style : {S::classic, S::rings, S::value}) {
    const Palette p(style);
    for (A a : {A::light, A::dark}) {
      SCOPED_TRACE(std::string(styleName(style)) + (a == A::dark ? " dark" : " light"));
      const Color background = p.background(a), card = p.cardSurface(a);
      // In the disabled rows the fill is worked out first and then passed to disabledText, so the
      // text is chosen for that very fill. The ratio is measured against the same fill and not
      // against the card or background around it.
      const struct {
        const char* role;
        Color text, surface;
        double minimum;
      } cases[] = {
          {"ink on the background", p.ink().resolve(a), background, kBody},
          {"ink on a card", p.ink().resolve(a), card, kBody},
          {"secondary on the background", p.secondary().resolve(a), background, kBody},
          {"secondary on a card", p.secondary().resolve(a), card, kBody},
          {"error on the background", p.error().resolve(a), background, kBody},
          {"error on a card", p.error().resolve(a), card, kBody},
          {"brand on the background", p.brandOnBackground().resolve(a), background, kBody},
          {"brand on a card", p.brandOnCard().resolve(a), card, kBody},
          {"large brand on a card", p.brandOnCardLarge().resolve(a), card, kLarge},
          {"green on the background", p.greenOnBackground().resolve(a), background, kBody},
          {"orange on a card", p.orangeOnCard().resolve(a), card, kBody},
          {"on-accent on the accent", p.onAccent(), p.accent(), kLarge},
          {"disabled text on a disabled crimson button",
           p.disabledText(p.disabledFill(Palette::crimson, a), a), p.disabledFill(Palette::crimson, a), kLarge},
          {"disabled text on a disabled secondary button",
           p.disabledText(p.disabledFill(p.secondary().resolve(a), a), a), p.disabledFill(p.secondary().resolve(a), a),
           kLarge},
      };
      for (const auto& c : cases)
        EXPECT_GE(Palette::contrastRatio(c.text, c.surface), c.minimum) << c.role;
    }
  }
}

TEST(PaletteMaths, HueHslAndContrastEdges) {
  // A grey has equal channels, so the spread that the hue formula divides by is zero. Hue 0 is the
  // agreed answer instead of a NaN.
  for (const Color grey : {Palette::white, Palette::black, Palette::night, Color{0.5, 0.5, 0.5}}) {
    EXPECT_EQ(Palette::hue(grey), 0.0);
  }
  EXPECT_EQ(Palette::color(200, 0, 0.3), (Color{0.3, 0.3, 0.3})) << "saturation 0 is a grey of that lightness";
  // Red is the largest channel, so the hue is (0 - 0.5) / 1 * 60 = -30, and adding a full turn
  // gives 330.
  EXPECT_NEAR(Palette::hue(Color{1, 0, 0.5}), 330.0, 1e-9) << "a negative red-sector hue wraps";
  // Blue is the largest channel here, so the hue starts from 4 sectors of 60 degrees. Red minus
  // green is 89 and the spread is 124, which makes about 283 degrees.
  EXPECT_NEAR(Palette::hue(Palette::plum), (4 + 89.0 / 124) * 60, 1e-9);
  // Going from hue to colour and back must return the same angle; 359 is there to catch a wrap to
  // 0 near the end of the circle.
  for (double h : {0.0, 45.0, 120.0, 200.0, 300.0, 359.0}) {
    EXPECT_NEAR(Palette::hue(Palette::color(h, 0.6, 0.5)), h, 1e-9) << h;
  }
  // (1 + 0.05) / (0 + 0.05) = 21 is the largest ratio there is. The next line checks that swapping
  // the two colours gives the same number.
  EXPECT_DOUBLE_EQ(Palette::contrastRatio(Palette::black, Palette::white), 21.0);
  EXPECT_DOUBLE_EQ(Palette::contrastRatio(Palette::brand, Palette::night), Palette::contrastRatio(Palette::night, Palette::brand));
  EXPECT_EQ(Palette::mix(Palette::black, Palette::white, 0.25), (Color{0.25, 0.25, 0.25}));
}

TEST(PaletteMaths, ReadableAndBetterContrastRules) {
  // Already readable: returned as it is, not mixed by a twentieth.
  EXPECT_EQ(Palette::readable(Palette::slate, Palette::white, Palette::black, 4.5), Palette::slate);
  // The first mix that reaches the minimum.
  const Color grey{0.6, 0.6, 0.6};
  // Grey 0.6 on white has a ratio of only about 2.8, so it is mixed towards black in twentieths.
  // Four steps give 0.48 with about 4.3, five give 0.45 with about 4.8, so the fifth is the first
  // to reach 4.5.
  const Color got = Palette::readable(grey, Palette::white, Palette::black, 4.5);
  EXPECT_GE(Palette::contrastRatio(got, Palette::white), 4.5);
  // Finds which step was returned by repeating the same mix. Exact comparison works because the
  // same inputs give the same doubles; if none matches, steps ends at 21 and the assertion below
  // stops the test.
  int steps = 0;
  while (steps <= 20 && Palette::mix(grey, Palette::black, steps / 20.0) != got) ++steps;
  ASSERT_LE(steps, 20);
  // The step before must still miss the minimum, otherwise the mix went further than needed.
  // Subtracting 1 is fine because step 0, the grey itself, is already too faint.
  EXPECT_LT(Palette::contrastRatio(Palette::mix(grey, Palette::black, (steps - 1) / 20.0), Palette::white), 4.5);
  // A minimum no mix reaches gives the target itself.
  EXPECT_EQ(Palette::readable(grey, Palette::white, Palette::black, 22), Palette::black);
  // Mixing towards the surface's own colour only lowers the contrast, and still the target comes
  // back. So readable always returns a colour, but it promises the minimum only if the target
  // itself reaches it.
  EXPECT_EQ(Palette::readable(grey, Palette::white, Palette::white, 4.5), Palette::white);
  // Otherwise the higher ratio wins, in either order.
  const Color red{1, 0, 0}, shade = Palette::color(Palette::hue(Color{0, 1, 0}), 1, 0.5);
  // On black, red has a ratio of about 5.3 and the pure green built above about 15.3, so the green
  // should win. It is passed once as the second and once as the first candidate, so a rule that
  // just takes one position fails.
  const double rr = Palette::contrastRatio(red, Palette::black), rg = Palette::contrastRatio(shade, Palette::black);
  ASSERT_NE(rr, rg);
  EXPECT_EQ(Palette::betterContrast(Palette::black, red, shade), rr > rg ? red : shade);
  EXPECT_EQ(Palette::betterContrast(Palette::black, shade, red), rr > rg ? red : shade);
}

TEST(PaletteMaths, TieGoesToTheFirstCandidate) {
  // Pure blue and a grey of exactly the same contrast on white: the grey's level is found by
  // stepping through neighbouring doubles around the inverted luminance.
  const Color blue{0, 0, 1};
  // The ratio is compared with == below, because a tie within a tolerance would still have a
  // winner and would not test the rule.
  const double target = Palette::contrastRatio(blue, Palette::white);
  const double l = Palette::relativeLuminance(blue);
  // Turns a luminance back into a channel value with the inverse of the sRGB curve. Blue's
  // luminance of about 0.072 gives a grey level near 0.298, but rounding in pow can leave the
  // ratio off by a last digit, hence the search around it.
  const double c = 1.055 * std::pow(l, 1 / 2.4) - 0.055;
  std::optional<Color> grey;
  double lo = c, hi = c;
  // Tries both neighbours per round, one double further out each time, and stops at the first
  // exact hit. The limit keeps a failed search from running on; the assertion after the loop then
  // reports it.
  for (int i = 0; i < 2000 && !grey; ++i) {
    for (double v : {lo, hi})
      if (Palette::contrastRatio(Color{v, v, v}, Palette::white) == target) grey = Color{v, v, v};
    lo = std::nextafter(lo, 0.0);
    hi = std::nextafter(hi, 1.0);
  }
  ASSERT_TRUE(grey) << "no grey with exactly the same ratio near " << c;
  ASSERT_NE(*grey, blue);
  // Both orders are needed: with equal ratios the first argument must win each time, whichever
  // colour it is. Replacing a "greater or equal" by a "greater" in the rule would flip both
  // results.
  EXPECT_EQ(Palette::betterContrast(Palette::white, blue, *grey), blue);
  EXPECT_EQ(Palette::betterContrast(Palette::white, *grey, blue), *grey);
}

TEST(ViewStyles, PageBackgroundByStyleAndAppearance) {
  const struct {
    S style;
    A appearance;
    std::array<int, 3> want;
  } cases[] = {
      {S::classic, A::light, {248, 249, 250}}, {S::classic, A::dark, {18, 18, 18}},
      {S::value, A::light, {248, 249, 250}},   {S::value, A::dark, {18, 18, 18}},
      {S::rings, A::light, {246, 241, 248}},   {S::rings, A::dark, {25, 16, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(styleName(c.style)) + (c.appearance == A::dark ? " dark" : " light"));
    EXPECT_EQ(pageBackground(c.style, c.appearance).rounded255(), c.want);
    // Besides the rounded triple, the page background must equal the palette's own value exactly,
    // so the two ways to ask for it cannot differ even below one step.
    EXPECT_EQ(pageBackground(c.style, c.appearance), Palette(c.style).appBackground().resolve(c.appearance));
  }
  EXPECT_EQ(Palette(S::rings).card().light, Palette::white);
  EXPECT_EQ(Palette(S::classic).card().dark, Palette::graphite);
  EXPECT_EQ(Palette(S::rings).card().dark, Palette::plumCard);
}

// Prominence matters only where glass is available. Without it both rows expect the same plain,
// untinted button; with it the prominent one takes the brand tint and the other the control
// colour.
TEST(ViewStyles, GlassButtonByAvailabilityAndProminence) {
  using G = GlassButtonStyle;
  const struct {
    bool glass, prominent;
    G want;
  } cases[] = {
      {false, false, {G::Kind::plain, G::Tint::none}},
      {false, true, {G::Kind::plain, G::Tint::none}},
      {true, false, {G::Kind::glass, G::Tint::controlColour}},
      {true, true, {G::Kind::glassProminent, G::Tint::brand}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.glass) + std::to_string(c.prominent));
    // The table lists glass first, but the function takes prominent first. Swapped arguments would
    // still compile, as both are bool.
    EXPECT_EQ(glassButton(c.prominent, c.glass), c.want);
  }
  // Leaving out the second argument uses the default availability, which has to be no glass here:
  // with glass the two results would differ.
  EXPECT_EQ(glassButton(true), glassButton(false)) << "no glass here: both plain and untinted";
}

TEST(NamedColors, EveryOneKeepsThreeToOneOnTheCardInEveryStyleAndAppearance) {
  using N = NamedColor;
  const N all[] = {N::red, N::orange, N::yellow, N::green, N::mint, N::teal,
                   N::blue, N::indigo, N::purple, N::pink, N::gray};
  for (const auto style : {S::classic, S::rings, S::value}) {
    const Palette palette(style);
    for (const auto n : all) {
      const auto c = palette.named(n);
      SCOPED_TRACE(std::to_string(static_cast<int>(n)) + " in style " + std::to_string(static_cast<int>(style)));
      // Light and dark values are each measured on the card of their own appearance. A single
      // value for both would have to read on white and on a dark card, and the last check in the
      // loop rules that out.
      EXPECT_GE(Palette::contrastRatio(c.light, palette.cardSurface(A::light)), 3.0);
      EXPECT_GE(Palette::contrastRatio(c.dark, palette.cardSurface(A::dark)), 3.0);
      EXPECT_NE(c.light, c.dark) << "each appearance its own value";
    }
  }
  // A colour that already reads keeps its system value; one that does not is darkened.
  EXPECT_EQ(Palette(S::classic).named(N::red).dark, Color::rgb255(255, 69, 58));
  // System yellow on the white card has a ratio of only about 1.5, so it must come back changed.
  EXPECT_NE(Palette(S::classic).named(N::yellow).light, Color::rgb255(255, 204, 0));
  // Darkening must not push two similar colours onto the same value: teal and mint still have to
  // differ on the light card.
  EXPECT_NE(Palette(S::classic).named(N::teal).light, Palette(S::classic).named(N::mint).light);
}

}  // namespace
}  // namespace sarn::app
