// The daemon `sarn-proxyd`: the provider on the proxy's queue and the transparent listeners, from
// start to SIGTERM.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace sarn::proxy {

struct ProxyDaemonOptions {
  // Where the project's programs are installed (bin and sbin of the install prefix).
  std::vector<std::filesystem::path> ownProgramDirectories;
  unsigned workers = 4;
  // After the app's end of stream a relay gives the server this long.
  std::chrono::milliseconds halfCloseGrace{std::chrono::seconds(60)};
  // At stop, the longest wait for the last TCP relay before the rest of the wiring goes.
  std::chrono::milliseconds stopWait{std::chrono::seconds(60)};
};

// Runs until SIGTERM or SIGINT. The exit status.
int runProxyDaemon(const ProxyDaemonOptions& options);
// Removes the wiring a previous run left (the service's ExecStopPost). The exit status.
int runProxyCleanup();

}  // namespace sarn::proxy
