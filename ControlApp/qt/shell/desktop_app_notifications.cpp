#include "shell/desktop_app_notifications.hpp"

#include <platform/qt/desktop_notifier.hpp>

namespace sarn::app {
namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

DesktopAppNotifications::DesktopAppNotifications(platform::qt::DesktopNotifier* notifier, QObject* parent)
    : QObject(parent), notifier_(notifier) {
  if (!notifier) return;
  using platform::qt::DesktopNotifier;
  connect(notifier, &DesktopNotifier::serverChanged, this, [this](bool) { changed().notify(); });
  connect(notifier, &DesktopNotifier::busLost, this, [this] { changed().notify(); });
  connect(notifier, &DesktopNotifier::actionInvoked, this,
          [this](const QString& requestId, const QString& key, const QVariantMap& info) {
            Response r{requestId.toStdString(), key.toStdString(), {}};
            for (auto it = info.begin(); it != info.end(); ++it) r.userInfo.emplace(it.key().toStdString(), it.value().toString().toStdString());
            respond(r);
          });
}

std::string DesktopAppNotifications::printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) out += "\xef\xbf\xbd";
    else out += c;
  }
  return out;
}

void DesktopAppNotifications::post(const std::string& requestId, platform::NotificationContent content, Actions actions,
                                   bool sound, Urgency urgency) {
  if (!notifier_) return;
  content.title = printable(content.title);
  content.body = printable(content.body);
  platform::qt::DesktopNotifier::Post p;
  p.requestId = q(requestId);
  p.content = std::move(content);
  for (const auto& [key, title] : actions) p.actions.append({q(key), q(title)});
  p.sound = sound;
  p.urgency = static_cast<int>(urgency);
  notifier_->notify(std::move(p));
}

void DesktopAppNotifications::close(const std::string& requestId) {
  if (notifier_) notifier_->close(q(requestId));
}

AppNotifications::Authorization DesktopAppNotifications::authorization() const {
  if (!notifier_) return Authorization::denied;
  if (!notifier_->ownerKnown()) return Authorization::notDetermined;
  return notifier_->serverPresent() ? Authorization::authorized : Authorization::denied;
}

void DesktopAppNotifications::requestAuthorization(std::function<void()> done) {
  if (notifier_) notifier_->refreshOwner();
  if (done) QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
}

}  // namespace sarn::app
