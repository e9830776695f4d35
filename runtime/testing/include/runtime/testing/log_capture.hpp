// Collects the lines the project logs while it is alive, for tests that check what was logged.
#pragma once

#include "runtime/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace sarn::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  // Keeps lines at `level` and more severe; with a `target`, only that target's lines.
  explicit LogCapture(log::Level level = log::Level::warn, std::string target = {});
  // Removes the sink and puts the maximum level back.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines();
  std::size_t size();
  // The message of line `i`, empty when there is none.
  std::string at(std::size_t i);
  // Whether a line reads exactly "target | message", or starts with `prefix` in that form.
  bool has(const std::string& target_and_message);
  bool any_starting(const std::string& prefix);
  // Waits until `n` lines were kept; false when `limit` passed first.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Every kept line as "target | message", one a line.
  std::string dump();

 private:
  const std::string target_;
  const log::Level previous_;
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<Line> lines_;
};

}  // namespace sarn::testing
