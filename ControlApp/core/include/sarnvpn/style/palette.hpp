// Palette: every colour of the app and the colour maths behind them. Fixed sRGB constants, accent
// colours that follow the brand's style, and light/dark colours that keep a minimum contrast on
// the surface they are drawn on. Later screens' names for the same colour are aliases here; one
// definition per colour.
#pragma once

#include <SarnVPNKit/brand_runtime.hpp>

#include <array>
#include <memory>

namespace sarn::app {

using BrandStyle = kit::BrandRuntime::Style;

// An opaque sRGB colour, channels in 0…1.
struct Color {
  double r = 0, g = 0, b = 0;

  static constexpr Color rgb255(int r, int g, int b) { return Color{r / 255.0, g / 255.0, b / 255.0}; }
  // Each channel times 255, rounded.
  std::array<int, 3> rounded255() const;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Rgba {
  double r, g, b, a;
};

enum class Appearance { light, dark };

// The system's named colours, as the Guardian screens call them.
enum class NamedColor { red, orange, yellow, green, mint, teal, blue, indigo, purple, pink, gray };

// A colour (or any value) with a light and a dark variant, chosen where it is drawn.
template <typename T>
struct Dynamic {
  T light;
  T dark;
  const T& resolve(Appearance a) const { return a == Appearance::dark ? dark : light; }
  friend bool operator==(const Dynamic&, const Dynamic&) = default;
};

class Palette {
 public:
  // Fixed constants.
  static constexpr Color brand = Color::rgb255(226, 35, 43);
  static constexpr Color brandDeep = Color::rgb255(189, 0, 0);
  static constexpr Color plum = Color::rgb255(105, 16, 140);
  static constexpr Color dialCrimson = Color::rgb255(187, 0, 8);
  static constexpr Color green = Color::rgb255(31, 169, 124);
  static constexpr Color orange = Color::rgb255(224, 138, 46);
  static constexpr Color nearWhite = Color::rgb255(252, 252, 252);
  static constexpr Color slate = Color::rgb255(26, 32, 38);
  static constexpr Color plumNight = Color::rgb255(25, 16, 32);
  static constexpr Color plumCard = Color::rgb255(41, 33, 48);
  static constexpr Color lavender = Color::rgb255(246, 241, 248);
  static constexpr Color night = Color::rgb255(18, 18, 18);
  static constexpr Color graphite = Color::rgb255(44, 44, 44);
  static constexpr Color mist = Color::rgb255(248, 249, 250);
  static constexpr Color white = Color::rgb255(255, 255, 255);
  static constexpr Color black = Color::rgb255(0, 0, 0);
  static constexpr Color lavenderInk = Color::rgb255(244, 241, 246);
  static constexpr Color lavenderMuted = Color::rgb255(169, 162, 180);
  // Names other screens use for the same constants.
  static constexpr Color crimson = brand;
  static constexpr Color alertCrimson = brandDeep;
  static constexpr Color deepCrimson = brandDeep;
  // The platform's standard colours that charts give their series, and the ten in chart order.
  static constexpr Color chartBlue = Color::rgb255(0, 122, 255);
  static constexpr Color chartTeal = Color::rgb255(48, 176, 199);
  static constexpr Color chartOrange = Color::rgb255(255, 149, 0);
  static constexpr Color chartPurple = Color::rgb255(175, 82, 222);
  static constexpr Color chartGreen = Color::rgb255(52, 199, 89);
  static constexpr Color chartPink = Color::rgb255(255, 45, 85);
  static constexpr Color chartIndigo = Color::rgb255(88, 86, 214);
  static constexpr Color chartMint = Color::rgb255(0, 199, 190);
  static constexpr Color chartYellow = Color::rgb255(255, 204, 0);
  static constexpr std::array<Color, 10> chartSeries{crimson,     chartBlue,  chartTeal,   chartOrange, chartPurple,
                                                     chartGreen,  chartPink,  chartIndigo, chartMint,   chartYellow};

