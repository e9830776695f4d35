/*
 * Hands the palette's colours to QML as QColor. Colours that vary with the appearance pass through
 * pick(), which resolves them for the current one; the fixed ones go straight to toQColor(). No
 * colour is stored, so a read reflects the state at that moment, and AppearanceState's signals are
 * forwarded to make bindings read again. The functions that take a dark argument use that instead
 * of the current appearance.
 */
#include "style/theme.hpp"

#include "app_context.hpp"

#include <sarnvpn/style/view_styles.hpp>

#include <QQmlEngine>

namespace sarn::app {

Theme* Theme::create(QQmlEngine* qml, QJSEngine*) {
  AppContext* context = AppContext::of(qml);
  // As with the shell's model, the context must be attached before QML first uses the singleton,
  // and the engine owns the object returned.
  Q_ASSERT_X(context, "Theme", "the engine has no AppContext attached");
  return new Theme(*context);
}

Theme::Theme(AppContext& context, QObject* parent) : QObject(parent), context_(context) {
  // Signals are connected to signals, so no slot is needed. Motion has its own, and switching
  // animations therefore does not re-evaluate the colour bindings.
  connect(&context_.appearance(), &AppearanceState::changed, this, &Theme::changed);
  connect(&context_.appearance(), &AppearanceState::reduceMotionChanged, this, &Theme::reduceMotionChanged);
}

bool Theme::dark() const { return context_.appearance().dark(); }

bool Theme::reduceMotion() const { return context_.appearance().reduceMotion(); }

QString Theme::style() const { return QString::fromUtf8(kit::BrandRuntime::rawValue(context_.palette().style()).data()); }

bool Theme::glassAvailable() const { return kGlassAvailable; }

// Only red, green and blue are passed, so the result is fully opaque.
QColor Theme::toQColor(const Color& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b)); }

namespace {
// Alpha is dropped here too: a half-transparent tint gives the same disabled fill as its opaque
// form.
Color fromQColor(const QColor& c) { return Color{c.redF(), c.greenF(), c.blueF()}; }
}  // namespace

QColor Theme::disabledFill(const QColor& tint, bool dark) const {
  return toQColor(context_.palette().disabledFill(fromQColor(tint), dark ? Appearance::dark : Appearance::light));
}

QColor Theme::named(const QString& name, bool dark) const {
  static const std::pair<const char*, NamedColor> names[] = {
      {"red", NamedColor::red},   {"orange", NamedColor::orange}, {"yellow", NamedColor::yellow},
      {"green", NamedColor::green}, {"mint", NamedColor::mint},   {"teal", NamedColor::teal},
      {"blue", NamedColor::blue}, {"indigo", NamedColor::indigo}, {"purple", NamedColor::purple},
      {"pink", NamedColor::pink}, {"gray", NamedColor::gray}};
  // The match is exact and case-sensitive, so "Red" falls through to transparent.
  for (const auto& [key, color] : names)
    if (name == QLatin1String(key))
      return toQColor(context_.palette().named(color).resolve(dark ? Appearance::dark : Appearance::light));
  return QColor(Qt::transparent);
}

QColor Theme::disabledText(const QColor& fill, bool dark) const {
  return toQColor(context_.palette().disabledText(fromQColor(fill), dark ? Appearance::dark : Appearance::light));
}

// The one place where the current appearance is applied to a palette colour; a new getter for a
// Dynamic colour should go through it to follow a change of scheme.
QColor Theme::pick(const Dynamic<Color>& d) const { return toQColor(d.resolve(context_.appearance().appearance())); }

// Reads the same palette entry as appBackground, so the two properties have equal values.
QColor Theme::pageBackground() const {
  const Palette& p = context_.palette();
  return pick(p.appBackground());
}

QColor Theme::appBackground() const {
  const Palette& p = context_.palette();
  return pick(p.appBackground());
}

QColor Theme::card() const {
  const Palette& p = context_.palette();
  return pick(p.card());
}

QColor Theme::ink() const {
  const Palette& p = context_.palette();
  return pick(p.ink());
}

QColor Theme::inkMuted() const {
  const Palette& p = context_.palette();
  return pick(p.inkMuted());
}

QColor Theme::secondary() const {
  const Palette& p = context_.palette();
  return pick(p.secondary());
}

