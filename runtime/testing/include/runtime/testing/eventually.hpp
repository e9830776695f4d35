// Waiting on a condition in a test: polled, bounded, never a fixed sleep in its place.
#pragma once

#include <chrono>
#include <thread>

namespace sarn::testing {

// True once `condition()` holds; false when `limit` passed first.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace sarn::testing
