// The provider's log: each line goes to the system log as "[Tunnel] <message>", to the run time's
// log, and appended to "extension.log" in the shared directory as "[<UTC time>] <message>".
#pragma once

#include <platform/shared_file.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::tunnel {

// Writes one plain line to the system log (never a format string).
using SystemLog = std::function<void(std::string_view line)>;
// syslog(3) under the program's name.
SystemLog syslogSink();

using WallClock = std::function<std::chrono::system_clock::time_point()>;
inline std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

inline constexpr const char* kExtensionLogName = "extension.log";

class ProviderLog {
 public:
  // `directory` none (or one that does not pass the shared-directory checks): file logging is off;
  // the other sinks still work.
  ProviderLog(std::optional<std::filesystem::path> directory, SystemLog systemLog, WallClock clock);

  // Never fails: a line the file cannot take is lost there only. Any thread; concurrent callers
  // each append whole lines.
  void log(std::string_view message) const;
  // Replaces the file with an empty one (atomically); a failure is ignored.
  void emptyFile() const;

  bool logsToFile() const { return files_.has_value(); }
  // "2026-12-14T19:36:51Z": UTC, whole seconds.
  static std::string internetDateTime(std::chrono::system_clock::time_point t);

 private:
  std::optional<platform::SharedFiles> files_;
  SystemLog systemLog_;
  WallClock clock_;
};

}  // namespace sarn::tunnel
