// sarn-filterd: gives every new outbound flow a verdict by its app, the user's rules and the mode.
//   sarn-filterd [--own-programs DIR]... [--ask-timeout MS] [--settings-interval MS] [--flush-interval MS]
//                                          run until SIGTERM
//   sarn-filterd --cleanup                 remove the rules a previous run left
// The intervals default to the product's (20 s, 60 s, 2 s); tests shorten them.
#include <FilterExtension/filter_daemon.hpp>

#include <platform/linux/daemon_process.hpp>

int main(int argc, char** argv) {
  namespace li = sarn::platform::linux_impl;
  li::prepareDaemonProcess();
  sarn::filter::DaemonOptions options;
  options.ownProgramDirectories = {SARN_INSTALL_BINDIR, SARN_INSTALL_SBINDIR};
  bool cleanup = false;
  if (!li::DaemonArguments()
           .flag("--cleanup", cleanup)
           .paths("--own-programs", options.ownProgramDirectories)
           .milliseconds("--ask-timeout", options.timing.askTimeout)
           .milliseconds("--settings-interval", options.timing.settingsInterval)
           .milliseconds("--flush-interval", options.timing.flushInterval)
           .parse(argc, argv,
                  "usage: sarn-filterd [--own-programs DIR]... [--ask-timeout MS] [--settings-interval MS] "
                  "[--flush-interval MS] | --cleanup\n"))
    return 2;
  return cleanup ? sarn::filter::runCleanup() : sarn::filter::runDaemon(options);
}
