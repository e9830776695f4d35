// A main queue on manual time: posted tasks run when the test drains them, delayed ones when the
// test advances the clock past their time (in time order, then in order of posting).
#pragma once

#include <sarnvpn/shell/main_queue.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace sarn::app::testing {

class ManualMainQueue final : public MainQueue {
 public:
  void post(Task task) override {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  TimerId postAfter(Clock::duration delay, Task task) override {
    std::lock_guard lock(mutex_);
    const TimerId id = ++nextId_;
    timers_.emplace(std::make_pair(now_ + delay, id), std::move(task));
    return id;
  }
  void cancel(TimerId id) override {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
  }
  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Runs queued tasks, including those they queue, until none is left; the number run.
  int drain() {
    int n = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) return n;
        task = std::move(ready_.front());
        ready_.pop_front();
      }
      task();
      ++n;
    }
  }
  // Moves time forward by `d`, running each delayed task at its time and draining after each.
  int advance(Clock::duration d) {
    int n = drain();
    const auto end = now() + d;
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > end) {
          now_ = end;
          break;
        }
        now_ = timers_.begin()->first.first;
        task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      task();
      ++n;
      n += drain();
    }
    return n + drain();
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return ready_.size() + timers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Task> ready_;
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  Clock::time_point now_{std::chrono::hours(1)};
  TimerId nextId_ = 0;
};

}  // namespace sarn::app::testing
