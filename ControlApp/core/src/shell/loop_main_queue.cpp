/*
 * Runs posted tasks one at a time on the thread that calls run(), until stop() is called. Other
 * threads add tasks under the mutex and wake the loop, which takes ready tasks first and then
 * timers that are due.
 */
#include <sarnvpn/shell/loop_main_queue.hpp>

namespace sarn::app {

void LoopMainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

MainQueue::TimerId LoopMainQueue::postAfter(Clock::duration delay, Task task) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = ++nextId_;
    // The id in the key keeps timers with equal deadlines apart and runs them in the order they
    // were added.
    timers_.emplace(std::make_pair(now() + delay, id), std::move(task));
  }
  wake_.notify_one();
  return id;
}

void LoopMainQueue::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
}

void LoopMainQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    Task task;
    if (!ready_.empty()) {
      task = std::move(ready_.front());
      ready_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= now()) {
      task = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    } else if (!timers_.empty()) {
      // An earlier timer, a new task or stop() can end this wait early, so the loop checks
      // everything again.
      wake_.wait_until(lock, timers_.begin()->first.first);
      continue;
    } else {
      wake_.wait(lock);
      continue;
    }
    // The lock is released while the task runs, so the task itself can post, cancel or stop
    // without deadlock.
    lock.unlock();
    task();
    lock.lock();
  }
}

void LoopMainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    // A running task finishes, but tasks still queued are not run.
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace sarn::app
