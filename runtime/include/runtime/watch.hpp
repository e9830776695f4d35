// A single value broadcast to any number of receivers. A receiver wakes when a new value is stored
// or when the sender is dropped (the usual way to signal shutdown).
#pragma once

#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>

namespace sarn::rt {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) { waiters->mutex = &mutex; }
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::shared_ptr<WaitQueue> waiters = std::make_shared<WaitQueue>();
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  // The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits for a value not yet seen. True when one arrived; false when the sender is gone.
  asio::awaitable<bool> changed() {
    auto s = state_;
    const auto seen = seen_;
    auto park = async_park(
        s->waiters, [s, seen] { return s->version != seen || s->sender_gone; }, 0, asio::use_awaitable);
    co_await std::move(park);
    std::lock_guard lock(s->mutex);
    if (s->version != seen) {
      seen_ = s->version;
      co_return true;
    }
    co_return false;
  }

 private:
  template <typename U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)), seen_(state_->version) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    Ready ready;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters->wake_all(ready);
  }

  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_);
  }

 private:
  void close() {
    if (!state_) return;
    Ready ready;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->waiters->wake_all(ready);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace sarn::rt
