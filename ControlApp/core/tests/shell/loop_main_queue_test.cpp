// The loop that stands in for a GUI loop in sarnvpn-ctl: posts from any thread, delays, cancels, stop.
#include <sarnvpn/shell/loop_main_queue.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;

TEST(LoopMainQueue, RunsPostsAndDelaysOnItsThreadInOrder) {
  LoopMainQueue queue;
  std::vector<std::string> ran;  // touched by the loop's thread only
  const auto loopThread = std::this_thread::get_id();
  bool allOnLoop = true;
  const auto record = [&](std::string what) {
    return [&, what] {
      allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
      ran.push_back(what);
    };
  };
  const auto start = queue.now();
  std::chrono::steady_clock::duration lastAt{};
  queue.postAfter(30ms, [&] {
    record("30ms")();
    lastAt = queue.now() - start;
    queue.stop();
  });
  queue.postAfter(10ms, record("10ms"));
  const auto dropped = queue.postAfter(20ms, record("20ms"));
  queue.cancel(dropped);
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) queue.post(record("post" + std::to_string(i)));
  });
  other.join();
  queue.run();
  EXPECT_TRUE(allOnLoop);
  EXPECT_EQ(ran, (std::vector<std::string>{"post0", "post1", "post2", "10ms", "30ms"}));
  EXPECT_GE(lastAt, 30ms) << "a delayed task never runs early";
}

TEST(LoopMainQueue, StopFromAnotherThreadEndsAnIdleLoop) {
  LoopMainQueue queue;
  queue.postAfter(1h, [] { FAIL() << "never due"; });
  std::thread stopper([&] { queue.stop(); });
  queue.run();  // returns whether the stop came before or during the wait
  stopper.join();
  queue.run();  // and at once after a stop
}

}  // namespace
}  // namespace sarn::app
