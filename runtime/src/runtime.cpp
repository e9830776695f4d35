#include "runtime/runtime.hpp"

#include "runtime/log.hpp"

#include <asio/executor_work_guard.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

namespace sarn::rt {
namespace detail {

// Threads running one I/O context. Threads hold the group by shared pointer so a thread that is
// left behind after a bounded shutdown keeps its context alive until it returns.
struct ThreadGroup : std::enable_shared_from_this<ThreadGroup> {
  std::unique_ptr<asio::io_context> ctx = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx->get_executor()};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  unsigned running = 0;
  bool shut = false;

  void start(unsigned n, const std::string& name) {
    auto self = shared_from_this();
    for (unsigned i = 0; i < n; ++i) {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      try {
        threads.emplace_back([self, name] {
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          for (;;) {
            try {
              self->ctx->run();
              break;
            } catch (const std::exception& e) {
              SARN_LOG_ERROR("runtime", "task escaped with exception: {}", e.what());
            } catch (...) {
              SARN_LOG_ERROR("runtime", "task escaped with unknown exception");
            }
          }
          std::lock_guard lock(self->mutex);
          --self->running;
          self->cv.notify_all();
        });
      } catch (...) {
        std::lock_guard lock(mutex);
        --running;
        throw;
      }
    }
  }

  bool stop(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mutex);
      if (shut) return true;
      shut = true;
    }
    work.reset();
    ctx->stop();
    bool all;
    {
      std::unique_lock lock(mutex);
      all = cv.wait_for(lock, grace, [&] { return running == 0; });
    }
    for (auto& t : threads) {
      if (all && t.get_id() != std::this_thread::get_id())
        t.join();
      else
        t.detach();
    }
    threads.clear();
    // Destroying the context destroys pending handlers, and with them the frames of unfinished
    // coroutines. A thread left behind keeps the group, so the context dies with the last of them.
    if (all) ctx.reset();
    return all;
  }
};

}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads, std::string name)
    : workers_(std::make_shared<detail::ThreadGroup>()), blocking_(std::make_shared<detail::ThreadGroup>()) {
  try {
    workers_->start(workers ? workers : 1, name);
    blocking_->start(blocking_threads ? blocking_threads : 1, name + "-blk");
  } catch (...) {
    shutdown(std::chrono::milliseconds(1000));
    throw;
  }
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(5)); }

asio::any_io_executor Runtime::executor() const { return workers_->ctx->get_executor(); }

asio::io_context& Runtime::context() { return *workers_->ctx; }

asio::any_io_executor Runtime::blocking_executor() const { return blocking_->ctx->get_executor(); }

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  const bool a = workers_->stop(grace);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool b = blocking_->stop(std::max(left, std::chrono::milliseconds(0)));
  return a && b;
}

}  // namespace sarn::rt
