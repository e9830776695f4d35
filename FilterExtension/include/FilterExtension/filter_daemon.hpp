// The daemon `sarn-filterd`: the provider on the netfilter queue, from start to SIGTERM.
#pragma once

#include <FilterExtension/filter_data_provider.hpp>

#include <filesystem>
#include <vector>

namespace sarn::filter {

struct DaemonOptions {
  // Where the project's programs are installed (bin and sbin of the install prefix).
  std::vector<std::filesystem::path> ownProgramDirectories;
  unsigned workers = 4;
  FilterDataProvider::Timing timing;
};

// Runs until SIGTERM or SIGINT: stop, then the rules are removed. The exit status.
int runDaemon(const DaemonOptions& options);
// Removes the rules a previous run left (the service's ExecStopPost). The exit status.
int runCleanup();

}  // namespace sarn::filter
