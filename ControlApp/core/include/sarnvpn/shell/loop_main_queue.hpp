// A main queue for programs without a GUI loop (sarnvpn-ctl): the thread that calls run() is the
// main thread; other threads post to it.
#pragma once

#include <sarnvpn/shell/main_queue.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace sarn::app {

class LoopMainQueue final : public MainQueue {
 public:
  void post(Task task) override;
  TimerId postAfter(Clock::duration delay, Task task) override;
  void cancel(TimerId id) override;
  Clock::time_point now() const override { return Clock::now(); }

  // Runs tasks as they come due until stop(); returns at once when stop() came first.
  void run();
  // Ends run() after the task running now. Any thread.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  TimerId nextId_ = 0;
  bool stopped_ = false;
};

}  // namespace sarn::app
