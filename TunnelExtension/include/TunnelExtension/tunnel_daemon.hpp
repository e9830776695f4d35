// The daemon `sarn-tunneld`: hosts the tunnel provider, owns the machine's tunnel networking, and
// serves the app through the control socket in the shared directory.
#pragma once

#include <platform/linux/tunnel_network.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace sarn::tunnel {

struct DaemonOptions {
  std::filesystem::path stateDirectory = platform::linux_impl::kDefaultStateDirectory;
  platform::linux_impl::DnsMode dns = platform::linux_impl::DnsMode::automatic;
  // Set when the process could not get a mount namespace of its own: exit names are not pinned.
  std::string mountNamespaceError;
  // Every period and delay of a running tunnel (health check, heartbeat, statistics line, exit
  // test), for tests; none keeps the production values.
  std::optional<std::chrono::milliseconds> periods;
};

// Runs until SIGTERM or SIGINT (each stops a running tunnel first); returns the exit status.
int runDaemon(const DaemonOptions& options);

// After a run that ended without undoing its changes (killed, or stuck in its stop): undoes the
// routing and DNS its journal records. 1 while a daemon runs on the state directory, else 0.
int runCleanup(const DaemonOptions& options);

}  // namespace sarn::tunnel
