// sarn-proxyd: relays the new flows of apps routed `direct` or `vpn` over the physical link or into
// the tunnel's SOCKS port.
//   sarn-proxyd [--own-programs DIR]... [--half-close-grace MS] [--stop-wait MS]   run until SIGTERM
//   sarn-proxyd --cleanup                                                           remove a previous run's wiring
// The times default to the product's (60 s each); tests shorten them.
#include <ProxyExtension/proxy_daemon.hpp>

#include <platform/linux/daemon_process.hpp>

int main(int argc, char** argv) {
  namespace li = sarn::platform::linux_impl;
  li::prepareDaemonProcess();
  sarn::proxy::ProxyDaemonOptions options;
  options.ownProgramDirectories = {SARN_INSTALL_BINDIR, SARN_INSTALL_SBINDIR};
  bool cleanup = false;
  if (!li::DaemonArguments()
           .flag("--cleanup", cleanup)
           .paths("--own-programs", options.ownProgramDirectories)
           .milliseconds("--half-close-grace", options.halfCloseGrace)
           .milliseconds("--stop-wait", options.stopWait)
           .parse(argc, argv, "usage: sarn-proxyd [--own-programs DIR]... [--half-close-grace MS] [--stop-wait MS] | --cleanup\n"))
    return 2;
  return cleanup ? sarn::proxy::runProxyCleanup() : sarn::proxy::runProxyDaemon(options);
}
