/*
 * Runs work on detached threads and counts them, so that a caller can wait a limited time for all
 * to end.
 */
#include "TunnelExtension/engine_threads.hpp"

#include <pthread.h>

namespace sarn::tunnel {

void EngineThreads::launch(std::string name, std::function<void()> work) {
  {
    // Counted before the thread exists, so a waitIdle() right after launch() cannot miss it.
    std::lock_guard lock(mutex_);
    ++running_;
  }
  std::thread([this, name = std::move(name), work = std::move(work)]() mutable {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    work();
    work = nullptr;  // what the work held goes before the count drops
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

bool EngineThreads::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

int EngineThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace sarn::tunnel
