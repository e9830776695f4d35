/*
 * Builds a queue that starts each job on the runtime's blocking pool and does not wait for it; the
 * runtime is held by reference, so it must outlive the queue.
 */
#include <sarnvpn/settings/settings_store.hpp>

#include <runtime/runtime.hpp>

#include <asio/detached.hpp>

namespace sarn::app {

BlockingQueue onBlockingPool(rt::Runtime& runtime) {
  return [&runtime](std::function<void()> job) {
    asio::co_spawn(
        runtime.executor(),
        [&runtime, job = std::move(job)]() -> asio::awaitable<void> { co_await runtime.blocking(job); },
        asio::detached);
  };
}

}  // namespace sarn::app
