/*
 * Lets coroutines sleep on the system's steady clock or on one moved by hand, and bounds how long
 * an operation may run. A sleeper on the manual clock parks in a queue that shares the clock's
 * mutex, and advance moves the time and wakes due sleepers under that one lock. with_timeout races
 * an operation against such a sleep.
 */
#include "runtime/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sarn::rt {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::ManualClock() : now_(time_point{} + std::chrono::hours(1)), queue_(std::make_shared<WaitQueue>()) {
  queue_->mutex = &mutex_;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  const auto key = deadline.time_since_epoch().count();
  auto park = async_park(queue_, [this, deadline] { return now_ >= deadline; }, key, asio::use_awaitable);
  co_await std::move(park);
}

void ManualClock::advance(duration d) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  Ready ready;
  std::lock_guard lock(mutex_);
  now_ += d;
  const auto now = now_.time_since_epoch().count();
  queue_->wake_if(ready, [now](const Waiter& w) { return w.key <= now; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return queue_->waiters.size();
}

namespace detail {
// Turns a failure into a value: when one side of || throws, the operator keeps waiting for the
// other, so a failed operation would otherwise surface only as a timeout.
asio::awaitable<std::exception_ptr> capture_void(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}
}  // namespace detail

asio::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto guarded = detail::capture_void(std::move(op));
  auto sleeper = clock.sleep_for(limit);
  auto result = co_await (std::move(guarded) || std::move(sleeper));
  // Index 1 means the sleep won; || has by then cancelled the operation and waited for it to
  // finish.
  if (result.index() == 1) co_return false;
  if (auto failure = std::get<0>(result)) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace sarn::rt
