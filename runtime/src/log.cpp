#include "runtime/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace sarn::log {
namespace {

std::atomic<int> g_max{static_cast<int>(Level::off)};

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

void set_max_level(Level level) { g_max.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_relaxed)); }

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(slot().mutex);
  slot().sink = std::move(next);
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
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace sarn::log
