// Bounded multi-producer, single-consumer channel. A sender reserves a slot before it builds the
// value (reserve-then-send), so a full channel holds producers back instead of growing. The channel
// closes for the receiver when the last sender is gone; queued values are still delivered first.
#pragma once

#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace sarn::rt {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap ? cap : 1) {
    readers->mutex = &mutex;
    reservers->mutex = &mutex;
  }
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t reserved = 0;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::shared_ptr<WaitQueue> readers = std::make_shared<WaitQueue>();
  std::shared_ptr<WaitQueue> reservers = std::make_shared<WaitQueue>();

  bool has_room() const { return receiver_gone || queue.size() + reserved < capacity; }
};
}  // namespace detail

// A reserved slot. send() fills it; dropping it unsent gives the slot back.
template <typename T>
class Permit {
 public:
  Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() { release(false, std::nullopt); }

  // Returns false when the receiver has gone (the value is dropped).
  bool send(T value) { return release(true, std::move(value)); }

 private:
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  bool release(bool filled, std::optional<T> value) {
    if (!state_) return false;
    auto s = std::move(state_);
    Ready ready;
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
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits for room. Empty when the receiver has gone.
  asio::awaitable<std::optional<Permit<T>>> reserve() const {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->receiver_gone) co_return std::nullopt;
        if (s->has_room()) {
          ++s->reserved;
          co_return Permit<T>(s);
        }
      }
      auto park = async_park(s->reservers, [s] { return s->has_room(); }, 0, asio::use_awaitable);
      co_await std::move(park);
    }
  }

  // Waits for room, then sends. False when the receiver has gone.
  asio::awaitable<bool> send(T value) const {
    auto permit = co_await reserve();
    if (!permit) co_return false;
    co_return permit->send(std::move(value));
  }

  // Sends only if there is room now. False when full or the receiver has gone.
  bool try_send(T value) const {
    auto s = state_;
    Ready ready;
    std::lock_guard lock(s->mutex);
    if (s->receiver_gone || s->queue.size() + s->reserved >= s->capacity) return false;
    s->queue.push_back(std::move(value));
    s->readers->wake_all(ready);
    return true;
  }

  enum class Reserve { Ok, Full, Closed };
  // A slot if there is room now, otherwise why not; for a task that must never wait.
  std::pair<Reserve, std::optional<Permit<T>>> try_reserve() const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return {Reserve::Closed, std::nullopt};
    if (!state_->has_room()) return {Reserve::Full, std::nullopt};
    ++state_->reserved;
    return {Reserve::Ok, Permit<T>(state_)};
  }

  bool receiver_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    Ready ready;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->readers->wake_all(ready);
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; empty once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    for (;;) {
      {
        Ready ready;
        std::lock_guard lock(s->mutex);
        if (!s->queue.empty()) {
          std::optional<T> v(std::move(s->queue.front()));
          s->queue.pop_front();
          s->reservers->wake_one(ready);
          co_return v;
        }
        if (s->senders == 0) co_return std::nullopt;
      }
      auto park = async_park(
          s->readers, [s] { return !s->queue.empty() || s->senders == 0; }, 0, asio::use_awaitable);
      co_await std::move(park);
    }
  }

  std::optional<T> try_recv() {
    Ready ready;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->reservers->wake_one(ready);
    return v;
  }

  enum class Status { Value, Empty, Closed };
  // Never waits; tells "empty for now" from Closed (every sender is gone and nothing is left).
  Status try_recv(T& out) {
    Ready ready;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->reservers->wake_one(ready);
      return Status::Value;
    }
    return state_->senders == 0 ? Status::Closed : Status::Empty;
  }

  // Values waiting to be received.
  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // True once every sender is gone and nothing is left.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

  // Refuses further values; waiting senders get "receiver gone".
  void close() {
    if (!state_) return;
    Ready ready;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
    state_->reservers->wake_all(ready);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace sarn::rt
