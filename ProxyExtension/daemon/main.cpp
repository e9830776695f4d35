// sarn-proxyd: relays the new flows of apps routed `direct` or `vpn` over the physical link or into
// the tunnel's SOCKS port.
//   sarn-proxyd [--own-programs DIR]... [--half-close-grace MS] [--stop-wait MS]   run until SIGTERM
//   sarn-proxyd --cleanup                                                           remove a previous run's wiring
// The times default to the product's (60 s each); tests shorten them.
#include <FirewallFlows/daemon_base.hpp>
#include <ProxyExtension/proxy_daemon.hpp>
#include <runtime/process_signals.hpp>

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  sarn::proxy::ProxyDaemonOptions options;
  options.ownProgramDirectories = {SARN_INSTALL_BINDIR, SARN_INSTALL_SBINDIR};
  return sarn::flows::daemonMain(
      argc, argv,
      {.ownProgramDirectories = options.ownProgramDirectories,
       .times = {{"--half-close-grace", &options.halfCloseGrace}, {"--stop-wait", &options.stopWait}},
       .usage = "usage: sarn-proxyd [--own-programs DIR]... [--half-close-grace MS] [--stop-wait MS] | --cleanup\n",
       .cleanup = sarn::proxy::runProxyCleanup,
       .run = [&options] { return sarn::proxy::runProxyDaemon(options); }});
}
