// The capability gate: the first control stream of a carrier acknowledges it, or the time limit
// decides for the legacy path.
#include "ctl_shared.hpp"

#include <runtime/log.hpp>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace ss::ctl {

namespace d = sarn::rt;

CapsGate::CapsGate(std::shared_ptr<std::atomic<bool>> dead)
    : dead_(std::move(dead)), waiters_(std::make_shared<d::WaitQueue>()), generation_(GENERATION.load()) {
  waiters_->mutex = &mutex_;
}

bool CapsGate::ack() {
  std::uint8_t expected = Waiting;
  if (state_.compare_exchange_strong(expected, Acknowledged)) {
    d::Ready ready;
    std::lock_guard lock(mutex_);
    if (generation_ == GENERATION.load()) {
      counted_ = true;
      PROTECTED.fetch_add(1);
    }
    waiters_->wake_all(ready);
    return true;
  }
  if (expected == Acknowledged) return true;
  SARN_LOG_WARN(kLog, "[ctl] control stream after the legacy decision; dropping carrier");
  if (dead_) dead_->store(true);
  return false;
}

void CapsGate::retire() {
  bool last = false;
  {
    d::Ready ready;
    std::lock_guard lock(mutex_);
    state_ = Retired;
    const bool was = counted_.exchange(false);
    if (was && generation_ == GENERATION.load()) {
      auto cur = PROTECTED.load();
      while (cur > 0 && !PROTECTED.compare_exchange_weak(cur, cur - 1)) {
      }
      last = cur <= 1;
    }
    waiters_->wake_all(ready);
  }
  if (last) push_note(caps_note(false));
}

namespace {
// The race between the acknowledgement and the time limit runs on a strand: a cancellation and a
// completion of the parked wait never meet on two worker threads.
asio::awaitable<void> wait_acked(std::shared_ptr<d::WaitQueue> waiters, std::function<bool()> ready,
                                 sarn::rt::Clock& clock, sarn::rt::Clock::duration limit) {
  auto park = d::async_park(waiters, std::move(ready), 0, asio::use_awaitable);
  auto timed = sarn::rt::with_timeout(clock, limit, std::move(park));
  co_await std::move(timed);
}
}  // namespace

asio::awaitable<bool> CapsGate::wait(sarn::rt::Clock& clock, sarn::rt::Clock::duration limit) {
  if (state() != Acknowledged) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = asio::co_spawn(strand, wait_acked(waiters_, [this] { return state_.load() != Waiting; }, clock, limit),
                               asio::use_awaitable);
    co_await std::move(task);
  }
  std::uint8_t expected = Waiting;
  if (state_.compare_exchange_strong(expected, Legacy)) co_return false;
  co_return expected == Acknowledged;
}

}  // namespace ss::ctl
