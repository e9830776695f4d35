// The model layer's callbacks held until a test runs them, one at a time if it likes.
#pragma once

#include <platform/ask_model.hpp>

#include <deque>
#include <functional>

namespace sarn::app::testing {

// The model layer's callbacks wait here until the test runs them, one at a time if it likes.
struct StepQueue {
  std::deque<std::function<void()>> tasks;
  platform::AskPost post() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  bool step() {
    if (tasks.empty()) return false;
    auto task = std::move(tasks.front());
    tasks.pop_front();
    task();
    return true;
  }
};

}  // namespace sarn::app::testing
