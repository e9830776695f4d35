// The desktop's appearance settings from the XDG desktop portal (org.freedesktop.portal.Settings):
// the colour-scheme preference and the animation switch, read once without waiting and followed by
// SettingChanged. Without a bus, a portal or an answer, the appearance keeps its fallback (the
// window colours' lightness) and motion stays on.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace sarn::app {

class AppearanceState;

class SystemAppearance final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kInterface = "org.freedesktop.portal.Settings";

  SystemAppearance(AppearanceState& state, QDBusConnection bus, QObject* parent = nullptr);
  // Subscribes and asks for the current values; the answers arrive on the event loop.
  void start();
  // The number of portal answers or changes applied so far.
  int updates() const { return updates_; }

 public Q_SLOTS:
  // The portal's SettingChanged (namespace, key, value) signal, taken as the whole message: Qt 6.4
  // does not connect slots with a QDBusVariant parameter.
  void settingChanged(const QDBusMessage& message);

 private:
  void read(const QString& ns, const QString& key);
  void apply(const QString& ns, const QString& key, const QVariant& value);

  AppearanceState& state_;
  QDBusConnection bus_;
  int updates_ = 0;
};

}  // namespace sarn::app
