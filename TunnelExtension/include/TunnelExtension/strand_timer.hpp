// A timer on a strand: the first tick after `first`, then every `period` (none: once), deadlines
// following each other exactly. After cancel() returns no tick runs.
#pragma once

#include <runtime/clock.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace sarn::tunnel {

// start() posts to the strand and spawns run() there, and run() holds a shared pointer, so the
// timer lives until its loop ends even when the caller drops its own pointer. cancelled_ may be
// set from any thread; signal_ is touched on the strand alone.
class StrandTimer {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  explicit StrandTimer(Strand strand) : strand_(std::move(strand)) {}

  static std::shared_ptr<StrandTimer> start(Strand strand, std::shared_ptr<rt::Clock> clock, rt::Clock::duration first,
                                            std::optional<rt::Clock::duration> period, std::function<void()> tick) {
    auto timer = std::make_shared<StrandTimer>(std::move(strand));
    // Taken before the post, so time spent waiting for the strand does not push back the first
    // tick.
    const auto deadline = clock->now() + first;
    // Spawned on the strand, where its cancellation signal is emitted.
    asio::post(timer->strand_, [timer, clock = std::move(clock), deadline, period, tick = std::move(tick)]() mutable {
      // A cancel() that got in first emitted its signal before a coroutine was there to receive
      // it; only the flag remembers it.
      if (timer->cancelled_) return;
      asio::co_spawn(timer->strand_, run(timer, std::move(clock), deadline, period, std::move(tick)),
                     asio::bind_cancellation_slot(timer->signal_.slot(), asio::detached));
    });
    return timer;
  }

  void cancel() {
    cancelled_ = true;
    if (strand_.running_in_this_thread()) {
      signal_.emit(asio::cancellation_type::terminal);
      return;
    }
    // Waiting for the posted emit also waits out a tick under way, so the caller must not hold
    // anything that tick needs.
    std::promise<void> done;
    asio::post(strand_, [this, &done] {
      signal_.emit(asio::cancellation_type::terminal);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<StrandTimer> self, std::shared_ptr<rt::Clock> clock,
                                   rt::Clock::time_point deadline, std::optional<rt::Clock::duration> period,
                                   std::function<void()> tick) {
    for (;;) {
      try {
        co_await clock->sleep_until(deadline);
      } catch (const std::exception&) {
        co_return;  // cancelled
      }
      if (self->cancelled_) co_return;
      try {
        tick();
      } catch (const std::exception&) {
        // A failed tick leaves the timer running.
      }
      if (!period) co_return;
      // Counted from the last deadline, not from now: deadline 105 and period 10 give 115, even if
      // the tick ended at 108.
      deadline += *period;
    }
  }

  Strand strand_;
  std::atomic<bool> cancelled_{false};
  asio::cancellation_signal signal_;
};

}  // namespace sarn::tunnel
