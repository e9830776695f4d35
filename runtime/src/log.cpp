#include "runtime/log.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sarn::log {
namespace {

std::atomic<int> g_max{static_cast<int>(Level::off)};

// An installed sink and the number of its calls in progress. Replacing the sink waits until that
// number drops to the calls the replacing thread itself is inside (a sink may log, or replace the
// sink, from within itself), so whatever an old sink uses can be freed once set_sink returns.
struct Installed {
  explicit Installed(Sink f) : fn(std::move(f)) {}
  Sink fn;
  int active = 0;  // under SinkSlot::mutex
};

struct SinkSlot {
  std::mutex mutex;
  std::condition_variable idle;
  std::shared_ptr<Installed> sink;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

// The sinks this thread is calling now, innermost last.
thread_local std::vector<const Installed*> t_calling;

}  // namespace

void set_max_level(Level level) { g_max.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_relaxed)); }

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<Installed>(std::move(sink)) : nullptr;
  std::unique_lock lock(slot().mutex);
  std::shared_ptr<Installed> old = std::exchange(slot().sink, std::move(next));
  if (!old) return;
  const auto own = std::count(t_calling.begin(), t_calling.end(), old.get());
  slot().idle.wait(lock, [&] { return old->active == own; });
  lock.unlock();
  // Destroyed here rather than by whichever writer lets go of it last, unless this thread is inside it.
  if (own == 0) old->fn = nullptr;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

Sink stderr_sink() {
  return [](Level level, std::string_view target, std::string_view message) {
    std::fprintf(stderr, "%-5s %.*s: %.*s\n", level_name(level), static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  };
}

bool enabled(Level level) {
  return level != Level::off && static_cast<int>(level) <= g_max.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  t_calling.push_back(nullptr);  // may throw, before anything is counted
  std::shared_ptr<Installed> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
    if (sink) ++sink->active;
  }
  if (!sink) {
    t_calling.pop_back();
    return;
  }
  struct Leave {
    Installed& s;
    ~Leave() {
      t_calling.pop_back();
      std::lock_guard lock(slot().mutex);
      --s.active;
      if (slot().sink.get() != &s) slot().idle.notify_all();  // replaced: set_sink may be waiting
    }
  };
  t_calling.back() = sink.get();
  Leave leave{*sink};
  sink->fn(level, target, message);
}

}  // namespace sarn::log
