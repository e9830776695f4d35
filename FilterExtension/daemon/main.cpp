// sarn-filterd: gives every new outbound flow a verdict by its app, the user's rules and the mode.
//   sarn-filterd [--own-programs DIR]... [--ask-timeout MS] [--settings-interval MS] [--flush-interval MS]
//                                          run until SIGTERM
//   sarn-filterd --cleanup                 remove the rules a previous run left
// The intervals default to the product's (20 s, 60 s, 2 s); tests shorten them.
#include <FirewallFlows/daemon_base.hpp>
#include <FilterExtension/filter_daemon.hpp>
#include <runtime/process_signals.hpp>

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  using namespace sarn::filter;
  DaemonOptions options;
  options.ownProgramDirectories = {SARN_INSTALL_BINDIR, SARN_INSTALL_SBINDIR};
  auto& timing = options.timing;
  return sarn::flows::daemonMain(argc, argv,
                    {.ownProgramDirectories = options.ownProgramDirectories,
                     .times = {{"--ask-timeout", &timing.askTimeout},
                               {"--settings-interval", &timing.settingsInterval},
                               {"--flush-interval", &timing.flushInterval}},
                     .usage = "usage: sarn-filterd [--own-programs DIR]... [--ask-timeout MS] [--settings-interval MS] "
                              "[--flush-interval MS] | --cleanup\n",
                     .cleanup = runCleanup,
                     .run = [&options] { return runDaemon(options); }});
}
