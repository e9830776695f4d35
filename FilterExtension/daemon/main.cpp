// sarn-filterd: gives every new outbound flow a verdict by its app, the user's rules and the mode.
//   sarn-filterd [--own-programs DIR]...   run until SIGTERM
//   sarn-filterd --cleanup                 remove the rules a previous run left
#include <FilterExtension/filter_daemon.hpp>

#include <runtime/log.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // Every file is created with its own explicit mode; anything else stays private.
  ::umask(077);
  sarn::log::set_sink(sarn::log::stderr_sink());
  sarn::log::set_max_level(sarn::log::Level::info);

  sarn::filter::DaemonOptions options;
  bool cleanup = false;
  bool ownDirectoriesGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cleanup") {
      cleanup = true;
    } else if (arg == "--own-programs" && i + 1 < argc) {
      if (!ownDirectoriesGiven) options.ownProgramDirectories.clear();
      ownDirectoriesGiven = true;
      options.ownProgramDirectories.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: sarn-filterd [--own-programs DIR]... | --cleanup\n");
      return 2;
    }
  }
  if (cleanup) return sarn::filter::runCleanup();
  if (!ownDirectoriesGiven) options.ownProgramDirectories = {SARN_INSTALL_BINDIR, SARN_INSTALL_SBINDIR};
  return sarn::filter::runDaemon(options);
}
