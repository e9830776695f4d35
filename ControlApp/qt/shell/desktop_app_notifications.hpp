// The app's notifications over the process's one desktop notification client: posts, withdrawals,
// the responses to actions and the permission state, which freedesktop reduces to whether a
// notification server owns the name (not determined until that is known; denied without a session
// bus or server; authorized with one).
#pragma once

#include <sarnvpn/shell/app_notifications.hpp>

#include <QObject>
#include <QPointer>

namespace sarn::platform::qt {
class DesktopNotifier;
}

namespace sarn::app {

class DesktopAppNotifications final : public QObject, public AppNotifications {
  Q_OBJECT
 public:
  // `notifier` null: no session bus, so nothing is ever shown.
  explicit DesktopAppNotifications(platform::qt::DesktopNotifier* notifier, QObject* parent = nullptr);

  void post(const std::string& requestId, platform::NotificationContent content, Actions actions, bool sound,
            Urgency urgency) override;
  void close(const std::string& requestId) override;
  Authorization authorization() const override;
  // There is no permission prompt: the owner is read again, then `done` runs on the next turn.
  void requestAuthorization(std::function<void()> done) override;

  // Control characters become U+FFFD, so a host or a name cannot break the notification's lines.
  static std::string printable(std::string_view text);

 private:
  QPointer<platform::qt::DesktopNotifier> notifier_;
};

}  // namespace sarn::app
