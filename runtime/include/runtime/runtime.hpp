// The asynchronous run time shared by the tunnel core and the WireGuard-over-TCP service: I/O
// contexts driven by a fixed number of worker threads, plus a small pool for blocking calls (name
// look-ups, blocking connects) so they never stall a worker.
//
// Two layouts. Shared: all workers run one context, so any task may run on any worker. PerThread:
// each worker runs a context of its own; a task and the I/O objects it made stay on one thread, so
// handing work between the tasks of one connection never wakes another thread (on a busy data path
// those wake-ups cost more than the work itself).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sarn::rt {

namespace detail {
struct ThreadGroup;
}

enum class Layout { Shared, PerThread };

class Runtime {
 public:
  // Starts `workers` threads and `blocking_threads` for blocking calls.
  // Throws std::system_error when a thread cannot be created.
  explicit Runtime(unsigned workers, unsigned blocking_threads = 2, std::string name = "sarn-rt",
                   Layout layout = Layout::Shared);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down with a default bound of five seconds.
  ~Runtime();

  // The first worker's context (with Layout::Shared, the one context).
  asio::any_io_executor executor() const;
  asio::io_context& context();
  // The workers' contexts in turn, to spread independent tasks over the threads.
  asio::any_io_executor next_executor();
  std::size_t worker_contexts() const { return workers_.size(); }

  // Runs `fn` on the blocking pool and resumes on the caller's executor with its result.
  // An exception thrown by `fn` is rethrown in the caller.
  template <typename F>
  auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(
        blocking_executor(), [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
  }

  // Runs `task` on the workers and blocks the calling thread until it finishes; rethrows its exception.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
  }

  // Stops the workers: every task still pending is cancelled (its frame destroyed) once the threads
  // have left. Waits for the threads at most `grace`. A thread still busy then (stuck in a blocking
  // call) is logged as an error and stays owned by the run time: a later shutdown, or the
  // destructor (which waits as long as it takes), joins it. Returns true when all threads were
  // joined. Safe to call more than once, from any thread but the run time's own.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  asio::any_io_executor blocking_executor() const;
  bool finish(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::vector<std::shared_ptr<detail::ThreadGroup>> workers_;
  std::shared_ptr<detail::ThreadGroup> blocking_;
  std::atomic<std::size_t> turn_{0};
  std::string name_;
  bool finished_ = false;
};

// The plain executor of the I/O context behind `ex` (a strand over a context gives the context's).
// `ex` must submit to an io_context.
asio::any_io_executor context_executor(const asio::any_io_executor& ex);
// True when both executors submit to the same I/O context.
bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b);

}  // namespace sarn::rt
