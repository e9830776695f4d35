// The asynchronous run time shared by the tunnel core and the WireGuard-over-TCP service: an I/O
// context driven by a fixed number of worker threads, plus a small pool for blocking calls (name
// look-ups, blocking connects) so they never stall a worker.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

namespace sarn::rt {

namespace detail {
struct ThreadGroup;
}

class Runtime {
 public:
  // Starts `workers` threads on the I/O context and `blocking_threads` for blocking calls.
  // Throws std::system_error when a thread cannot be created.
  explicit Runtime(unsigned workers, unsigned blocking_threads = 2, std::string name = "sarn-rt");
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down with a default bound of five seconds.
  ~Runtime();

  asio::any_io_executor executor() const;
  asio::io_context& context();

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
  // have left. Waits for the threads at most `grace`; a thread stuck in a blocking call is left to
  // finish on its own. Returns true when all threads were joined. Safe to call more than once.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  asio::any_io_executor blocking_executor() const;
  std::shared_ptr<detail::ThreadGroup> workers_;
  std::shared_ptr<detail::ThreadGroup> blocking_;
};

}  // namespace sarn::rt
