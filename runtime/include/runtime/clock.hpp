// Time as the network code sees it. Production uses the monotonic clock; tests use ManualClock and
// move time forward by hand, so 90-second waits take no real time.
#pragma once

#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace sarn::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes at `deadline`; throws asio's operation_aborted when the awaiting operation is cancelled.
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
  asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }
};

// The process's monotonic clock, shared.
std::shared_ptr<Clock> steady_clock();

class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
  // Moves time forward and wakes every sleeper whose deadline has come.
  void advance(duration d);
  // Sleepers parked now (lets a test wait until the code under test is asleep).
  std::size_t sleepers() const;

 private:
  mutable std::mutex mutex_;
  time_point now_;
  std::shared_ptr<WaitQueue> queue_;
};

namespace detail {
// Asio's `||` waits for the first *successful* side, so a failing operation would be reported as a
// time-out only once the limit passed. The operation's failure is carried as a value instead (not a
// variant: `||` flattens variants).
template <typename T>
struct Captured {
  std::optional<T> value;
  std::exception_ptr error;
};
template <typename T>
asio::awaitable<Captured<T>> capture(asio::awaitable<T> op) {
  Captured<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}
asio::awaitable<std::exception_ptr> capture_void(asio::awaitable<void> op);
}  // namespace detail

// Runs `op` with a time limit on `clock`. Empty when the limit came first (`op` is then cancelled);
// an exception of `op` is rethrown as soon as it happens.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto guarded = detail::capture(std::move(op));
  auto sleeper = clock.sleep_for(limit);
  auto result = co_await (std::move(guarded) || std::move(sleeper));
  if (result.index() == 1) co_return std::nullopt;
  auto& outcome = std::get<0>(result);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

// The same for an operation with no value: true when it finished in time.
asio::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<void> op);

}  // namespace sarn::rt
