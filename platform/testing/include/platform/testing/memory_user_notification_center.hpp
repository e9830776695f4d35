// A notification centre in memory: a status the test sets, the requests it was given, and, when
// asked, settings requests held back until the test completes them (to overlap two posters).
#pragma once

#include <platform/user_notification_center.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sarn::platform::testing {

class MemoryUserNotificationCenter final : public UserNotificationCenter {
 public:
  struct Request {
    std::string identifier;
    NotificationContent content;
  };

  explicit MemoryUserNotificationCenter(AuthorizationStatus status = AuthorizationStatus::authorized)
      : status_(status) {}

  void settings(SettingsHandler completion) override {
    std::unique_lock lock(mutex_);
    ++settingsAsked_;
    if (holdSettings_) {
      held_.push_back(std::move(completion));
      return;
    }
    const auto status = status_;
    lock.unlock();
    completion(status);
  }

  void add(const std::string& identifier, const NotificationContent& content, AddHandler completion) override {
    std::string error;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({identifier, content});
      error = addError_;
    }
    if (completion) completion(error);
  }

  void setStatus(AuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Every add still records its request, then reports this error (empty: success).
  void setAddError(std::string error) {
    std::lock_guard lock(mutex_);
    addError_ = std::move(error);
  }
  // While on, settings requests wait for completeHeld().
  void holdSettings(bool on) {
    std::lock_guard lock(mutex_);
    holdSettings_ = on;
  }
  // Completes the held settings requests in the order they came, with the status set now.
  void completeHeld() {
    std::vector<SettingsHandler> held;
    AuthorizationStatus status;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      status = status_;
    }
    for (auto& completion : held) completion(status);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> identifiers() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.identifier);
    return out;
  }
  void clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  std::size_t settingsAsked() const {
    std::lock_guard lock(mutex_);
    return settingsAsked_;
  }
  std::size_t heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  mutable std::mutex mutex_;
  AuthorizationStatus status_;
  std::string addError_;
  bool holdSettings_ = false;
  std::vector<SettingsHandler> held_;
  std::vector<Request> requests_;
  std::size_t settingsAsked_ = 0;
};

}  // namespace sarn::platform::testing
