// The app's own notifications through the process's one desktop notification client (the one the
// notification relay's host starts). Authorization: not determined while no client is attached,
// denied while no server owns the name (or the bus is gone), authorized with one.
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
  explicit DesktopAppNotifications(QObject* parent = nullptr) : QObject(parent) {}
  // The client to post through; null detaches. Kept weakly: it may go first.
  void attach(platform::qt::DesktopNotifier* notifier);

  Authorization authorization() const override;
  void post(std::string requestId, platform::NotificationContent content, std::vector<Action> actions, bool sound,
            Urgency urgency) override;
  void close(const std::string& requestId) override;

 private:
  QPointer<platform::qt::DesktopNotifier> notifier_;
  bool attached_ = false;
  bool busLost_ = false;
};

}  // namespace sarn::app
