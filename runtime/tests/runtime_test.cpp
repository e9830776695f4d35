#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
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
  std::atomic<int> destroyed{0};
  auto rt = std::make_unique<Runtime>(4);
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(rt->executor(), [&]() -> asio::awaitable<void> {
      Tracker t{&destroyed};
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }, asio::detached);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rt->shutdown(2s));
  EXPECT_EQ(destroyed.load(), 16);  // each frame was destroyed, running its destructors

  // A worker stuck in a blocking call does not hold shutdown beyond its bound.
  auto stuck = std::make_unique<Runtime>(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(stuck->executor(), [released] { released.wait(); });
  std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stuck->shutdown(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.set_value();
  stuck.reset();
}

}  // namespace
