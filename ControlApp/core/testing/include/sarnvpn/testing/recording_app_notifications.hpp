// Doubles of the app's notifications and of the main window's presence: what was posted and
// withdrawn, a permission state and responses the test sets, a window the test shows and hides.
#pragma once

#include <sarnvpn/shell/app_notifications.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app::testing {

class RecordingAppNotifications final : public AppNotifications {
 public:
  struct Posted {
    std::string requestId;
    platform::NotificationContent content;
    Actions actions;
    bool sound = false;
    Urgency urgency = Urgency::normal;
  };

  Authorization authorization() const override { return status; }
  void post(const std::string& requestId, platform::NotificationContent content, Actions actions, bool sound,
            Urgency urgency) override {
    posts.push_back({requestId, std::move(content), std::move(actions), sound, urgency});
    log.push_back("post " + requestId);
  }
  void close(const std::string& requestId) override {
    closes.push_back(requestId);
    log.push_back("close " + requestId);
  }
  void requestAuthorization(std::function<void()> done) override {
    ++requests;
    pendingRequests.push_back(std::move(done));
  }

  // Sets the state and tells the listeners, as a server coming or going does.
  void setAuthorization(Authorization a, bool announce = true) {
    status = a;
    if (announce) changed().notify();
  }
  void deliver(const Response& response) { respond(response); }
  // The posts and withdrawals since the last call, in order.
  std::vector<std::string> takeLog() { return std::exchange(log, {}); }

  Authorization status = Authorization::authorized;
  std::vector<Posted> posts;
  std::vector<std::string> closes;
  std::vector<std::string> log;  // "post <id>", "close <id>"
  int requests = 0;
  std::vector<std::function<void()>> pendingRequests;
};

class FakeWindowPresence final : public WindowPresence {
 public:
  bool mainWindowVisible() const override { return visible; }
  void set(bool on) {
    visible = on;
    changed().notify();
  }
  bool visible = false;
};

}  // namespace sarn::app::testing
