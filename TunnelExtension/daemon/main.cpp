// sarn-tunneld: the tunnel daemon.
//   sarn-tunneld [--state-dir DIR] [--dns auto|resolved|resolv.conf] [--periods-ms MS]
//   sarn-tunneld --cleanup [--state-dir DIR]: undoes what a run that died left (the unit's stop)
// --periods-ms shortens every period and delay of a running tunnel to MS, for tests.
#include "TunnelExtension/tunnel_daemon.hpp"

#include <platform/linux/hosts_pinning.hpp>
#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  namespace li = sarn::platform::linux_impl;
  sarn::tunnel::DaemonOptions options;
  bool cleanup = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--cleanup") {
      cleanup = true;
    } else if (arg == "--state-dir" && value) {
      options.stateDirectory = value;
      ++i;
    } else if (arg == "--dns" && value) {
      const std::string mode = value;
      if (mode == "auto") options.dns = li::DnsMode::automatic;
      else if (mode == "resolved") options.dns = li::DnsMode::resolved;
      else if (mode == "resolv.conf") options.dns = li::DnsMode::resolvConf;
      else {
        std::fprintf(stderr, "sarn-tunneld: unknown DNS mode %s\n", value);
        return 2;
      }
      ++i;
    } else if (arg == "--periods-ms" && value) {
      char* end = nullptr;
      const long ms = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || ms <= 0 || ms > 3'600'000) {
        std::fprintf(stderr, "sarn-tunneld: --periods-ms takes 1 to 3600000\n");
        return 2;
      }
      options.periods = std::chrono::milliseconds(ms);
      ++i;
    } else {
      std::fprintf(stderr, "usage: sarn-tunneld [--cleanup] [--state-dir DIR] [--dns auto|resolved|resolv.conf] [--periods-ms MS]\n");
      return 2;
    }
  }
  if (cleanup) {
    ::openlog("sarn-tunneld", LOG_PID, LOG_DAEMON);
    sarn::log::set_sink(sarn::log::stderr_sink());
    return sarn::tunnel::runCleanup(options);
  }
  // Before any thread exists: the exit names are pinned in a mount namespace of the daemon's own.
  options.mountNamespaceError = li::isolateMountNamespace();

  ::openlog("sarn-tunneld", LOG_PID, LOG_DAEMON);
  sarn::log::set_sink(sarn::log::stderr_sink());
  sarn::log::set_max_level(sarn::log::Level::info);
  return sarn::tunnel::runDaemon(options);
}
