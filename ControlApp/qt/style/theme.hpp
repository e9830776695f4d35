// Theme: every colour of the Palette as drawn in the current appearance, for QML. One change
// signal: a new appearance repaints what binds to it, no page is rebuilt.
#pragma once

#include <sarnvpn/style/palette.hpp>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace sarn::app {

class AppContext;

class Theme final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(QString style READ style CONSTANT)
  Q_PROPERTY(bool glassAvailable READ glassAvailable CONSTANT)
  Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY changed)
  Q_PROPERTY(QColor appBackground READ appBackground NOTIFY changed)
  Q_PROPERTY(QColor card READ card NOTIFY changed)
  Q_PROPERTY(QColor ink READ ink NOTIFY changed)
  Q_PROPERTY(QColor inkMuted READ inkMuted NOTIFY changed)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
  Q_PROPERTY(QColor brand READ brand NOTIFY changed)
  Q_PROPERTY(QColor crimson READ crimson NOTIFY changed)
  Q_PROPERTY(QColor brandDeep READ brandDeep NOTIFY changed)
  Q_PROPERTY(QColor alertCrimson READ alertCrimson NOTIFY changed)
  Q_PROPERTY(QColor dialCrimson READ dialCrimson NOTIFY changed)
  Q_PROPERTY(QColor plum READ plum NOTIFY changed)
  Q_PROPERTY(QColor green READ green NOTIFY changed)
  Q_PROPERTY(QColor orange READ orange NOTIFY changed)
  Q_PROPERTY(QColor error READ error NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor accentDeep READ accentDeep NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor accentWash READ accentWash NOTIFY changed)
  Q_PROPERTY(QColor accentNight READ accentNight NOTIFY changed)
  Q_PROPERTY(QColor surfaceTint READ surfaceTint NOTIFY changed)
  Q_PROPERTY(QColor accentOnNight READ accentOnNight NOTIFY changed)
  Q_PROPERTY(QColor warmTint READ warmTint NOTIFY changed)
  Q_PROPERTY(QColor warmOnTint READ warmOnTint NOTIFY changed)
  Q_PROPERTY(QColor brandOnBackground READ brandOnBackground NOTIFY changed)
  Q_PROPERTY(QColor brandOnBackgroundLarge READ brandOnBackgroundLarge NOTIFY changed)
  Q_PROPERTY(QColor brandOnCard READ brandOnCard NOTIFY changed)
  Q_PROPERTY(QColor brandOnCardLarge READ brandOnCardLarge NOTIFY changed)
  Q_PROPERTY(QColor greenOnBackground READ greenOnBackground NOTIFY changed)
  Q_PROPERTY(QColor orangeOnCard READ orangeOnCard NOTIFY changed)
  Q_PROPERTY(QColor accentText READ accentText NOTIFY changed)
  Q_PROPERTY(QColor accentMark READ accentMark NOTIFY changed)
  Q_PROPERTY(QColor windowTint READ windowTint NOTIFY changed)
  Q_PROPERTY(QColor windowMark READ windowMark NOTIFY changed)
  Q_PROPERTY(QColor success READ success NOTIFY changed)
  Q_PROPERTY(QColor listTint READ listTint NOTIFY changed)

 public:
  static Theme* create(QQmlEngine* qml, QJSEngine* js);
  explicit Theme(AppContext& context, QObject* parent = nullptr);

  bool dark() const;
  bool reduceMotion() const;
  QString style() const;
  bool glassAvailable() const;
  QColor pageBackground() const;
  QColor appBackground() const;
  QColor card() const;
  QColor ink() const;
  QColor inkMuted() const;
  QColor secondary() const;
  QColor brand() const;
  QColor crimson() const;
  // The chart series colour `index` (crimson, the standard blue, teal …), wrapping after ten.
  Q_INVOKABLE QColor chartColor(int index) const;
  QColor brandDeep() const;
  QColor alertCrimson() const;
  QColor dialCrimson() const;
  QColor plum() const;
  QColor green() const;
  QColor orange() const;
  QColor error() const;
  QColor accent() const;
  QColor accentDeep() const;
  QColor onAccent() const;
  QColor accentWash() const;
  QColor accentNight() const;
  QColor surfaceTint() const;
  QColor accentOnNight() const;
  QColor warmTint() const;
  QColor warmOnTint() const;
  QColor brandOnBackground() const;
  QColor brandOnBackgroundLarge() const;
  QColor brandOnCard() const;
  QColor brandOnCardLarge() const;
  QColor greenOnBackground() const;
  QColor orangeOnCard() const;
  QColor accentText() const;
  QColor accentMark() const;
  QColor windowTint() const;
  QColor windowMark() const;
  QColor success() const;
  QColor listTint() const;

  // A disabled control's fill for its tint, and the text on that fill (3:1 at least). `dark` is
  // the appearance the caller binds to, so that its binding follows a change of scheme.
  Q_INVOKABLE QColor disabledFill(const QColor& tint, bool dark) const;
  Q_INVOKABLE QColor disabledText(const QColor& fill, bool dark) const;
  // A named system colour ("red", "teal" …) for the appearance `dark`; transparent for an unknown
  // name.
  Q_INVOKABLE QColor named(const QString& name, bool dark) const;

  static QColor toQColor(const Color& c);

 Q_SIGNALS:
  void changed();
  void reduceMotionChanged();

 private:
  QColor pick(const Dynamic<Color>& d) const;
  AppContext& context_;
};

}  // namespace sarn::app
