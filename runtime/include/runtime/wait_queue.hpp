// Parked asynchronous operations: the run time's building block for anything that makes a task wait
// on a condition (its channel, one-shot, watch and manual clock; the core's pipe, Yamux and control
// channel). The owner guards a WaitQueue with its own mutex, parks operations on it with async_park
// and wakes them into a Ready, which completes them (posted to their own executors) once the owner's
// lock is released; a parked operation also completes when its cancellation slot fires.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace sarn::rt {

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
  const void* context = nullptr;  // the I/O context the operation completes on
};

// Shared so that a cancellation handler can find the queue after the operation was parked.
struct WaitQueue {
  std::mutex* mutex;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 1;
  // The contexts whose ParkedRegistry knows this queue: every context that parked on it, so a queue
  // parked on from several threads in turn is registered once with each, not once per turn.
  std::vector<const void*> registered_with;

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

namespace detail {

// An operation still parked when its I/O context shuts down is never completed, and its handler
// owns a coroutine frame that usually owns the queue's owner: a cycle nothing would break. This
// service of each context knows the queues that parked its operations and, at shutdown, destroys
// what is still parked there (as the context does with the handlers in its own queue).
class ParkedRegistry : public asio::detail::execution_context_service_base<ParkedRegistry> {
 public:
  explicit ParkedRegistry(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<ParkedRegistry>(ctx) {}

  void add(const std::shared_ptr<WaitQueue>& q) {
    std::lock_guard lock(mutex_);
    if (queues_.size() >= prune_at_) {
      std::erase_if(queues_, [](const auto& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * queues_.size());
    }
    queues_.push_back(q);
  }

  // Queues known now, live or not.
  std::size_t known() {
    std::lock_guard lock(mutex_);
    return queues_.size();
  }

  void shutdown() override {
    std::vector<std::shared_ptr<WaitQueue>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : queues_)
        if (auto q = w.lock()) live.push_back(std::move(q));
      queues_.clear();
    }
    const void* me = &context();
    std::vector<Completion> doomed;
    for (auto& q : live) {
      std::lock_guard lock(*q->mutex);
      for (auto it = q->waiters.begin(); it != q->waiters.end();) {
        if (it->context == me) {
          doomed.push_back(std::move(it->done));
          it = q->waiters.erase(it);
        } else {
          ++it;
        }
      }
      std::erase(q->registered_with, me);
    }
    // Destroyed without any lock held: the frames' destructors may take the queues' locks.
    doomed.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<WaitQueue>> queues_;
  std::size_t prune_at_ = 64;
};

}  // namespace detail

// Parks an operation unless `ready_now()` (checked under the owner's mutex) is already true.
// Completes with an empty error code when woken, operation_aborted when cancelled.
template <typename Token, typename ReadyNow>
auto async_park(std::shared_ptr<WaitQueue> q, ReadyNow ready_now, std::int64_t key, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [q = std::move(q), ready_now = std::move(ready_now), key](auto handler) mutable {
        // No work guard: the run time keeps its context running, and a guard held here would
        // outlive a context that was shut down while the operation was parked.
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        Completion done([h = std::move(handler), ex](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { h(ec); });
        });
        {
          Ready ready;
          std::lock_guard lock(*q->mutex);
          if (ready_now()) {
            ready.add(std::move(done), {});
            return;
          }
          // Under the lock: once it is released the operation may complete on another thread and
          // take this initiation (and `q`) with its frame.
          if (std::find(q->registered_with.begin(), q->registered_with.end(), &ctx) == q->registered_with.end()) {
            asio::use_service<detail::ParkedRegistry>(ctx).add(q);
            q->registered_with.push_back(&ctx);
          }
          const auto id = q->next_id++;
          q->waiters.push_back(Waiter{id, key, std::move(done), &ctx});
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<WaitQueue>(q), id](asio::cancellation_type) {
              auto qs = weak.lock();
              if (!qs) return;
              Ready r;
              std::lock_guard l(*qs->mutex);
              qs->wake_if(r, [id](const Waiter& w) { return w.id == id; }, asio::error::operation_aborted);
            });
          }
        }
      },
      token);
}

}  // namespace sarn::rt
