/*
 * Keeps one low-power flag in step with a D-Bus property. The constructor subscribes to changes
 * and asks for the present value without blocking; both paths end in apply(), which signals only
 * when the flag flips. If the bus is not connected or the read fails, the flag stays as it was,
 * false at first.
 */
#include "traffic/power_profiles.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QVariantMap>

namespace sarn::app {
namespace {

constexpr const char* kInterface = "net.hadess.PowerProfiles";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kActiveProfile = "ActiveProfile";
constexpr int kReadTimeoutMs = 2000;

}  // namespace

PowerProfiles::PowerProfiles(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  // Subscribing before the read leaves no gap in which a change could pass unnoticed.
  bus_.connect(kService, kPath, kProperties, "PropertiesChanged", this, SLOT(propertiesChanged(QDBusMessage)));
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kProperties, "Get");
  call << QString::fromUtf8(kInterface) << QString::fromUtf8(kActiveProfile);
  // As a child of this object the watcher goes with it if the reply is still outstanding;
  // otherwise the handler disposes of it.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kReadTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    if (!reply.isError()) apply(reply.value().variant().toString());
  });
}

PowerProfiles& PowerProfiles::shared() {
  // Owned by the application, so a later application (tests make several) gets its own.
  static QPointer<PowerProfiles> profiles;
  // The QPointer turns null when the application deletes the object, and the next call then makes
  // a new one.
  if (!profiles) profiles = new PowerProfiles(QDBusConnection::systemBus(), QCoreApplication::instance());
  return *profiles;
}

void PowerProfiles::propertiesChanged(const QDBusMessage& message) {
  const auto args = message.arguments();
  // The first argument names the interface whose properties changed; signals about other
  // interfaces are skipped.
  if (args.size() < 2 || args[0].toString() != QLatin1String(kInterface)) return;
  const QVariantMap changed = qdbus_cast<QVariantMap>(args[1]);
  const auto it = changed.find(QString::fromUtf8(kActiveProfile));
  if (it != changed.end()) apply(it->toString());
}

void PowerProfiles::apply(const QString& profile) {
  // Any other profile name, an empty one included, counts as normal power.
  const bool low = profile == QLatin1String("power-saver");
  if (low == lowPower_) return;
  lowPower_ = low;
  Q_EMIT lowPowerChanged();
}

}  // namespace sarn::app
