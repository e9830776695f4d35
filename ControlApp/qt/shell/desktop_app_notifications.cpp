/*
 * Carries the app's notifications to the desktop client and the client's events back to the app.
 * attach() chooses the client and wires its signals, and authorization() derives the permission
 * from the attachment, the bus and the server's presence. Posting and closing do nothing without a
 * client.
 */
#include "shell/desktop_app_notifications.hpp"
#include "qt_text.hpp"

#include <platform/qt/desktop_notifier.hpp>

namespace sarn::app {
DesktopAppNotifications::DesktopAppNotifications(platform::qt::DesktopNotifier* notifier) { attach(notifier); }

void DesktopAppNotifications::attach(platform::qt::DesktopNotifier* notifier) {
  // The old client may live on after the switch. Without this its events would still arrive here,
  // and attaching the same client twice would deliver each of them twice.
  if (notifier_) notifier_->disconnect(this);
  notifier_ = notifier;
  // Set even for null, which separates "nothing attached yet" (not determined) from "attached
  // without a client" (denied).
  attached_ = true;
  busLost_ = false;
  if (notifier) {
    using platform::qt::DesktopNotifier;
    connect(notifier, &DesktopNotifier::serverChanged, this, [this] { changed().notify(); });
    connect(notifier, &DesktopNotifier::busLost, this, [this] {
      busLost_ = true;
      changed().notify();
    });
    connect(notifier, &DesktopNotifier::actionInvoked, this,
            [this](const QString& requestId, const QString& key, const QVariantMap& info) {
              Response r{requestId.toStdString(), key.toStdString(), {}};
              for (auto it = info.begin(); it != info.end(); ++it)
                r.userInfo.emplace(it.key().toStdString(), it.value().toString().toStdString());
              respond(r);
            });
  }
  changed().notify();
}

AppNotifications::Authorization DesktopAppNotifications::authorization() const {
  if (!attached_) return Authorization::notDetermined;
  if (!notifier_ || busLost_) return Authorization::denied;
  if (!notifier_->ownerKnown()) return Authorization::notDetermined;
  return notifier_->serverPresent() ? Authorization::authorized : Authorization::denied;
}

std::string DesktopAppNotifications::printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. As it is they are copied, so UTF-8 sequences stay whole, while a newline
    // (0x0a) becomes the three bytes of U+FFFD.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) out += "\xef\xbf\xbd";
    else out += c;
  }
  return out;
}

void DesktopAppNotifications::post(const std::string& requestId, platform::NotificationContent content, Actions actions,
                                   bool sound, Urgency urgency) {
  if (!notifier_) return;
  // Title and body stay plain text: the client escapes them for servers that read markup.
  content.title = printable(content.title);
  content.body = printable(content.body);
  platform::qt::DesktopNotifier::Post p;
  p.requestId = q(requestId);
  p.content = std::move(content);
  for (const auto& a : actions) p.actions.append({q(a.key), q(a.label)});
  p.sound = sound;
  p.urgency = static_cast<uchar>(urgency);
  notifier_->notify(std::move(p));
}

void DesktopAppNotifications::close(const std::string& requestId) {
  if (notifier_) notifier_->close(q(requestId));
}

void DesktopAppNotifications::requestAuthorization(std::function<void()> done) {
  if (notifier_) notifier_->refreshOwner();
  // Queued on this object, so `done` does not run before this call returns, and is dropped if the
  // object is destroyed first.
  if (done) QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
}

}  // namespace sarn::app
