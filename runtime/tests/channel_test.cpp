/*
 * Exercises the bounded channel, the one-shot, the watch and the manual clock, with the coroutine
 * side run on a Runtime and the other side on the test's thread or a thread of its own. Coroutine
 * lambdas handed to block_on capture nothing and take what they use as parameters: parameters live
 * in the coroutine frame, while captures would die with the temporary lambda. Where timing
 * matters, a test first waits until the other side has reached a known state, and only then acts.
 */
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "runtime/testing/eventually.hpp"
#include "runtime/testing/scoped_thread.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <atomic>
#include <thread>

using namespace sarn::rt;
using namespace std::chrono_literals;

namespace {

TEST(Channel, DeliversInOrderFromManyProducersAndClosesWithLastSender) {
  Runtime rt(4);
  auto [tx, rx] = channel<int>(4);
  constexpr int kProducers = 8, kEach = 500;
  for (int p = 0; p < kProducers; ++p) {
    // co_spawn gets the lambda and not its result, so it keeps the lambda, with its own copy of
    // the sender, alive while the coroutine runs.
    asio::co_spawn(rt.executor(), [tx = tx, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send(p * kEach + i));
    }, asio::detached);
  }
  { auto drop = std::move(tx); }
  // The test's own sender was dropped just above. Were it still alive, recv() would not give the
  // empty result that ends the loop once the producers have finished.
  auto got = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), size_t(kProducers * kEach));
  // Each producer's values arrive in the order it sent them.
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    // A value is p * 500 + i, so 1507 is item 7 of producer 3. Starting last at -1 lets item 0
    // pass.
    EXPECT_GT(v % kEach, last[v / kEach]);
    last[v / kEach] = v % kEach;
  }
}

TEST(Channel, ReserveHoldsProducersBackAtCapacity) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  std::atomic<bool> reserving{false}, third_sent{false};
  asio::co_spawn(rt.executor(), [&, tx = tx]() -> asio::awaitable<void> {
    reserving = true;
    auto permit = co_await tx.reserve();
    EXPECT_TRUE(permit.has_value());
    third_sent = permit->send(3);
  }, asio::detached);
  // The flag is set just before reserve(), so it shows that the task has started, not that it is
  // already waiting; the sleep below covers the rest.
  ASSERT_TRUE(sarn::testing::eventually([&] { return reserving.load(); }));
  std::this_thread::sleep_for(20ms);  // time for a wrongly granted permit to show
  EXPECT_FALSE(third_sent.load());
  // Taking one value frees one of the two slots, which is what lets the pending reserve() finish.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(sarn::testing::eventually([&] { return third_sent.load(); }));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, UnsentPermitGivesItsSlotBackAndDroppedReceiverFailsSenders) {
  Runtime rt(1);
  auto [tx, rx] = channel<int>(1);
  rt.block_on([](Sender<int> tx) -> asio::awaitable<void> {
    { auto permit = co_await tx.reserve(); }  // dropped unsent
    // With a capacity of one, this succeeds only if the dropped permit gave its slot back.
    EXPECT_TRUE(tx.try_send(7));
  }(tx));
  rx.close();
  EXPECT_FALSE(tx.try_send(8));
  // The 7 still fills the only slot, so a failed try_send cannot tell full from closed.
  // receiver_closed() can, and so can send(), which returns false instead of waiting for room.
  EXPECT_TRUE(tx.receiver_closed());
  EXPECT_FALSE(rt.block_on([](Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(9); }(tx)));
}

TEST(OneShot, ValueSenderGoneAndTimeout) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("ok")); });
    EXPECT_EQ(rx.wait_for(5s), "ok");
    t.join();
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    const auto start = std::chrono::steady_clock::now();
    // An empty result stands for a lost sender as well as for the limit; the elapsed time below
    // tells them apart.
    EXPECT_FALSE(rx.wait_for(5s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // woke on the drop, not the limit
    t.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(rx.wait_for(10ms).has_value());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));  // receiver gone: discarded, never blocks
  }
}

