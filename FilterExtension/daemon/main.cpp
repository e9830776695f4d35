// sarn-filterd: gives every new outbound flow a verdict by its app, the user's rules and the mode.
//   sarn-filterd [--own-programs DIR]... [--ask-timeout MS] [--settings-interval MS] [--flush-interval MS]
//                                          run until SIGTERM
//   sarn-filterd --cleanup                 remove the rules a previous run left
// The intervals default to the product's (20 s, 60 s, 2 s); tests shorten them.
#include <FilterExtension/filter_daemon.hpp>

#include <runtime/log.hpp>

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// A whole number of milliseconds, 1 or more.
bool milliseconds(const char* text, std::chrono::milliseconds& out) {
  const std::string_view s(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size() || value < 1) return false;
  out = std::chrono::milliseconds(value);
  return true;
}

}  // namespace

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
    } else if (arg == "--ask-timeout" && i + 1 < argc && milliseconds(argv[i + 1], options.timing.askTimeout)) {
      ++i;
    } else if (arg == "--settings-interval" && i + 1 < argc && milliseconds(argv[i + 1], options.timing.settingsInterval)) {
      ++i;
    } else if (arg == "--flush-interval" && i + 1 < argc && milliseconds(argv[i + 1], options.timing.flushInterval)) {
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: sarn-filterd [--own-programs DIR]... [--ask-timeout MS] [--settings-interval MS] "
                   "[--flush-interval MS] | --cleanup\n");
      return 2;
    }
  }
  if (cleanup) return sarn::filter::runCleanup();
  if (!ownDirectoriesGiven) options.ownProgramDirectories = {SARN_INSTALL_BINDIR, SARN_INSTALL_SBINDIR};
  return sarn::filter::runDaemon(options);
}
