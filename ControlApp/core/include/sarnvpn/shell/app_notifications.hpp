// The app's own desktop notifications (Guardian notices, connection questions): whether they may
// be posted, posting and withdrawing one by request id. A repost under the same id replaces the
// notification shown. The Qt side sends them through the process's one notification client.
#pragma once

#include <sarnvpn/shell/signal.hpp>

#include <platform/notification_content.hpp>
#include <platform/user_notification_center.hpp>

#include <string>
#include <vector>

namespace sarn::app {

class AppNotifications {
 public:
  using Authorization = platform::UserNotificationCenter::AuthorizationStatus;
  enum class Urgency { low = 0, normal = 1, critical = 2 };
  struct Action {
    std::string key;
    std::string label;
    friend bool operator==(const Action&, const Action&) = default;
  };

  virtual ~AppNotifications() = default;
  virtual Authorization authorization() const = 0;
  // Title and body are plain text. Main thread only.
  virtual void post(std::string requestId, platform::NotificationContent content, std::vector<Action> actions,
                    bool sound, Urgency urgency) = 0;
  virtual void close(const std::string& requestId) = 0;
  // The authorization changed.
  Signal& changed() { return changed_; }

 private:
  Signal changed_;
};

// No notification server known: nothing is ever posted.
class InertAppNotifications final : public AppNotifications {
 public:
  Authorization authorization() const override { return Authorization::notDetermined; }
  void post(std::string, platform::NotificationContent, std::vector<Action>, bool, Urgency) override {}
  void close(const std::string&) override {}
};

}  // namespace sarn::app
