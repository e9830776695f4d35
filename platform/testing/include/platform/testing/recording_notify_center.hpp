// A notification center inside one process: it records every post and delivers it at once, on
// the posting thread, to this center's observers (a poster hears its own posts, as across
// processes). deliverFromElsewhere() stands in for another process's post.
#pragma once

#include <platform/notify_center.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace sarn::platform::testing {

class RecordingNotifyCenter final : public NotifyCenter {
 public:
  bool post(std::string_view name) override {
    if (!isValidName(name)) return false;
    {
      std::lock_guard guard(mutex_);
      posts_.emplace_back(name);
    }
    observers_->deliver(name);
    return true;
  }

  NotifyObservation observe(std::string_view name, Handler handler) override {
    if (!isValidName(name)) return {};
    return observers_->add(std::string(name), std::move(handler));
  }

  void deliverFromElsewhere(std::string_view name) { observers_->deliver(name); }

  // Every post so far, oldest first.
  std::vector<std::string> posts() const {
    std::lock_guard guard(mutex_);
    return posts_;
  }
  void clearPosts() {
    std::lock_guard guard(mutex_);
    posts_.clear();
  }

 private:
  std::shared_ptr<NotifyObservers> observers_ = NotifyObservers::create();
  mutable std::mutex mutex_;
  std::vector<std::string> posts_;
};

}  // namespace sarn::platform::testing
