// App notifications that record every post and close, with an authorization the test sets.
#pragma once

#include <sarnvpn/shell/app_notifications.hpp>

#include <string>
#include <vector>

namespace sarn::app::testing {

class RecordingAppNotifications final : public AppNotifications {
 public:
  struct Posted {
    std::string requestId;
    platform::NotificationContent content;
    std::vector<Action> actions;
    bool sound = false;
    Urgency urgency = Urgency::normal;
  };

  Authorization status = Authorization::authorized;
  std::vector<Posted> posts;
  std::vector<std::string> closes;

  Authorization authorization() const override { return status; }
  void post(std::string requestId, platform::NotificationContent content, std::vector<Action> actions, bool sound,
            Urgency urgency) override {
    posts.push_back({std::move(requestId), std::move(content), std::move(actions), sound, urgency});
  }
  void close(const std::string& requestId) override { closes.push_back(requestId); }
};

}  // namespace sarn::app::testing
