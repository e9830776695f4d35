// sarnvpn-ctl's tunnel commands, run by the app's tunnel controller on a loop of their own:
//
//   status [--watch]   what the tunnel is doing; --watch keeps printing until SIGINT or SIGTERM
//   connect            connects, and waits until the tunnel is up or the attempt failed
//   disconnect         stops the tunnel and waits until it is down
//   region <id>        stores the region choice ("auto" or a region id); reconnects a connected tunnel
//
// "status" only observes. The others start the controller as the app does first (configuration
// refresh, client id, the start-up connect when "macConnectOnLaunch" is set).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::ctl {

bool isTunnelCommand(const std::vector<std::string>& args);
// The exit status: 0 done, 1 failed (the state is printed), 2 a usage error, 3 (status) the tunnel
// daemon is not reachable, 128 + the signal's number when interrupted.
int runTunnelCommand(const std::vector<std::string>& args);

// Names the problem and shows the usage on standard error; the usage error's exit status (2).
int usageError(std::string_view problem);

// A byte count for the terminal: "0 B", "512 B", "1.5 KiB", "12.0 MiB".
std::string terminalBytes(std::uint64_t bytes);

}  // namespace sarn::app::ctl
