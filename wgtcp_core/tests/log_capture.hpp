// Collects the warnings the service logs, as "target | text" lines, while it is alive.
#pragma once

#include "runtime/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wgtcp::test {

// The sink keeps this object's address, so copying is deleted. Lines are added under the same
// mutex the queries take, so other threads may log while a test looks.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  LogCapture() {
    sarn::log::set_max_level(sarn::log::Level::warn);
    sarn::log::set_sink([this](sarn::log::Level, std::string_view target, std::string_view msg) {
      std::lock_guard lock(m);
      lines.push_back(std::string(target) + " | " + std::string(msg));
    });
  }
  // Replaces the sink before the members are destroyed, since its lambda writes to them; the warn
  // level is not restored here.
  ~LogCapture() { sarn::log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool has(const std::string& line) {
    std::lock_guard lock(m);
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  // Searching backwards from position 0 can match only at the start, so a prefix begins with the
  // target, not the message text.
  bool any_starting(const std::string& prefix) {
    std::lock_guard lock(m);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string dump() {
    std::lock_guard lock(m);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

}  // namespace wgtcp::test
