#include "runtime/runtime.hpp"

#include "runtime/channel.hpp"
#include "runtime/wait_queue.hpp"
#include "runtime/watch.hpp"
#include "runtime/testing/eventually.hpp"
#include "runtime/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <future>
#include <thread>

using namespace sarn::rt;
using namespace std::chrono_literals;

namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndReturnsItsResult) {
  Runtime rt(1, 1);
  auto result = rt.block_on([&]() -> asio::awaitable<std::pair<int, bool>> {
    const auto worker = std::this_thread::get_id();
    bool other = false;
    int v = co_await rt.blocking([&] {
      other = std::this_thread::get_id() != worker;
      return 41 + 1;
    });
    co_return std::pair{v, other};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
}

TEST(Runtime, ExceptionsReachTheAwaitingSide) {
  Runtime rt(2);
  EXPECT_THROW(rt.block_on([&]() -> asio::awaitable<int> {
    co_return co_await rt.blocking([]() -> int { throw std::runtime_error("lookup failed"); });
  }()),
               std::runtime_error);
}

struct Tracker {
  std::atomic<int>* destroyed;
  ~Tracker() { ++*destroyed; }
};

TEST(Runtime, ShutdownCancelsPendingTasksAndIsBounded) {
  std::atomic<int> destroyed{0}, waiting{0};
  auto rt = std::make_unique<Runtime>(4);
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(rt->executor(), [&]() -> asio::awaitable<void> {
      Tracker t{&destroyed};
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      ++waiting;
      co_await timer.async_wait(asio::use_awaitable);
    }, asio::detached);
  }
  // Every task must be parked on its timer before the stop, or there is nothing to cancel.
  ASSERT_TRUE(sarn::testing::eventually([&] { return waiting.load() == 16; }, 10s)) << waiting.load() << " of 16 tasks started";
  EXPECT_TRUE(rt->shutdown(2s));
  EXPECT_EQ(destroyed.load(), 16);  // each frame was destroyed, running its destructors

  // A worker stuck in a blocking call does not hold shutdown beyond its bound.
  auto stuck = std::make_unique<Runtime>(2);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  asio::post(stuck->executor(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  // The worker must be inside the call; a task still queued would simply be dropped by the stop.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "the task never started";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stuck->shutdown(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.set_value();
  stuck.reset();
}

// The thread left busy by a bounded shutdown is reported and stays the run time's: its destructor
// joins it, so nothing of the run time runs once it is gone.
TEST(Runtime, AStuckThreadIsReportedAndJoinedNotLeftBehind) {
  sarn::testing::LogCapture log(sarn::log::Level::error, "runtime");
  static std::atomic<bool> thread_ended{false};
  struct AtThreadExit {
    ~AtThreadExit() { thread_ended = true; }
  };
  auto rt = std::make_unique<Runtime>(1, 1, "stuck");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  asio::post(rt->executor(), [&entered, released] {
    thread_local AtThreadExit at_exit;
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  EXPECT_FALSE(rt->shutdown(50ms));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.at(0), "run time 'stuck': 1 thread(s) still busy 50 ms after the stop; kept to be joined later");
  EXPECT_FALSE(rt->shutdown(10ms));  // still busy: still owned
  std::thread releaser([&] { release.set_value(); });
  rt.reset();
  EXPECT_TRUE(thread_ended.load());
  releaser.join();
}

// A task waiting on a channel it keeps open itself is never woken: at shutdown its frame (and the
// channel it owns) must still be destroyed, not left as a cycle. Both layouts, and a watch too.
TEST(Runtime, ShutdownDestroysTasksParkedInChannelsAndWatches) {
  for (auto layout : {Layout::Shared, Layout::PerThread}) {
    std::atomic<int> destroyed{0};
    std::atomic<int> parked{0};
    {
      Runtime rt(2, 1, "parked", layout);
      for (int i = 0; i < 4; ++i) {
        auto [tx, rx] = channel<int>(1);
        asio::co_spawn(rt.next_executor(),
                       [](Sender<int> tx, Receiver<int> rx, std::atomic<int>* destroyed,
                          std::atomic<int>* parked) -> asio::awaitable<void> {
                         Tracker t{destroyed};
                         ++*parked;
                         co_await rx.recv();  // its own sender keeps the channel open
                         (void)tx;
                       }(std::move(tx), std::move(rx), &destroyed, &parked),
                       asio::detached);
        auto watched = std::make_shared<WatchSender<int>>(0);
        asio::co_spawn(rt.next_executor(),
                       [](std::shared_ptr<WatchSender<int>> w, std::atomic<int>* destroyed,
                          std::atomic<int>* parked) -> asio::awaitable<void> {
                         Tracker t{destroyed};
                         auto rx = w->subscribe();
                         ++*parked;
                         co_await rx.changed();
                       }(watched, &destroyed, &parked),
                       asio::detached);
      }
      ASSERT_TRUE(sarn::testing::eventually([&] { return parked.load() == 8; }, 10s)) << parked.load() << " of 8 parked";
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(rt.shutdown(2s));
      EXPECT_EQ(destroyed.load(), 8) << (layout == Layout::Shared ? "shared" : "per thread");
    }
  }
}

// One queue parked on from two contexts in turn (a stream's writers on several threads): each
// context's registry knows it once, however many turns there are.
TEST(Runtime, AQueueParkedOnFromContextsInTurnIsKnownOnceToEach) {
  Runtime rt(2, 1, "turns", Layout::PerThread);
  const asio::any_io_executor ctx[2] = {rt.next_executor(), rt.next_executor()};
  ASSERT_FALSE(same_context(ctx[0], ctx[1]));
  auto known = [&](int i) {
    return asio::use_service<detail::ParkedRegistry>(asio::query(ctx[i], asio::execution::context)).known();
  };
  const std::size_t before[2] = {known(0), known(1)};
  std::mutex mu;
  auto q = std::make_shared<WaitQueue>();
  q->mutex = &mu;
  for (int turn = 0; turn < 400; ++turn) {
    auto done = asio::co_spawn(
        ctx[turn % 2],
        [](std::shared_ptr<WaitQueue> q) -> asio::awaitable<void> {
          co_await async_park(q, [] { return false; }, 0, asio::use_awaitable);
        }(q),
        asio::use_future);
    bool parked = false;
    for (int i = 0; i < 2000 && !parked; ++i) {
      {
        Ready ready;
        std::lock_guard lock(mu);
        parked = !q->waiters.empty();
        q->wake_all(ready);
      }
      if (!parked) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(parked) << "turn " << turn << " never parked";
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "turn " << turn << " not woken";
  }
  EXPECT_EQ(known(0), before[0] + 1);
  EXPECT_EQ(known(1), before[1] + 1);
}

TEST(Runtime, PerThreadLayoutKeepsEachContextOnOneThread) {
  Runtime rt(3, 1, "pt", Layout::PerThread);
  ASSERT_EQ(rt.worker_contexts(), 3u);
  std::mutex mu;
  std::map<int, std::set<std::thread::id>> seen;  // context turn -> threads that ran its tasks
  std::atomic<int> done{0};
  for (int i = 0; i < 30; ++i) {
    asio::co_spawn(rt.next_executor(), [&, turn = i % 3]() -> asio::awaitable<void> {
      for (int hop = 0; hop < 5; ++hop) {
        {
          std::lock_guard lock(mu);
          seen[turn].insert(std::this_thread::get_id());
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      ++done;
    }, asio::detached);
  }
  ASSERT_TRUE(sarn::testing::eventually([&] { return done.load() == 30; }, 10s)) << done.load() << " of 30 done";
  std::set<std::thread::id> all;
  for (auto& [turn, threads] : seen) {
    EXPECT_EQ(threads.size(), 1u) << "context " << turn << " ran on more than one thread";
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), 3u);  // the turns went to three different threads

  {
    const auto a = rt.next_executor();
    const asio::any_io_executor strand_a = asio::make_strand(a);
    EXPECT_TRUE(same_context(strand_a, a));
    EXPECT_FALSE(same_context(strand_a, rt.next_executor()));
    EXPECT_TRUE(context_executor(strand_a) == a);
  }  // a strand must not outlive its context

  // Shutdown reaches every context: parked tasks on each are destroyed. Each must have started
  // (its tracker made) before the stop; one still queued would be dropped before it counts.
  std::atomic<int> destroyed{0}, waiting{0};
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(rt.next_executor(), [&]() -> asio::awaitable<void> {
      Tracker t{&destroyed};
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      ++waiting;
      co_await timer.async_wait(asio::use_awaitable);
    }, asio::detached);
  }
  ASSERT_TRUE(sarn::testing::eventually([&] { return waiting.load() == 6; }, 10s)) << waiting.load() << " of 6 tasks started";
  EXPECT_TRUE(rt.shutdown(2s));
  EXPECT_EQ(destroyed.load(), 6);
}

}  // namespace
