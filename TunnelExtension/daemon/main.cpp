// sarn-tunneld: the tunnel daemon.
//   sarn-tunneld [--state-dir DIR] [--dns auto|resolved|resolv.conf]
#include "TunnelExtension/tunnel_daemon.hpp"

#include <platform/linux/hosts_pinning.hpp>
#include <runtime/log.hpp>

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  namespace li = sarn::platform::linux_impl;
  sarn::tunnel::DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--state-dir" && value) {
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
    } else {
      std::fprintf(stderr, "usage: sarn-tunneld [--state-dir DIR] [--dns auto|resolved|resolv.conf]\n");
      return 2;
    }
  }
  // Before any thread exists: the exit names are pinned in a mount namespace of the daemon's own.
  options.mountNamespaceError = li::isolateMountNamespace();

  ::openlog("sarn-tunneld", LOG_PID, LOG_DAEMON);
  sarn::log::set_sink(sarn::log::stderr_sink());
  sarn::log::set_max_level(sarn::log::Level::info);
  return sarn::tunnel::runDaemon(options);
}
