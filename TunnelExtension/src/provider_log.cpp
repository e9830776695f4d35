#include "TunnelExtension/provider_log.hpp"

#include <runtime/log.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace sarn::tunnel {
namespace {

constexpr const char* kUnifiedTarget = "tunnel.sarnsocket::Tunnel";
// Files in the shared directory are read and written by the app's group too.
constexpr mode_t kSharedFileMode = 0660;

// The creation mode survives whatever umask the process runs under.
void ensureMode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kSharedFileMode)
    (void)::fchmod(fd, kSharedFileMode);
}

}  // namespace

SystemLog syslogSink() {
  return [](std::string_view line) { ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data()); };
}

ProviderLog::ProviderLog(std::optional<std::filesystem::path> file, SystemLog systemLog, WallClock clock)
    : file_(std::move(file)), systemLog_(std::move(systemLog)), clock_(std::move(clock)) {}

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
  if (!file_) return;
  // One write per line on a file opened for appending: concurrent lines never interleave.
  const int fd = ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kSharedFileMode);
  if (fd < 0) return;
  ensureMode(fd);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void ProviderLog::emptyFile() const {
  if (!file_) return;
  std::string temp = (file_->parent_path() / ".extension.log.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  const bool ok = ::fchmod(fd, kSharedFileMode) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file_->c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace sarn::tunnel
