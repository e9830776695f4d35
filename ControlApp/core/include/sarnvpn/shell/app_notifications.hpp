// The app's own desktop notifications (Guardian notices, connection questions) and its main
// window's presence: whether notifications may be posted, posting and withdrawing one by request
// id, the responses to actions, and whether the main window is in front of the user. A repost
// under the same id replaces the notification shown. The Qt side sends them through the process's
// one notification client.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <platform/notification_content.hpp>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app {

class AppNotifications {
 public:
  using Authorization = MacAskNotifier::Authorization;
  enum class Urgency { low = 0, normal = 1, critical = 2 };
  struct Action {
    std::string key;
    std::string label;
    friend bool operator==(const Action&, const Action&) = default;
  };
  using Actions = std::vector<Action>;
  // An action taken on one of this process's notifications; "default" is a click on the body.
  struct Response {
    std::string requestId;
    std::string actionKey;
    std::map<std::string, std::string, std::less<>> userInfo;
    friend bool operator==(const Response&, const Response&) = default;
  };

  virtual ~AppNotifications() = default;
  virtual Authorization authorization() const = 0;
  // Posts, or replaces the request's notification when one is shown. Title and body are plain
  // text. Main thread only.
  virtual void post(const std::string& requestId, platform::NotificationContent content, Actions actions, bool sound,
                    Urgency urgency) = 0;
  // Withdraws the request's notification, shown or still waiting to go out.
  virtual void close(const std::string& requestId) = 0;
  // Reads the permission state again; `done` runs on the main queue once it is known.
  virtual void requestAuthorization(std::function<void()> done) = 0;
  // Where responses go; one receiver.
  void setResponseHandler(std::function<void(const Response&)> handler) { responses_ = std::move(handler); }
  // The permission state changed.
  Signal& changed() { return changed_; }

 protected:
  void respond(const Response& response) {
    if (responses_) responses_(response);
  }

 private:
  std::function<void(const Response&)> responses_;
  Signal changed_;
};

// No notification server known: nothing is ever posted, no response ever comes.
class InertAppNotifications final : public AppNotifications {
 public:
  Authorization authorization() const override { return Authorization::notDetermined; }
  void post(const std::string&, platform::NotificationContent, Actions, bool, Urgency) override {}
  void close(const std::string&) override {}
  void requestAuthorization(std::function<void()>) override {}
};

// Whether the main window is in front: the app is active and its main window is shown, not
// minimised and not covered. `changed` fires on every event that may change the answer.
class WindowPresence {
 public:
  virtual ~WindowPresence() = default;
  virtual bool mainWindowVisible() const = 0;
  Signal& changed() { return changed_; }

 private:
  Signal changed_;
};

}  // namespace sarn::app
