// An 8,000,000-byte hosts file put into the custom list's editor: the time until its count line
// shows (parsed on a worker thread, applied on the main queue) as a ratio to counting the file's
// lines in the same run, and how long the main thread is held by the change (the frames it would
// miss meanwhile: goal well under one frame).
#include <sarnvpn/guardian/guardian_places.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace sarn::app;

// A main queue whose posted tasks the bench thread runs as they arrive.
class WaitingQueue final : public MainQueue {
 public:
  void post(Task task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }
  TimerId postAfter(Clock::duration, Task task) override {
    post(std::move(task));
    return 0;
  }
  void cancel(TimerId) override {}
  Clock::time_point now() const override { return Clock::now(); }
  void runOne() {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
};

std::string hostsFile() {
  std::string out;
  out.reserve(8'000'000);
  for (int i = 0; out.size() < 8'000'000; ++i) out += "0.0.0.0 ads" + std::to_string(i % 50000) + ".tracker.example\n";
  out.resize(8'000'000);
  return out;
}

void BM_CountLineOverLineCount(benchmark::State& state) {
  const std::string text = hostsFile();
  const sarn::kit::Localizer texts("/nonexistent", {"en"});
  const sarn::kit::LocaleFormats formats("en_US");
  WaitingQueue main;
  double shownSeconds = 0, countSeconds = 0, heldSeconds = 0;
  for (auto _ : state) {
    GuardianCustomListModel model(
        {.queue = [](std::function<void()> f) { std::thread(std::move(f)).detach(); }, .main = &main, .texts = &texts,
         .formats = &formats});
    std::string pasted = text;  // the editor hands over its own copy
    const auto t0 = Clock::now();
    model.setText(std::move(pasted));
    const auto t1 = Clock::now();
    while (!model.parsed()) main.runOne();
    benchmark::DoNotOptimize(model.countLine());
    const auto t2 = Clock::now();
    const auto lines = std::count(text.begin(), text.end(), '\n');
    benchmark::DoNotOptimize(lines);
    const auto t3 = Clock::now();
    heldSeconds += std::chrono::duration<double>(t1 - t0).count();
    shownSeconds += std::chrono::duration<double>(t2 - t0).count();
    countSeconds += std::chrono::duration<double>(t3 - t2).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ratio"] = shownSeconds / countSeconds;
  state.counters["shown_ms"] = 1e3 * shownSeconds / n;
  state.counters["lines_ms"] = 1e3 * countSeconds / n;
  state.counters["main_held_ms"] = 1e3 * heldSeconds / n;
}
BENCHMARK(BM_CountLineOverLineCount)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
