// One value from one producer to one consumer. The consumer may wait asynchronously or block a plain
// thread with a time limit; it learns when the producer went away without sending.
#pragma once

#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <optional>

namespace sarn::rt {

template <typename T>
class OneShotReceiver;

namespace detail {
template <typename T>
struct OneShotState {
  OneShotState() { waiters->mutex = &mutex; }
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<WaitQueue> waiters = std::make_shared<WaitQueue>();
  bool settled() const { return value.has_value() || sender_gone; }
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  // Never blocks. False (value discarded) when the receiver has gone or a value was already sent.
  bool send(T value) { return finish(std::move(value)); }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto s = std::move(state_);
    Ready ready;
    std::lock_guard lock(s->mutex);
    const bool delivered = value.has_value() && !s->receiver_gone;
    if (delivered) s->value = std::move(value);
    s->sender_gone = true;
    s->waiters->wake_all(ready);
    s->cv.notify_all();
    return delivered;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or empty when the sender went away without one.
  asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    auto park = async_park(s->waiters, [s] { return s->settled(); }, 0, asio::use_awaitable);
    co_await std::move(park);
    std::lock_guard lock(s->mutex);
    co_return std::move(s->value);
  }

  // Blocks the calling thread for at most `limit` (monotonic). Empty on time-out or a vanished sender.
  template <typename Rep, typename Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, limit, [&] { return state_->settled(); });
    return std::move(state_->value);
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace sarn::rt
