// sarn-proxyd: relays the new flows of apps routed `direct` or `vpn` over the physical link or into
// the tunnel's SOCKS port.
//   sarn-proxyd [--own-programs DIR]... [--half-close-grace MS] [--stop-wait MS]   run until SIGTERM
//   sarn-proxyd --cleanup                                                           remove a previous run's wiring
// The times default to the product's (60 s each); tests shorten them.
#include <ProxyExtension/proxy_daemon.hpp>

#include <runtime/log.hpp>

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace {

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
  ::umask(077);
  sarn::log::set_sink(sarn::log::stderr_sink());
  sarn::log::set_max_level(sarn::log::Level::info);

  sarn::proxy::ProxyDaemonOptions options;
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
    } else if (arg == "--half-close-grace" && i + 1 < argc && milliseconds(argv[i + 1], options.halfCloseGrace)) {
      ++i;
    } else if (arg == "--stop-wait" && i + 1 < argc && milliseconds(argv[i + 1], options.stopWait)) {
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: sarn-proxyd [--own-programs DIR]... [--half-close-grace MS] [--stop-wait MS] | --cleanup\n");
      return 2;
    }
  }
  if (cleanup) return sarn::proxy::runProxyCleanup();
  if (!ownDirectoriesGiven) options.ownProgramDirectories = {SARN_INSTALL_BINDIR, SARN_INSTALL_SBINDIR};
  return sarn::proxy::runProxyDaemon(options);
}
