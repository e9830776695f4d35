/*
 * Checks the logger's level filter, the replacing of its sink, and logging from inside a sink.
 * Level and sink are shared by the whole process, so each test that runs to its end leaves the
 * sink cleared and the level off, which the first test expects to find.
 */
#include "runtime/log.hpp"
#include "runtime/testing/scoped_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(Log, StartsOffAndHonoursLevelAndSink) {
  using sarn::log::Level;
  EXPECT_EQ(sarn::log::max_level(), Level::off);
  std::vector<std::string> lines;
  int formatted = 0;
  auto costly = [&] { return ++formatted; };
  sarn::log::set_sink([&](Level l, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(sarn::log::level_name(l)) + " " + std::string(target) + " " + std::string(msg));
  });
  // The sink is set, but at level off even an error is dropped.
  SARN_LOG_ERROR("t::a", "dropped {}", 1);
  EXPECT_TRUE(lines.empty());
  sarn::log::set_max_level(Level::warn);
  SARN_LOG_WARN("sarnsocket_core::socks5", "port {} taken", 1080);
  SARN_LOG_INFO("t::a", "too verbose {}", 2);
  // The guard for costly arguments: at level warn, debug is disabled, so the counter stays at 0.
  if (sarn::log::enabled(Level::debug)) costly();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN sarnsocket_core::socks5 port 1080 taken");
  EXPECT_EQ(formatted, 0);
  sarn::log::set_sink({});
  SARN_LOG_ERROR("t::a", "no sink");
  EXPECT_EQ(lines.size(), 1u);
  sarn::log::set_max_level(Level::off);
}

// The sink may use something its installer frees right after set_sink({}) returns.
TEST(Log, ReplacingTheSinkWaitsForCallsInProgress) {
  using namespace std::chrono_literals;
  using sarn::log::Level;
  sarn::log::set_max_level(Level::info);
  auto used = std::make_unique<std::vector<std::string>>();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, cleared = false, cleared_while_running = false;
  // The sink holds only a raw pointer to the vector, which the clearing thread frees as soon as
  // set_sink({}) returns.
  sarn::log::set_sink([&, lines = used.get()](Level, std::string_view, std::string_view msg) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // set_sink({}) must not return while this call runs; give a faulty one the time to.
    cleared_while_running = cv.wait_for(lock, 300ms, [&] { return cleared; });
    lines->emplace_back(msg);
  });
  sarn::testing::ScopedThread writer([] { SARN_LOG_INFO("t::slow", "in flight"); });
  {
    std::unique_lock lock(mu);
    // The sink must be inside its call before the clearing starts, or there would be no call in
    // progress to wait for.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  std::thread clearer([&] {
    sarn::log::set_sink({});
    // mu is taken only after set_sink returns. Held across it, the sink could not take mu back
    // after its wait, and both threads would block.
    std::lock_guard lock(mu);
    cleared = true;
    cv.notify_all();
    used.reset();
  });
  clearer.join();
  writer.join();
  EXPECT_FALSE(cleared_while_running);
  EXPECT_EQ(used, nullptr);
  sarn::log::set_max_level(Level::off);
}

// A sink that logs, or replaces the sink, from within itself does not wait for itself.
TEST(Log, ASinkMayLogAndReplaceTheSinkFromWithin) {
  using namespace std::chrono_literals;
  using sarn::log::Level;
  sarn::log::set_max_level(Level::info);
  std::vector<std::string> lines;
  std::atomic<int> depth{0};
  sarn::log::set_sink([&](Level, std::string_view, std::string_view msg) {
    lines.emplace_back(msg);
    // Only the first message logs another; without the depth check the nested line would log
    // itself again without end.
    if (++depth == 1) SARN_LOG_INFO("t::inner", "nested");
    // The sink being replaced is still running here and returns normally afterwards; "after" is
    // the first message to reach the new one.
    if (msg == "replace") sarn::log::set_sink([&](Level, std::string_view, std::string_view m) { lines.push_back("new " + std::string(m)); });
  });
  auto done = std::async(std::launch::async, [] {
    SARN_LOG_INFO("t::outer", "outer");
    SARN_LOG_INFO("t::outer", "replace");
    SARN_LOG_INFO("t::outer", "after");
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "a sink waited for itself";
  EXPECT_EQ(lines, (std::vector<std::string>{"outer", "nested", "replace", "new after"}));
  sarn::log::set_sink({});
  sarn::log::set_max_level(Level::off);
}

}  // namespace
