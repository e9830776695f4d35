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
// An I/O context whose services (and with them the pending handlers) can be shut down before it is
// destroyed, so two contexts whose handlers refer to each other can both be torn down safely.
struct OwnedContext : asio::io_context {
  void shutdown_services() { shutdown(); }
};

// Threads running one I/O context. Threads hold the group by shared pointer so a thread that is
// left behind after a bounded shutdown keeps its context alive until it returns.
struct ThreadGroup : std::enable_shared_from_this<ThreadGroup> {
  std::unique_ptr<OwnedContext> ctx = std::make_unique<OwnedContext>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx->get_executor()};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  unsigned running = 0;
  bool stopping = false;
  bool joined = false;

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

  // Returns false when already stopping.
  bool request_stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      stopping = true;
    }
    work.reset();
    ctx->stop();
    return true;
  }

  // Waits for the threads until `deadline`; joins them when all left, else leaves them running.
  bool join(std::chrono::steady_clock::time_point deadline) {
    bool all;
    {
      std::unique_lock lock(mutex);
      all = cv.wait_until(lock, deadline, [&] { return running == 0; });
    }
    for (auto& t : threads) {
      if (all && t.get_id() != std::this_thread::get_id())
        t.join();
      else
        t.detach();
    }
    threads.clear();
    joined = all;
    return all;
  }

  // Pending handlers (and the frames of unfinished coroutines) are destroyed here.
  void shutdown_services() {
    if (joined) ctx->shutdown_services();
  }
  // A thread left behind keeps the group, so its context dies with the last of them.
  void release() {
    if (joined) ctx.reset();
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
  const bool first = workers_->request_stop();
  blocking_->request_stop();
  if (!first) return workers_->joined && blocking_->joined;
  const bool a = workers_->join(deadline);
  const bool b = blocking_->join(deadline);
  // Handlers of one context may hold work on the other: shut both down before destroying either.
  workers_->shutdown_services();
  blocking_->shutdown_services();
  workers_->release();
  blocking_->release();
  return a && b;
}

}  // namespace sarn::rt
