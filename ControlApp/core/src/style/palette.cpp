/*
 * Derives the app's colours from a few brand colours and keeps text legible on the surfaces it is
 * placed on. Hue, saturation and lightness build related shades, and the contrast helpers move a
 * colour toward black or white until it reaches a required ratio. The constructor works out the
 * common readable colours once, and the other methods compute theirs from the brand style on each
 * call. Most results come as a light and dark pair, each tested against its own surface.
 */
#include <sarnvpn/style/palette.hpp>
#include <sarnvpn/style/system_colors.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace sarn::app {
namespace {

// These are the WCAG contrast minimums for body text and for large text.
constexpr double kBodyRatio = 4.5;
constexpr double kLargeRatio = 3.0;
constexpr double kBackgroundTint = 0.105;

// Undoes the sRGB gamma curve, because luminance must be summed from linear light; the straight
// part covers very dark values.
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Gives one RGB channel from its position x on the colour circle, where p is the lowest and q the
// highest value. For hue 0 the blue channel asks for -1/3, which wraps to 2/3.
double channel(double p, double q, double x) {
  if (x < 0) x += 1;
  if (x > 1) x -= 1;
  if (x < 1.0 / 6) return p + (q - p) * 6 * x;
  if (x < 1.0 / 2) return q;
  if (x < 2.0 / 3) return p + (q - p) * (2.0 / 3 - x) * 6;
  return p;
}

}  // namespace

std::array<int, 3> Color::rounded255() const {
  const auto round = [](double v) { return int(std::lround(v * 255)); };
  return {round(r), round(g), round(b)};
}

double Palette::hue(const Color& c) {
  const double mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b}), d = mx - mn;
  // Greys have no hue, and returning 0 here also avoids dividing by zero.
  if (!(d > 0)) return 0;
  double h;
  if (mx == c.r) h = std::fmod((c.g - c.b) / d, 6.0);
  else if (mx == c.g) h = (c.b - c.r) / d + 2;
  else h = (c.r - c.g) / d + 4;
  // The red case can be negative: (1, 0, 0.5) gives h = -0.5, so -30 degrees becomes 330.
  return std::fmod(h * 60 + 360, 360.0);
}

Color Palette::color(double hue, double s, double l) {
  // Without saturation all channels equal the lightness, whatever the hue.
  if (!(s > 0)) return Color{l, l, l};
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const double p = 2 * l - q;
  const double t = hue / 360;
  return Color{channel(p, q, t + 1.0 / 3), channel(p, q, t), channel(p, q, t - 1.0 / 3)};
}

