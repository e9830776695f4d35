// Parked asynchronous operations, the building block of the channel, one-shot, watch and manual clock.
// The owner guards the queue with its own mutex; a parked operation is completed (posted to its own
// executor) when the owner wakes it or when its cancellation slot fires.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace sarn::rt::detail {

// A move-only callable completing one parked operation.
class Completion {
 public:
  Completion() = default;
  template <typename F>
  explicit Completion(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(std::error_code ec) {
    if (impl_) {
      auto impl = std::move(impl_);
      impl->call(ec);
    }
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(std::error_code ec) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call(std::error_code ec) override { f(ec); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Completions gathered under the owner's lock and run after it is released.
class Ready {
 public:
  void add(Completion c, std::error_code ec) { items_.emplace_back(std::move(c), ec); }
  ~Ready() {
    for (auto& [c, ec] : items_) c(ec);
  }

 private:
  std::vector<std::pair<Completion, std::error_code>> items_;
};

struct Waiter {
  std::uint64_t id;
  std::int64_t key;  // ordering key for users that need one (deadlines); 0 otherwise
  Completion done;
};

// Shared so that a cancellation handler can find the queue after the operation was parked.
struct WaitQueueState {
  std::mutex* mutex;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 1;

  void wake_one(Ready& ready, std::error_code ec = {}) {
    if (waiters.empty()) return;
    ready.add(std::move(waiters.front().done), ec);
    waiters.pop_front();
  }
  void wake_all(Ready& ready, std::error_code ec = {}) {
    for (auto& w : waiters) ready.add(std::move(w.done), ec);
    waiters.clear();
  }
  template <typename Pred>
  void wake_if(Ready& ready, Pred pred, std::error_code ec = {}) {
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (pred(*it)) {
        ready.add(std::move(it->done), ec);
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Parks an operation unless `ready_now()` (checked under the owner's mutex) is already true.
// Completes with an empty error code when woken, operation_aborted when cancelled.
template <typename Token, typename ReadyNow>
auto async_park(std::shared_ptr<WaitQueueState> q, ReadyNow ready_now, std::int64_t key, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [q = std::move(q), ready_now = std::move(ready_now), key](auto handler) mutable {
        // No work guard: the run time keeps its context running, and a guard held here would
        // outlive a context that was shut down while the operation was parked.
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        Completion done([h = std::move(handler), ex](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { h(ec); });
        });
        Ready ready;
        std::lock_guard lock(*q->mutex);
        if (ready_now()) {
          ready.add(std::move(done), {});
          return;
        }
        const auto id = q->next_id++;
        q->waiters.push_back(Waiter{id, key, std::move(done)});
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<WaitQueueState>(q), id](asio::cancellation_type) {
            auto qs = weak.lock();
            if (!qs) return;
            Ready r;
            std::lock_guard l(*qs->mutex);
            qs->wake_if(r, [id](const Waiter& w) { return w.id == id; }, asio::error::operation_aborted);
          });
        }
      },
      token);
}

}  // namespace sarn::rt::detail
