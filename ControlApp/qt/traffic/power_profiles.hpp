// Low-power mode on Linux: power-profiles-daemon's active profile is "power-saver". Read once and
// followed through PropertiesChanged on the system bus; false without the daemon or the bus.
#pragma once

#include <QDBusConnection>
#include <QObject>

class QDBusMessage;

namespace sarn::app {

class PowerProfiles final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kService = "net.hadess.PowerProfiles";
  static constexpr const char* kPath = "/net/hadess/PowerProfiles";

  explicit PowerProfiles(QDBusConnection bus, QObject* parent = nullptr);
  // One per process, on the system bus, made on first use on the main thread.
  static PowerProfiles& shared();

  bool lowPower() const { return lowPower_; }

 Q_SIGNALS:
  void lowPowerChanged();

 private Q_SLOTS:
  void propertiesChanged(const QDBusMessage& message);

 private:
  void apply(const QString& profile);

  QDBusConnection bus_;
  bool lowPower_ = false;
};

}  // namespace sarn::app