// Palette::brand is a static member, so neither the appearance nor the context's palette affects
// it. The same holds for the other getters that name Palette:: directly.
QColor Theme::brand() const { return toQColor(Palette::brand); }

QColor Theme::crimson() const { return toQColor(Palette::crimson); }
QColor Theme::chartColor(int index) const {
  const auto n = static_cast<int>(Palette::chartSeries.size());
  // In C++ the remainder keeps the sign of the index, so n is added and the remainder taken again.
  // With ten colours, 12 gives 2, and -1 gives -1 + 10 = 9.
  return toQColor(Palette::chartSeries[static_cast<std::size_t>(((index % n) + n) % n)]);
}

QColor Theme::brandDeep() const { return toQColor(Palette::brandDeep); }

QColor Theme::alertCrimson() const { return toQColor(Palette::alertCrimson); }

QColor Theme::dialCrimson() const { return toQColor(Palette::dialCrimson); }

QColor Theme::plum() const { return toQColor(Palette::plum); }

QColor Theme::green() const { return toQColor(Palette::green); }

QColor Theme::orange() const { return toQColor(Palette::orange); }

// Unlike the static colours above, this one comes from the context's palette and is resolved for
// the appearance.
QColor Theme::error() const {
  const Palette& p = context_.palette();
  return pick(p.error());
}

// Comes from the context's palette but is not resolved for an appearance, so it is the same in
// light and dark. This applies to the getters down to warmOnTint.
QColor Theme::accent() const {
  const Palette& p = context_.palette();
  return toQColor(p.accent());
}

QColor Theme::accentDeep() const {
  const Palette& p = context_.palette();
  return toQColor(p.accentDeep());
}

QColor Theme::onAccent() const {
  const Palette& p = context_.palette();
  return toQColor(p.onAccent());
}

QColor Theme::accentWash() const {
  const Palette& p = context_.palette();
  return toQColor(p.accentWash());
}

QColor Theme::accentNight() const {
  const Palette& p = context_.palette();
  return toQColor(p.accentNight());
}

QColor Theme::surfaceTint() const {
  const Palette& p = context_.palette();
  return toQColor(p.surfaceTint());
}

QColor Theme::accentOnNight() const {
  const Palette& p = context_.palette();
  return toQColor(p.accentOnNight());
}

QColor Theme::warmTint() const {
  const Palette& p = context_.palette();
  return toQColor(p.warmTint());
}

QColor Theme::warmOnTint() const {
  const Palette& p = context_.palette();
  return toQColor(p.warmOnTint());
}

// From here on the colours are resolved through pick() again and can differ between light and
// dark.
QColor Theme::brandOnBackground() const {
  const Palette& p = context_.palette();
  return pick(p.brandOnBackground());
}

QColor Theme::brandOnBackgroundLarge() const {
  const Palette& p = context_.palette();
  return pick(p.brandOnBackgroundLarge());
}

QColor Theme::brandOnCard() const {
  const Palette& p = context_.palette();
  return pick(p.brandOnCard());
}

QColor Theme::brandOnCardLarge() const {
  const Palette& p = context_.palette();
  return pick(p.brandOnCardLarge());
}

QColor Theme::greenOnBackground() const {
  const Palette& p = context_.palette();
  return pick(p.greenOnBackground());
}

QColor Theme::orangeOnCard() const {
  const Palette& p = context_.palette();
  return pick(p.orangeOnCard());
}

QColor Theme::accentText() const {
  const Palette& p = context_.palette();
  return pick(p.accentText());
}

QColor Theme::accentMark() const {
  const Palette& p = context_.palette();
  return pick(p.accentMark());
}

QColor Theme::windowTint() const {
  const Palette& p = context_.palette();
  return pick(p.windowTint());
}

QColor Theme::windowMark() const {
  const Palette& p = context_.palette();
  return pick(p.windowMark());
}

QColor Theme::success() const {
  const Palette& p = context_.palette();
  return pick(p.success());
}

QColor Theme::listTint() const {
  const Palette& p = context_.palette();
  // Derived from the palette by insetListTint instead of being read from a palette entry, then
  // resolved like the others.
  return pick(insetListTint(p));
}

}  // namespace sarn::app
