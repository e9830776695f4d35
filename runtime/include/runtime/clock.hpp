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
  std::shared_ptr<detail::WaitQueueState> queue_;
};

// Runs `op` with a time limit on `clock`. Empty when the limit came first (`op` is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || clock.sleep_for(limit));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// The same for an operation with no value: true when it finished in time.
asio::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<void> op);

}  // namespace sarn::rt
