// The app's main actor: the one thread that runs views and controllers. Work from other threads
// and delayed work are posted to it. The Qt app runs it on the GUI thread, `sarnvpn-ctl` on a
// loop of its own, tests on manual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace sarn::app {

class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  virtual ~MainQueue() = default;
  // Runs `task` on the main thread after what is already queued. Callable from any thread.
  virtual void post(Task task) = 0;
  // Runs `task` on the main thread once `delay` has passed; the id cancels it. Main thread only.
  virtual TimerId postAfter(Clock::duration delay, Task task) = 0;
  // Drops a delayed task that has not run; an unknown or finished id is ignored. Main thread only.
  virtual void cancel(TimerId id) = 0;
  // Monotonic time as this queue counts it.
  virtual Clock::time_point now() const = 0;
};

}  // namespace sarn::app
