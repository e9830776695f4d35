#include "runtime/runtime.hpp"

#include "runtime/log.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

namespace sarn::rt {
namespace detail {

// An I/O context whose services (and with them the pending handlers) can be shut down before it is
// destroyed, so two contexts whose handlers refer to each other can both be torn down safely.
struct OwnedContext : asio::io_context {
  explicit OwnedContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  void shutdown_services() { shutdown(); }
};

// Threads running one I/O context. Threads hold the group by shared pointer so a thread that is
// left behind after a bounded shutdown keeps its context alive until it returns.
struct ThreadGroup : std::enable_shared_from_this<ThreadGroup> {
  // A context run by one thread is told so: it then queues work posted from its own thread
  // without waking anyone.
  explicit ThreadGroup(unsigned threads) : ctx(std::make_unique<OwnedContext>(threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT)), size(threads) {}
  std::unique_ptr<OwnedContext> ctx;
  const unsigned size;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx->get_executor()};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  unsigned running = 0;
  bool stopping = false;
  bool joined = false;

  void start(const std::string& name) {
    auto self = shared_from_this();
    for (unsigned i = 0; i < size; ++i) {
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

  // Waits for the threads until `deadline` (none: as long as it takes) and joins them once all
  // left; a thread still busy at the deadline stays in the group for a later join.
  bool join(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (joined) return true;
    {
      std::unique_lock lock(mutex);
      auto idle = [&] { return running == 0; };
      if (deadline) {
        if (!cv.wait_until(lock, *deadline, idle)) return false;
      } else {
        cv.wait(lock, idle);
      }
    }
    for (auto& t : threads) t.join();
    threads.clear();
    joined = true;
    return true;
  }

  unsigned busy() {
    std::lock_guard lock(mutex);
    return running;
  }

  // Pending handlers (and the frames of unfinished coroutines) are destroyed here.
  void shutdown_services() { ctx->shutdown_services(); }
  void release() { ctx.reset(); }
};

}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads, std::string name, Layout layout) : name_(name) {
  workers = workers ? workers : 1;
  blocking_threads = blocking_threads ? blocking_threads : 1;
  if (layout == Layout::Shared) {
    workers_.push_back(std::make_shared<detail::ThreadGroup>(workers));
  } else {
    for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_shared<detail::ThreadGroup>(1));
  }
  blocking_ = std::make_shared<detail::ThreadGroup>(blocking_threads);
  try {
    for (auto& group : workers_) group->start(name);
    blocking_->start(name + "-blk");
  } catch (...) {
    finish(std::nullopt);  // nothing was posted yet, so the started threads leave at once
    throw;
  }
}

Runtime::~Runtime() {
  if (!shutdown(std::chrono::seconds(5))) {
    SARN_LOG_ERROR("runtime", "run time '{}': waiting for its busy threads before it is destroyed", name_);
    finish(std::nullopt);
  }
}

asio::any_io_executor Runtime::executor() const { return workers_.front()->ctx->get_executor(); }

asio::io_context& Runtime::context() { return *workers_.front()->ctx; }

asio::any_io_executor Runtime::next_executor() {
  return workers_[turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->ctx->get_executor();
}

asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
  // Every executor handed out here submits to an io_context (strands forward the query).
  auto& ctx = asio::query(ex, asio::execution::context);
  return static_cast<asio::io_context&>(ctx).get_executor();
}

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

asio::any_io_executor Runtime::blocking_executor() const { return blocking_->ctx->get_executor(); }

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  if (finish(std::chrono::steady_clock::now() + grace)) return true;
  unsigned busy = blocking_->busy();
  for (auto& group : workers_) busy += group->busy();
  SARN_LOG_ERROR("runtime", "run time '{}': {} thread(s) still busy {} ms after the stop; kept to be joined later",
                 name_, busy, grace.count());
  return false;
}

bool Runtime::finish(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (finished_) return true;
  for (auto& group : workers_) group->request_stop();
  blocking_->request_stop();
  bool all = true;
  for (auto& group : workers_) all = group->join(deadline) && all;
  all = blocking_->join(deadline) && all;
  if (!all) return false;
  // Handlers of one context may hold work on another: shut all down before destroying any.
  for (auto& group : workers_) group->shutdown_services();
  blocking_->shutdown_services();
  for (auto& group : workers_) group->release();
  blocking_->release();
  finished_ = true;
  return true;
}

}  // namespace sarn::rt
