// A condition that coroutines on one strand wait for: they check it, then wait() until notify().
// Checking and waiting happen without a suspension between them, so no notification is lost.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace sarn::platform::tunnel_control {

class StrandSignal {
 public:
  explicit StrandSignal(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Returns after the next notify() (or a cancellation); callers check their condition again.
  asio::awaitable<void> wait() {
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // Wakes every waiter; the timer keeps its far expiry, so later waits wait again.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace sarn::platform::tunnel_control
