// Pieces of the daemon `sarn-tunneld` around the provider: which names it pins before a start, the
// lock that keeps it to one instance per machine, and the readiness note to its service manager.
#pragma once

#include <runtime/unique_fd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sarn::tunnel {

// The host names the engines dial: the tunnel core's exit endpoints ("transport" "sarnsocket"
// "entries" "host") and the WireGuard-over-TCP profile's "endpoint" and "endpoints" (host:port,
// "[v6]:port"). Address literals and duplicates left out; unreadable documents give nothing.
std::vector<std::string> exitNames(const std::optional<std::string>& config, const std::optional<std::string>& wgtcpProfile);

// An exclusive flock on "<directory>/lock", held while the object lives.
class InstanceLock {
 public:
  // None, with `error` set, when another process holds it or the file cannot be opened.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& directory, std::string& error);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Tells the service manager (NOTIFY_SOCKET) that the daemon serves, or that it stops.
void notifyReady();
void notifyStopping();

}  // namespace sarn::tunnel
