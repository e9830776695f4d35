// The appearance the app's windows draw in: "theme" when it forces one, else the desktop's
// colour-scheme preference (when a source reports one), else the lightness of the desktop's
// window colour. The tray icon does not follow it. Also whether the desktop asks for reduced motion.
#pragma once

#include <sarnvpn/style/palette.hpp>

#include <QObject>

#include <optional>

namespace sarn::app {

class Settings;

class AppearanceState final : public QObject {
  Q_OBJECT
 public:
  explicit AppearanceState(Settings& settings, QObject* parent = nullptr);

  Appearance appearance() const { return appearance_; }
  bool dark() const { return appearance_ == Appearance::dark; }
  // The desktop's own scheme, whatever "theme" forces: what the tray icon is drawn for.
  Appearance desktopAppearance() const { return desktopAppearance_; }
  // Where the desktop's colour-scheme preference enters (none: no preference known).
  void setDesktopScheme(std::optional<Appearance> scheme);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);

 Q_SIGNALS:
  void changed();
  void desktopChanged();
  void reduceMotionChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();

  Settings& settings_;
  std::optional<Appearance> desktopScheme_;
  Appearance appearance_ = Appearance::light;
  Appearance desktopAppearance_ = Appearance::light;
  bool reduceMotion_ = false;
};

}  // namespace sarn::app