  // Colour maths.
  static Rgba rgba(const Color& c) { return {c.r, c.g, c.b, 1.0}; }
  static double hue(const Color& c);  // degrees, 0 up to 360; greys have 0
  static Color color(double hue, double saturation, double lightness);
  static double relativeLuminance(const Color& c);  // WCAG 2.0
  static double contrastRatio(const Color& a, const Color& b);
  static Color mix(const Color& a, const Color& toward, double amount);
  // The colour itself when it has the minimum ratio on the background, else the first of 20 mixes
  // toward the target that has it, else the target.
  static Color readable(const Color& c, const Color& on, const Color& toward, double minimumRatio);
  // The candidate with the higher ratio on the background; the first on a tie.
  static Color betterContrast(const Color& on, const Color& first, const Color& second);

  // The process's palette, made once for the installed brand's style.
  static const Palette& shared();
  explicit Palette(BrandStyle style);

  BrandStyle style() const { return style_; }

  // The style's surfaces.
  Color background(Appearance a) const;
  Color cardSurface(Appearance a) const;
  // A named colour in each appearance, darkened (light) or lightened (dark) where needed to keep
  // 3:1 on the card surface, so a pill's text or a flag stays legible.
  Dynamic<Color> named(NamedColor c) const;
  Color tintedBackground(bool dark, double amount) const;

  // Brand-style colours, computed on every read.
  Color accentDeep() const;
  Color accent() const;
  Color onAccent() const;
  Color accentWash() const;
  Color accentNight() const;
  Color surfaceTint() const;
  Color accentOnNight() const;
  Color warmTint() const;
  Color warmOnTint() const;

  // Appearance colours built once with the palette.
  const Dynamic<Color>& brandOnBackground() const { return brandOnBackground_; }
  const Dynamic<Color>& brandOnBackgroundLarge() const { return brandOnBackgroundLarge_; }
  const Dynamic<Color>& brandOnCard() const { return brandOnCard_; }
  const Dynamic<Color>& brandOnCardLarge() const { return brandOnCardLarge_; }
  const Dynamic<Color>& greenOnBackground() const { return greenOnBackground_; }
  const Dynamic<Color>& orangeOnCard() const { return orangeOnCard_; }
  // Text colours, built on every read.
  Dynamic<Color> ink() const;
  Dynamic<Color> inkMuted() const;

  // A disabled control: its fill, the control's tint faded into the page, and its text, which
  // keeps 3:1 on that fill (WCAG's minimum for incidental text) while reading as inactive.
  Color disabledFill(const Color& tint, Appearance a) const;
  Color disabledText(const Color& fill, Appearance a) const;

  // The page background and card fill of every page (the style's surfaces).
  Dynamic<Color> appBackground() const { return {background(Appearance::light), background(Appearance::dark)}; }
  Dynamic<Color> card() const { return {cardSurface(Appearance::light), cardSurface(Appearance::dark)}; }

  // Aliases of later screens.
  const Dynamic<Color>& accentText() const { return brandOnCard_; }
  const Dynamic<Color>& accentMark() const { return brandOnCardLarge_; }
  const Dynamic<Color>& windowTint() const { return brandOnBackground_; }
  const Dynamic<Color>& windowMark() const { return brandOnBackgroundLarge_; }
  const Dynamic<Color>& success() const { return greenOnBackground_; }
  const Dynamic<Color>& positiveReadable() const { return greenOnBackground_; }
  const Dynamic<Color>& brandReadable() const { return brandOnBackground_; }

  // The desktop's system colours, taken from here: secondary text, status green and orange, and
  // the colour of errors and destructive actions.
  Dynamic<Color> secondary() const { return inkMuted(); }
  const Dynamic<Color>& error() const { return error_; }

 private:
  Dynamic<Color> readableOnBackground(const Color& c, double minimum, double tint) const;
  Dynamic<Color> readableOnCard(const Color& c, double minimum) const;

  BrandStyle style_;
  Dynamic<Color> brandOnBackground_, brandOnBackgroundLarge_, brandOnCard_, brandOnCardLarge_, greenOnBackground_,
      orangeOnCard_, error_;
};

}  // namespace sarn::app
