// A blocking queue for tests: each job runs on a thread of its own, all joined when it goes.
#pragma once

#include <sarnvpn/settings/settings_store.hpp>

#include <functional>
#include <thread>
#include <vector>

namespace sarn::app::testing {

class ThreadJobs {
 public:
  ThreadJobs() = default;
  ThreadJobs(const ThreadJobs&) = delete;
  ThreadJobs& operator=(const ThreadJobs&) = delete;
  ~ThreadJobs() {
    for (auto& t : threads_) t.join();
  }
  BlockingQueue queue() {
    return [this](std::function<void()> job) { threads_.emplace_back(std::move(job)); };
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace sarn::app::testing
