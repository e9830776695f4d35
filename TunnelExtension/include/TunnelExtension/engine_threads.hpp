// Threads that run one blocking engine start each. They are not joined by whoever started them
// (an engine start may take its full time-out); the process waits for them before it exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sarn::tunnel {

class EngineThreads {
 public:
  void launch(std::string name, std::function<void()> work);
  // Waits until no launched thread runs; false when some still run after `limit`.
  bool waitIdle(std::chrono::milliseconds limit);
  int running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace sarn::tunnel
