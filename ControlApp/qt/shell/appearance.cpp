/*
 * Works out the appearance for the app's windows and the desktop's own, and signals each only when
 * it changes. Settings changes, application palette changes and a new desktop scheme all lead to
 * update(), which derives both values afresh from the same inputs. Reduced motion is kept apart
 * and has its own signal.
 */
#include "shell/appearance.hpp"

#include "shell/settings.hpp"

#include <sarnvpn/style/theme.hpp>

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace sarn::app {

AppearanceState::AppearanceState(Settings& settings, QObject* parent) : QObject(parent), settings_(settings) {
  connect(&settings_, &Settings::changed, this, &AppearanceState::update);
  if (qApp) qApp->installEventFilter(this);
  update();
}

void AppearanceState::setDesktopScheme(std::optional<Appearance> scheme) {
  desktopScheme_ = scheme;
  update();
}

void AppearanceState::setReduceMotion(bool on) {
  if (on == reduceMotion_) return;
  reduceMotion_ = on;
  Q_EMIT reduceMotionChanged();
}

bool AppearanceState::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) update();
  // The event is only observed and still goes on to its receiver.
  return QObject::eventFilter(watched, event);
}

void AppearanceState::update() {
  // Lightness runs from 0 to 1, so a window colour of exactly 0.5 counts as light.
  const bool windowDark = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
  const Appearance desktop = effectiveAppearance(std::nullopt, desktopScheme_, windowDark);
  if (desktop != desktopAppearance_) {
    desktopAppearance_ = desktop;
    Q_EMIT desktopChanged();
  }
  const Appearance next =
      effectiveAppearance(forcedAppearance(settings_.string(kThemeKey)), desktopScheme_, windowDark);
  if (next == appearance_) return;
  appearance_ = next;
  Q_EMIT changed();
}

}  // namespace sarn::app
