/*
 * Feeds two desktop settings into AppearanceState. start() subscribes to changes and then sends
 * two asynchronous reads; their replies and the later signals meet in apply(), which unwraps the
 * value and picks the setter by namespace and key. A failed read is logged and leaves the state as
 * it was.
 */
#include "shell/system_appearance.hpp"

#include "shell/appearance.hpp"

#include <sarnvpn/style/interface_style.hpp>

#include <runtime/log.hpp>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace sarn::app {
namespace {

constexpr const char* kAppearanceLog = "sarnvpn::appearance";
constexpr const char* kAppearanceNs = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kInterfaceNs = "org.gnome.desktop.interface";
constexpr const char* kAnimations = "enable-animations";
constexpr int kReadTimeoutMs = 2000;

// Read wraps the value in one variant more than SettingChanged does; both are peeled here.
QVariant unwrap(QVariant v) {
  // Peels one layer per turn until a plain value remains. The limit bounds the work on nested
  // input: a value still wrapped after four layers matches no type below and counts as absent.
  for (int i = 0; i < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++i) v = v.value<QDBusVariant>().variant();
  return v;
}

std::optional<std::uint32_t> unsignedValue(const QVariant& v) {
  switch (v.metaType().id()) {
    case QMetaType::UInt: return v.toUInt();
    case QMetaType::Int:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::UChar: {
      // Signed values count only when non-negative: -1 becomes absent instead of wrapping to
      // 4294967295.
      const qlonglong n = v.toLongLong();
      if (n >= 0) return std::uint32_t(n);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<bool> boolValue(const QVariant& v) {
  // Strict on type: an integer 1 or the text "true" counts as absent, where toBool() alone would
  // convert it.
  if (v.metaType().id() == QMetaType::Bool) return v.toBool();
  return std::nullopt;
}

}  // namespace

SystemAppearance::SystemAppearance(AppearanceState& state, QDBusConnection bus, QObject* parent)
    : QObject(parent), state_(state), bus_(std::move(bus)) {}

void SystemAppearance::start() {
  if (!bus_.isConnected()) {
    SARN_LOG_INFO(kAppearanceLog, "no session bus: the appearance follows the window colours");
    return;
  }
  // Subscribing before reading leaves no gap in which a change could be missed. If it fails, the
  // current values are still requested.
  if (!bus_.connect(kService, kPath, kInterface, "SettingChanged", this, SLOT(settingChanged(QDBusMessage))))
    SARN_LOG_WARN(kAppearanceLog, "cannot follow the desktop portal's changes: {}", bus_.lastError().message().toStdString());
  read(kAppearanceNs, kColorScheme);
  read(kInterfaceNs, kAnimations);
}

void SystemAppearance::read(const QString& ns, const QString& key) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
  call << ns << key;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kReadTimeoutMs), this);
  // Namespace and key are captured by value because the reply arrives after read() has returned.
  // With this as parent and context, the handler cannot run once the object is destroyed.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, ns, key](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    // A reply whose signature is not a single variant is also reported as an error here.
    if (reply.isError()) {
      SARN_LOG_INFO(kAppearanceLog, "the desktop portal gives no {} {}: {}", ns.toStdString(), key.toStdString(),
                    reply.error().name().toStdString());
      return;
    }
    apply(ns, key, reply.value().variant());
  });
}

void SystemAppearance::settingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  // The slot takes the raw message, so the argument count and the two string types are checked
  // before use.
  if (args.size() != 3 || args[0].metaType().id() != QMetaType::QString || args[1].metaType().id() != QMetaType::QString)
    return;
  apply(args[0].toString(), args[1].toString(), args[2]);
}

void SystemAppearance::apply(const QString& ns, const QString& key, const QVariant& raw) {
  const QVariant value = unwrap(raw);
  if (ns == kAppearanceNs && key == kColorScheme) {
    // Counts the answer even when its value turns out to be absent; settings matching neither
    // branch are not counted.
    ++updates_;
    state_.setDesktopScheme(colorSchemePreference(unsignedValue(value)));
  } else if (ns == kInterfaceNs && key == kAnimations) {
    ++updates_;
    state_.setReduceMotion(reduceMotionFrom(boolValue(value)));
  }
}

}  // namespace sarn::app
