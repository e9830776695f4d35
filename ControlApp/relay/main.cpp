// sarn-notify-relay: the app's notification relay on its own, for sessions in which the app does
// not run. It posts the root daemons' alerts from the shared directory's spool as desktop
// notifications until it is stopped (SIGTERM, SIGINT) or the session bus goes away.
#include "shell/notification_relay_host.hpp"

#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>
#include <runtime/unique_fd.hpp>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: sarn-notify-relay [--retry-interval-ms N]\n"
    "  Posts the daemons' alerts from the shared directory as desktop notifications.\n"
    "  --retry-interval-ms N  how often to look again for the spool or a free relay lock (default 2000)\n";

}  // namespace

// Exits with 0 after help or a stop signal, 1 when signals cannot be watched or the session bus is
// missing or lost, and 2 for bad arguments. Arguments are checked first, so a mistake there is
// reported without touching the bus.
int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  sarn::app::NotificationRelayHost::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--retry-interval-ms") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "sarn-notify-relay: --retry-interval-ms: missing value (1 to 3600000)\n%s", kUsage);
        return 2;
      }
      const std::string value = argv[++i];
      long long ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be a number: "20x" parses as 20 but stops before the end and is
      // refused, and an empty value fails to parse. The range check also keeps out zero and
      // negative intervals.
      if (ec != std::errc() || end != value.data() + value.size() || ms < 1 || ms > 3'600'000) {
        std::fprintf(stderr, "sarn-notify-relay: --retry-interval-ms wants 1 to 3600000, not %s\n", value.c_str());
        return 2;
      }
      // If the option is given twice, the last value wins.
      options.retryInterval = std::chrono::milliseconds(ms);
      continue;
    }
    std::fprintf(stderr, "sarn-notify-relay: unknown option %s\n%s", arg.c_str(), kUsage);
    return 2;
  }

  sarn::log::set_sink(sarn::log::stderr_sink());
  sarn::log::set_max_level(sarn::log::Level::info);

  // Blocked before any thread starts (QtDBus runs one), so only the descriptor below sees them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Non-blocking, so that the read loop below ends when no signal is left instead of hanging the
  // event loop.
  sarn::UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) {
    std::fprintf(stderr, "sarn-notify-relay: cannot watch for signals: %s\n", std::strerror(errno));
    return 1;
  }

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("sarn-notify-relay");
  QSocketNotifier onSignal(signals.get(), QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info{};
    // Reads until the descriptor is empty, so several pending signals lead to one orderly stop.
    while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    SARN_LOG_INFO("sarn-notify-relay", "stopping");
    QCoreApplication::quit();
  });

  sarn::app::NotificationRelayHost host(sarn::kit::BrandRuntime::shared(), options);
  if (!host.start()) {
    std::fputs("sarn-notify-relay: no session bus to post notifications on\n", stderr);
    return 1;
  }
  // Stays 0 when a signal ends the loop; losing the bus sets it to 1, so whoever started the relay
  // can tell the two apart. The handler holds it by reference, which is valid because exec()
  // returns before main does.
  int status = 0;
  QObject::connect(host.notifier(), &sarn::platform::qt::DesktopNotifier::busLost, &app, [&] {
    status = 1;
    QCoreApplication::quit();
  });
  app.exec();
  return status;
}
