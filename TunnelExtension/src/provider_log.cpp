/*
 * Sends each tunnel message to the system log hook, the runtime log and a shared log file. The
 * hook and the file are optional: if the directory is missing or cannot be opened, logging goes on
 * without the file. Lines in the file carry a UTC time.
 */
#include "TunnelExtension/provider_log.hpp"

#include <runtime/log.hpp>

#include <syslog.h>

#include <cstdio>
#include <ctime>

namespace sarn::tunnel {
namespace {

constexpr const char* kUnifiedTarget = "tunnel.sarnsocket::Tunnel";

}  // namespace

SystemLog syslogSink() {
  // The precision is needed because a string_view need not end in a null byte, and the fixed
  // format keeps percent signs in a message from being read as conversions.
  return [](std::string_view line) { ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data()); };
}

ProviderLog::ProviderLog(std::optional<std::filesystem::path> directory, SystemLog systemLog, WallClock clock)
    : systemLog_(std::move(systemLog)), clock_(std::move(clock)) {
  if (!directory) return;
  auto files = platform::SharedFiles::open(*directory);
  if (files) files_ = std::move(*files.value);
}

std::string ProviderLog::internetDateTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void ProviderLog::log(std::string_view message) const {
  const std::string line = "[" + internetDateTime(clock_()) + "] " + std::string(message) + "\n";
  if (systemLog_) systemLog_("[Tunnel] " + std::string(message));
  SARN_LOG_INFO(kUnifiedTarget, "{}", message);
  if (!files_) return;
  // One write per line on a file opened for appending: concurrent lines never interleave.
  if (auto file = files_->openAppend(kExtensionLogName, false)) (void)file.value->append(line);
}

void ProviderLog::emptyFile() const {
  if (files_) (void)files_->write(kExtensionLogName, "");
}

}  // namespace sarn::tunnel
