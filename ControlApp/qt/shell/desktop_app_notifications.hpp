// The app's notifications over the process's one desktop notification client (the one the
// notification relay's host starts): posts, withdrawals, the responses to actions and the
// permission state, which freedesktop reduces to whether a notification server owns the name (not
// determined while no client is attached or the owner is not yet known; denied without a session
// bus or server, or once the bus is lost; authorized with one).
#pragma once

#include <sarnvpn/shell/app_notifications.hpp>

#include <QObject>
#include <QPointer>

#include <string_view>

namespace sarn::platform::qt {
class DesktopNotifier;
}

namespace sarn::app {

class DesktopAppNotifications final : public QObject, public AppNotifications {
  Q_OBJECT
 public:
  // No client attached yet.
  DesktopAppNotifications() = default;
  // Attached to `notifier`; null: no session bus, so nothing is ever shown.
  explicit DesktopAppNotifications(platform::qt::DesktopNotifier* notifier);
  // The client to post through; null detaches. Kept weakly: it may go first.
  void attach(platform::qt::DesktopNotifier* notifier);

  Authorization authorization() const override;
  void post(const std::string& requestId, platform::NotificationContent content, Actions actions, bool sound,
            Urgency urgency) override;
  void close(const std::string& requestId) override;
  // There is no permission prompt: the owner is read again, then `done` runs on the next turn.
  void requestAuthorization(std::function<void()> done) override;

  // Control characters become U+FFFD, so a host or a name cannot break the notification's lines.
  static std::string printable(std::string_view text);

 private:
  QPointer<platform::qt::DesktopNotifier> notifier_;
  bool attached_ = false;
  bool busLost_ = false;
};

}  // namespace sarn::app