TEST(OneShot, AsyncReceive) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    // The pause gives the receive time to suspend, so that the value normally has to wake it.
    std::this_thread::sleep_for(10ms);
    tx.send(42);
  });
  EXPECT_EQ(rt.block_on([](OneShotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
              co_return co_await rx.recv();
            }(std::move(rx))),
            42);
  t.join();
}

TEST(Watch, WakesOnNewValueAndOnSenderDrop) {
  Runtime rt(2);
  // Held by pointer so that the test can destroy the sender while a receiver still exists.
  auto tx = std::make_unique<WatchSender<bool>>(false);
  auto rx = tx->subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    tx->send(true);
  });
  EXPECT_TRUE(rt.block_on([](WatchReceiver<bool>& rx) -> asio::awaitable<bool> { co_return co_await rx.changed(); }(rx)));
  EXPECT_TRUE(rx.borrow());
  t.join();
  // A new subscriber counts the current value as seen. changed() therefore has only the sender's
  // end to report, which it does with false.
  auto rx2 = tx->subscribe();
  tx.reset();
  EXPECT_FALSE(rt.block_on([](WatchReceiver<bool>& rx) -> asio::awaitable<bool> { co_return co_await rx.changed(); }(rx2)));
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvanced) {
  ManualClock clock;  // outlives the run time, whose shutdown destroys the sleeping tasks
  Runtime rt(2);
  std::atomic<int> woke{0};
  for (int s : {10, 30, 90}) {
    asio::co_spawn(rt.executor(), [&, s]() -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::seconds(s));
      ++woke;
    }, asio::detached);
  }
  using sarn::testing::eventually;
  // All three must be asleep before time moves, because advance can wake only sleepers the clock
  // already knows.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 3; }));
  // 29 s passes the 10 s sleeper alone. One second more lands exactly on 30, so a sleeper wakes at
  // its time and not only after it; another 60 s makes 90.
  clock.advance(29s);
  ASSERT_TRUE(eventually([&] { return woke == 1; }));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return woke == 2; }));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return woke == 3; }));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, TimeoutCancelsTheSlowerSide) {
  ManualClock clock;
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  // The value arrives first: the 90 s sleeper is cancelled and leaves the clock.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(5);
  });
  // The result is an optional within an optional: the outer one is empty when the limit came
  // first, the inner one is what recv() gave. Hence the double dereference below.
  auto r = rt.block_on(with_timeout(clock, 90s, [](OneShotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx))));
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 5);
  EXPECT_EQ(clock.sleepers(), 0u);

  // The limit comes first: the waiting receive is cancelled.
  auto [tx2, rx2] = oneshot<int>();
  sarn::testing::ScopedThread adv([&] {
    // Advancing before the timeout's sleeper is on the clock would leave the 90 s still to run,
    // with nobody to advance them, and block_on would not return.
    EXPECT_TRUE(sarn::testing::eventually([&] { return clock.sleepers() >= 1; }));
    clock.advance(90s);
  });
  auto r2 = rt.block_on(with_timeout(clock, 90s, [](OneShotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx2))));
  adv.join();
  EXPECT_FALSE(r2.has_value());
}

TEST(ManualClock, TimeoutRethrowsAFailureAtOnce) {
  Runtime rt(2);
  ManualClock clock;  // never advanced: a failure must not wait for the limit
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("refused");
    // The unreachable co_return makes the lambda a coroutine, so the exception is thrown when the
    // task runs and not when failing() is called.
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(with_timeout(clock, 90s, failing())), std::runtime_error);
  auto failing_void = []() -> asio::awaitable<void> {
    throw std::runtime_error("refused");
    co_return;
  };
  EXPECT_THROW(rt.block_on(with_timeout(clock, 90s, failing_void())), std::runtime_error);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
