/*
 * Handles the start, the arguments and the stop of a daemon. Options are registered on
 * DaemonArguments first, each with a handler that writes to a variable of the caller, and parse
 * then runs the handlers over argv. StopSignals has to be built before other threads start, since
 * they inherit its blocked signals; waitForStop then takes a signal synchronously and tells
 * systemd.
 */
#include <platform/linux/daemon_process.hpp>

#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>

#include <systemd/sd-daemon.h>

#include <pthread.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <utility>

namespace sarn::platform::linux_impl {

// The umask strips group and other rights from files made later: a request for 0666 gives 0600.
void prepareDaemonProcess() {
  ::umask(077);
  log::set_sink(log::stderr_sink());
  log::set_max_level(log::Level::info);
}

bool parseMilliseconds(std::string_view text, std::chrono::milliseconds& out) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number of at least 1: "250" passes, while "250ms", "0" and "+5" fail
  // and leave out as it was.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return false;
  out = std::chrono::milliseconds(value);
  return true;
}

DaemonArguments& DaemonArguments::flag(std::string_view name, bool& out) {
  // The handler keeps a reference, so the caller's variable must outlive the last parse.
  options_.push_back({std::string(name), false, [&out](const char*) { return out = true; }});
  return *this;
}

DaemonArguments& DaemonArguments::paths(std::string_view name, std::vector<std::filesystem::path>& out) {
  options_.push_back({std::string(name), true, [&out, given = false](const char* value) mutable {
                        // The first use drops the defaults in out and later uses add to it, so the
                        // option can be repeated.
                        if (!std::exchange(given, true)) out.clear();
                        out.emplace_back(value);
                        return true;
                      }});
  return *this;
}

DaemonArguments& DaemonArguments::milliseconds(std::string_view name, std::chrono::milliseconds& out) {
  options_.push_back({std::string(name), true, [&out](const char* value) { return parseMilliseconds(value, out); }});
  return *this;
}

bool DaemonArguments::parse(int argc, const char* const* argv, std::string_view usage) const {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool understood = false;
    for (const auto& option : options_) {
      if (option.name != arg) continue;
      // A missing or refused value leaves understood false, which ends in the usage text.
      // Variables set by earlier arguments keep their new values then.
      if (!option.takesValue) {
        understood = option.take(nullptr);
      } else if (i + 1 < argc && option.take(argv[i + 1])) {
        ++i;
        understood = true;
      }
      break;
    }
    if (!understood) {
      std::fwrite(usage.data(), 1, usage.size(), stderr);
      return false;
    }
  }
  return true;
}

void notifyReady() { (void)::sd_notify(0, "READY=1"); }
void notifyStopping() { (void)::sd_notify(0, "STOPPING=1"); }

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  // sigwait needs these signals blocked; otherwise their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  ignoreBrokenPipes();
}

int StopSignals::waitForStop(std::string_view logTarget) const {
  int signal = 0;
  while (sigwait(&signals_, &signal) != 0) {
  }
  SARN_LOG_INFO(logTarget, "signal {}: stopping", signal);
  notifyStopping();
  return signal;
}

int cleanupStatus(std::string_view logTarget, const std::string& error) {
  if (error.empty()) return 0;
  SARN_LOG_ERROR(logTarget, "cleanup failed: {}", error);
  return 1;
}

}  // namespace sarn::platform::linux_impl