double Palette::relativeLuminance(const Color& c) {
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double Palette::contrastRatio(const Color& a, const Color& b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  // The order of the arguments does not matter. The ratio runs from 1 for equal luminance to 21
  // for black on white.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color Palette::mix(const Color& a, const Color& b, double t) {
  return Color{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Returns the colour unchanged if it already reaches the ratio; otherwise it moves toward the
// given end in steps of 5% and keeps the first mix that passes, staying as close to the original
// as the steps allow. If no step passes, the end colour is returned even though it misses the
// ratio.
Color Palette::readable(const Color& c, const Color& on, const Color& toward, double minimumRatio) {
  if (contrastRatio(c, on) >= minimumRatio) return c;
  for (int k = 1; k <= 20; ++k) {
    const Color candidate = mix(c, toward, k / 20.0);
    if (contrastRatio(candidate, on) >= minimumRatio) return candidate;
  }
  return toward;
}

Color Palette::betterContrast(const Color& on, const Color& first, const Color& second) {
  // A tie goes to the first colour.
  return contrastRatio(first, on) >= contrastRatio(second, on) ? first : second;
}

const Palette& Palette::shared() {
  static std::once_flag once;
  static std::unique_ptr<Palette> palette;
  // The style is read once, on first use, and call_once keeps threads from building the palette
  // twice; a later change of brand style does not reach it.
  std::call_once(once, [] { palette = std::make_unique<Palette>(kit::BrandRuntime::shared()->style()); });
  return *palette;
}

// style_ must be set before the body runs, since the surfaces tested here depend on it.
Palette::Palette(BrandStyle style) : style_(style) {
  brandOnBackground_ = readableOnBackground(brand, kBodyRatio, kBackgroundTint);
  brandOnBackgroundLarge_ = readableOnBackground(brand, kLargeRatio, kBackgroundTint);
  brandOnCard_ = readableOnCard(brand, kBodyRatio);
  brandOnCardLarge_ = readableOnCard(brand, kLargeRatio);
  greenOnBackground_ = readableOnBackground(green, kBodyRatio, 0);
  orangeOnCard_ = readableOnCard(orange, kBodyRatio);
  // Errors show on cards as well as on the page; a dark card is the lighter of the two surfaces.
  error_ = {alertCrimson, readable(alertCrimson, cardSurface(Appearance::dark), white, kBodyRatio)};
}

Color Palette::background(Appearance a) const {
  // The rings style has its own page colours; the other styles share one pair.
  if (style_ == BrandStyle::rings) return a == Appearance::dark ? plumNight : lavender;
  return a == Appearance::dark ? night : mist;
}

Color Palette::cardSurface(Appearance a) const {
  if (a == Appearance::light) return white;
  return style_ == BrandStyle::rings ? plumCard : graphite;
}

Dynamic<Color> systemColor(NamedColor c) {
  static constexpr std::array<Dynamic<Color>, 11> table{{
      {Color::rgb255(255, 59, 48), Color::rgb255(255, 69, 58)},    // red
      {Color::rgb255(255, 149, 0), Color::rgb255(255, 159, 10)},   // orange
      {Color::rgb255(255, 204, 0), Color::rgb255(255, 214, 10)},   // yellow
      {Color::rgb255(52, 199, 89), Color::rgb255(48, 209, 88)},    // green
      {Color::rgb255(0, 199, 190), Color::rgb255(99, 230, 226)},   // mint
      {Color::rgb255(48, 176, 199), Color::rgb255(64, 200, 224)},  // teal
      {Color::rgb255(0, 122, 255), Color::rgb255(10, 132, 255)},   // blue
      {Color::rgb255(88, 86, 214), Color::rgb255(94, 92, 230)},    // indigo
      {Color::rgb255(175, 82, 222), Color::rgb255(191, 90, 242)},  // purple
      {Color::rgb255(255, 45, 85), Color::rgb255(255, 55, 95)},    // pink
      {Color::rgb255(142, 142, 147), Color::rgb255(152, 152, 157)},  // gray
  }};
  // The enum value is the index, so the rows must keep the order of NamedColor.
  return table[static_cast<std::size_t>(c)];
}

// System colours are adjusted for cards at 3:1, darkened on the light card and lightened on the
// dark one.
Dynamic<Color> Palette::named(NamedColor c) const {
  const auto base = systemColor(c);
  return {readable(base.light, cardSurface(Appearance::light), black, 3.0),
          readable(base.dark, cardSurface(Appearance::dark), white, 3.0)};
}

Color Palette::tintedBackground(bool dark, double amount) const {
  const Color base = background(dark ? Appearance::dark : Appearance::light);
  if (style_ == BrandStyle::rings) return base;
  // Dark pages take 2.2 times the tint: 0.105 becomes 0.231. Rings pages stay untinted.
  return mix(base, brand, dark ? 2.2 * amount : amount);
}

// A tint of 0 tests against the plain page. With a tint, the colour is tested against the tinted
// page, whose contrast can differ.
Dynamic<Color> Palette::readableOnBackground(const Color& c, double minimum, double tint) const {
  const Color light = tint > 0 ? tintedBackground(false, tint) : background(Appearance::light);
  const Color dark = tint > 0 ? tintedBackground(true, tint) : background(Appearance::dark);
  return {readable(c, light, black, minimum), readable(c, dark, white, minimum)};
}

Dynamic<Color> Palette::readableOnCard(const Color& c, double minimum) const {
  return {readable(c, cardSurface(Appearance::light), black, minimum),
          readable(c, cardSurface(Appearance::dark), white, minimum)};
}

Color Palette::accentDeep() const {
  switch (style_) {
    case BrandStyle::rings: return brand;
    case BrandStyle::value: return plum;
    case BrandStyle::classic: break;
  }
  // Keeps the brand's hue but fixes saturation and lightness, so the classic accent has the same
  // depth for any brand colour that has a hue.
  return color(hue(brand), 0.57, 0.427);
}

Color Palette::accent() const {
  if (style_ != BrandStyle::classic) return plum;
  return color(hue(brand), 0.57, 0.494);
}

Color Palette::onAccent() const {
  switch (style_) {
    case BrandStyle::rings: return white;
    // The text colour is chosen against accentDeep(), not the slightly lighter accent(), so a
    // change to the deep shade can flip it.
    case BrandStyle::value: return betterContrast(accentDeep(), white, slate);
    case BrandStyle::classic: break;
  }
  return betterContrast(accentDeep(), white, color(hue(brand), 0.70, 0.07));
}

Color Palette::accentWash() const {
  switch (style_) {
    case BrandStyle::rings: return lavenderMuted;
    case BrandStyle::value: return color(hue(nearWhite), 0.13, 0.72);
    case BrandStyle::classic: break;
  }
  return color(hue(brand), 0.13, 0.66);
}

Color Palette::accentNight() const {
  switch (style_) {
    case BrandStyle::rings: return plumNight;
    case BrandStyle::value: return brandDeep;
    case BrandStyle::classic: break;
  }
  return color(hue(brand), 0.51, 0.096);
}

Color Palette::surfaceTint() const {
  switch (style_) {
    case BrandStyle::rings: return mix(plumNight, white, 0.04);
    case BrandStyle::value: return brand;
    case BrandStyle::classic: break;
  }
  return color(hue(brand), 0.53, 0.165);
}

Color Palette::accentOnNight() const {
  switch (style_) {
    case BrandStyle::rings: return lavenderInk;
    // The accent is lightened only if it falls short of 4.5:1 on the night colour of the same
    // style.
    case BrandStyle::value: return readable(plum, accentNight(), white, kBodyRatio);
    case BrandStyle::classic: break;
  }
  return readable(orange, accentNight(), white, kBodyRatio);
}

Color Palette::warmTint() const {
  switch (style_) {
    case BrandStyle::rings: return lavenderInk;
    case BrandStyle::value: return color(hue(plum), 0.82, 0.66);
    case BrandStyle::classic: break;
  }
  return color(hue(orange), 0.82, 0.66);
}

Color Palette::warmOnTint() const {
  // Takes the hue warmTint() uses for classic and value, so the dark candidate belongs to the same
  // colour family.
  const double h = hue(style_ == BrandStyle::value ? plum : orange);
  return betterContrast(warmTint(), color(h, 0.72, 0.09), white);
}

Dynamic<Color> Palette::ink() const { return {slate, lavenderInk}; }

// Halfway between the tint and the page, so a disabled control recedes in both appearances.
Color Palette::disabledFill(const Color& tint, Appearance a) const { return mix(tint, background(a), 0.5); }

Color Palette::disabledText(const Color& fill, Appearance a) const {
  // The clearer of white and ink, faded toward the fill, then back as far as 3:1 needs.
  const Color strong = betterContrast(fill, white, ink().resolve(a));
  // The fade moves 45% toward the fill; if that drops below 3:1, the steps lead back to the strong
  // colour, which is the limit.
  return readable(mix(strong, fill, 0.45), fill, strong, 3.0);
}

Dynamic<Color> Palette::inkMuted() const { return {color(hue(plum), 0.10, 0.42), lavenderMuted}; }

}  // namespace sarn::app
