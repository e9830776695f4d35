// Doubles of the desktop notifications and of the main window's presence: what was posted and
// withdrawn, a permission state and responses the test sets, a window the test shows and hides.
#pragma once

#include <sarnvpn/shell/app_notifications.hpp>

#include <functional>
#include <string>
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
  void post(const std::string& requestId, platform::NotificationContent content, Actions actions, bool sound,
            Urgency urgency) override {
    posts.push_back({requestId, std::move(content), std::move(actions), sound, urgency});
    log.push_back("post " + requestId);
  }
  void close(const std::string& requestId) override { log.push_back("close " + requestId); }
  Authorization authorization() const override { return authorization_; }
  void requestAuthorization(std::function<void()> done) override {
    ++requests;
    pendingRequests.push_back(std::move(done));
  }

  // Sets the state and tells the listeners, as a server coming or going does.
  void setAuthorization(Authorization a, bool announce = true) {
    authorization_ = a;
    if (announce) changed().notify();
  }
  void deliver(const Response& response) { respond(response); }
  // The request ids posted since the last call, in order.
  std::vector<std::string> takeLog() { return std::exchange(log, {}); }

  std::vector<Posted> posts;
  std::vector<std::string> log;  // "post <id>", "close <id>"
  int requests = 0;
  std::vector<std::function<void()>> pendingRequests;

 private:
  Authorization authorization_ = Authorization::authorized;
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
