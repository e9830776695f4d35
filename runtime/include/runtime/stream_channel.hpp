// Bounded multi-producer, single-consumer channel for a task that must never wait: besides the
// waiting send/recv of channel.hpp, a non-waiting reserve (so a value is built only when there is
// room for it) and a non-waiting receive that tells "empty for now" from "every sender is gone".
// The carrier's per-stream byte channels use it: one side is polled, the other side awaits.
#pragma once

#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <optional>

namespace sarn::rt {

template <typename T>
class StreamSender;
template <typename T>
class StreamReceiver;

namespace detail {
template <typename T>
struct StreamState {
  explicit StreamState(std::size_t cap) : capacity(cap ? cap : 1) {
    readers->mutex = &mutex;
    reservers->mutex = &mutex;
  }
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t reserved = 0;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::shared_ptr<WaitQueueState> readers = std::make_shared<WaitQueueState>();
  std::shared_ptr<WaitQueueState> reservers = std::make_shared<WaitQueueState>();

  bool has_room() const { return receiver_gone || queue.size() + reserved < capacity; }
};
}  // namespace detail

// A reserved place. send() fills it; dropping it unsent gives the place back.
template <typename T>
class StreamPermit {
 public:
  StreamPermit(StreamPermit&& o) noexcept : state_(std::move(o.state_)) {}
  StreamPermit& operator=(StreamPermit&&) = delete;
  ~StreamPermit() { release(false, std::nullopt); }

  // False when the receiver has gone (the value is dropped).
  bool send(T value) { return release(true, std::move(value)); }

 private:
  friend class StreamSender<T>;
  explicit StreamPermit(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) {}
  bool release(bool filled, std::optional<T> value) {
    if (!state_) return false;
    auto s = std::move(state_);
    detail::Ready ready;
    std::lock_guard lock(s->mutex);
    --s->reserved;
    if (s->receiver_gone) return false;
    if (filled) {
      s->queue.push_back(std::move(*value));
      s->readers->wake_all(ready);
    } else {
      s->reservers->wake_one(ready);
    }
    return true;
  }
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <typename T>
class StreamSender {
 public:
  StreamSender(const StreamSender& o) : state_(o.state_) { attach(); }
  StreamSender(StreamSender&& o) noexcept : state_(std::move(o.state_)) {}
  StreamSender& operator=(StreamSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~StreamSender() { detach(); }

  // Waits for room, then sends. False when the receiver has gone.
  asio::awaitable<bool> send(T value) const {
    auto s = state_;
    for (;;) {
      {
        detail::Ready ready;
        std::lock_guard lock(s->mutex);
        if (s->receiver_gone) co_return false;
        if (s->has_room()) {
          s->queue.push_back(std::move(value));
          s->readers->wake_all(ready);
          co_return true;
        }
      }
      auto park = detail::async_park(s->reservers, [s] { return s->has_room(); }, 0, asio::use_awaitable);
      co_await std::move(park);
    }
  }

  enum class Reserve { Ok, Full, Closed };
  // A place if there is room now; otherwise why not.
  std::pair<Reserve, std::optional<StreamPermit<T>>> try_reserve() const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return {Reserve::Closed, std::nullopt};
    if (!state_->has_room()) return {Reserve::Full, std::nullopt};
    ++state_->reserved;
    return {Reserve::Ok, StreamPermit<T>(state_)};
  }

  bool receiver_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream_channel(std::size_t capacity);
  explicit StreamSender(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    detail::Ready ready;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->readers->wake_all(ready);
  }
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <typename T>
class StreamReceiver {
 public:
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~StreamReceiver() { close(); }

  // The next value; empty once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    for (;;) {
      {
        detail::Ready ready;
        std::lock_guard lock(s->mutex);
        if (!s->queue.empty()) {
          std::optional<T> v(std::move(s->queue.front()));
          s->queue.pop_front();
          s->reservers->wake_one(ready);
          co_return v;
        }
        if (s->senders == 0) co_return std::nullopt;
      }
      auto park = detail::async_park(
          s->readers, [s] { return !s->queue.empty() || s->senders == 0; }, 0, asio::use_awaitable);
      co_await std::move(park);
    }
  }

  enum class Status { Value, Empty, Closed };
  // Never waits. Closed: every sender is gone and nothing is left.
  Status try_recv(T& out) {
    detail::Ready ready;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->reservers->wake_one(ready);
      return Status::Value;
    }
    return state_->senders == 0 ? Status::Closed : Status::Empty;
  }

  // True once every sender is gone and nothing is left.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

  // Refuses further values; waiting senders get "receiver gone".
  void close() {
    if (!state_) return;
    detail::Ready ready;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
    state_->reservers->wake_all(ready);
  }

 private:
  template <typename U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream_channel(std::size_t capacity);
  explicit StreamReceiver(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <typename T>
std::pair<StreamSender<T>, StreamReceiver<T>> stream_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::StreamState<T>>(capacity);
  return {StreamSender<T>(s), StreamReceiver<T>(s)};
}

}  // namespace sarn::rt
