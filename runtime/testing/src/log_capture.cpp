/*
 * Records what the log emits while a LogCapture lives, so that tests can query it. The constructor
 * keeps the current maximum level and installs a sink that appends matching lines under mu_ and
 * signals added_; the queries take the same mutex, and wait_for sleeps on that signal. The
 * destructor leaves the log with no sink at all, not with one that was set earlier.
 */
#include "runtime/testing/log_capture.hpp"

namespace sarn::testing {

namespace {
std::string joined(const LogCapture::Line& l) { return l.target + " | " + l.message; }
}  // namespace

LogCapture::LogCapture(log::Level level, std::string target) : target_(std::move(target)), previous_(log::max_level()) {
  log::set_max_level(level);
  log::set_sink([this](log::Level lv, std::string_view target, std::string_view message) {
    if (!target_.empty() && target != target_) return;
    std::lock_guard lock(mu_);
    lines_.push_back({lv, std::string(target), std::string(message)});
    added_.notify_all();
  });
}

LogCapture::~LogCapture() {
  // The sink captures this. log_test.cpp holds set_sink({}) to waiting for calls in progress, so
  // no call still uses the members when they are destroyed.
  log::set_sink({});
  log::set_max_level(previous_);
}

std::vector<LogCapture::Line> LogCapture::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LogCapture::size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string LogCapture::at(std::size_t i) {
  std::lock_guard lock(mu_);
  return i < lines_.size() ? lines_[i].message : std::string();
}

bool LogCapture::has(const std::string& target_and_message) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (joined(l) == target_and_message) return true;
  return false;
}

bool LogCapture::any_starting(const std::string& prefix) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (joined(l).rfind(prefix, 0) == 0) return true;
  return false;
}

bool LogCapture::wait_for(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return added_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
}

std::string LogCapture::dump() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += joined(l) + "\n";
  return out;
}

}  // namespace sarn::testing
