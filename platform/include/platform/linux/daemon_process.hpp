// What every daemon's process does alike: a private umask and the log on standard error, its
// command line, the service manager's notifications and a stop by SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>

namespace sarn::platform::linux_impl {

// Every file is created with its own explicit mode, so anything else stays private (umask 077);
// the log goes to standard error (the journal under systemd) at level info.
void prepareDaemonProcess();

// A whole number of milliseconds, 1 or more; false (and `out` untouched) for anything else.
bool parseMilliseconds(std::string_view text, std::chrono::milliseconds& out);

// A daemon's options: flags, repeatable paths and times in milliseconds. An argument that is none
// of them, or lacks its value, makes the whole line a usage error.
class DaemonArguments {
 public:
  DaemonArguments& flag(std::string_view name, bool& out);
  // Each "NAME DIR" adds DIR; the first one given replaces what `out` held (its defaults).
  DaemonArguments& paths(std::string_view name, std::vector<std::filesystem::path>& out);
  DaemonArguments& milliseconds(std::string_view name, std::chrono::milliseconds& out);

  // False after writing `usage` to standard error when the line is not understood.
  bool parse(int argc, const char* const* argv, std::string_view usage) const;

 private:
  struct Option {
    std::string name;
    bool takesValue = false;
    // False when the value is not acceptable.
    std::function<bool(const char* value)> take;
  };
  std::vector<Option> options_;
};

// The service manager's READY=1 and STOPPING=1 (nothing happens outside systemd).
void notifyReady();
void notifyStopping();

// SIGTERM and SIGINT are taken by a wait, not a handler; SIGPIPE is ignored (sockets whose peer is
// gone give EPIPE). Made before any thread: the threads made later inherit the blocked mask.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for a stop signal, logs it under `logTarget` and tells the service manager the daemon
  // is stopping. The signal's number.
  int waitForStop(std::string_view logTarget) const;

 private:
  sigset_t signals_{};
};

// The exit status of a "--cleanup" run: 0, or 1 after logging why the removal failed.
int cleanupStatus(std::string_view logTarget, const std::string& error);

}  // namespace sarn::platform::linux_impl
