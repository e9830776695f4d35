#include "shell/desktop_app_notifications.hpp"

#include <platform/qt/desktop_notifier.hpp>

namespace sarn::app {

void DesktopAppNotifications::attach(platform::qt::DesktopNotifier* notifier) {
  if (notifier_) notifier_->disconnect(this);
  notifier_ = notifier;
  attached_ = true;
  busLost_ = false;
  if (notifier) {
    connect(notifier, &platform::qt::DesktopNotifier::serverChanged, this, [this] { changed().notify(); });
    connect(notifier, &platform::qt::DesktopNotifier::busLost, this, [this] {
      busLost_ = true;
      changed().notify();
    });
  }
  changed().notify();
}

AppNotifications::Authorization DesktopAppNotifications::authorization() const {
  if (!attached_) return Authorization::notDetermined;
  if (!notifier_ || busLost_ || !notifier_->serverPresent()) return Authorization::denied;
  return Authorization::authorized;
}

void DesktopAppNotifications::post(std::string requestId, platform::NotificationContent content,
                                   std::vector<Action> actions, bool sound, Urgency urgency) {
  if (!notifier_) return;
  platform::qt::DesktopNotifier::Post p;
  p.requestId = QString::fromStdString(requestId);
  p.content = std::move(content);  // title and body as plain text: the client escapes for markup servers
  for (auto& a : actions) p.actions.append({QString::fromStdString(a.key), QString::fromStdString(a.label)});
  p.sound = sound;
  p.urgency = static_cast<uchar>(urgency);
  notifier_->notify(std::move(p));
}

void DesktopAppNotifications::close(const std::string& requestId) {
  if (notifier_) notifier_->close(QString::fromStdString(requestId));
}

}  // namespace sarn::app
