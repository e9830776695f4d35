// Host names pinned to addresses in /etc/hosts as this process alone sees it: the tunnel resolves
// its exit servers' names before it points the system's DNS at the tunnel, so its own later lookups
// never get the tunnel's mapped answers. The pinned file is bind-mounted over /etc/hosts in the
// process's own mount namespace; other processes keep the real file.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sarn::platform::linux_impl {

// Gives the calling process a mount namespace of its own whose mounts do not propagate. Must run
// before the process starts a thread. The error text is empty on success.
std::string isolateMountNamespace();

// A host name as DNS spells it: letters, digits, '-', '_' and dots, at most 253 characters.
bool plainHostName(const std::string& name);

class HostsPinning {
 public:
  // Addresses of a name; empty when it does not resolve.
  using Resolver = std::function<std::vector<std::string>(const std::string& name)>;
  static std::vector<std::string> systemResolve(const std::string& name);

  struct Options {
    std::filesystem::path hostsFile = "/etc/hosts";
    std::filesystem::path pinnedFile;  // in the state directory
    Resolver resolver = systemResolve;
  };
  explicit HostsPinning(Options options);

  // Resolves each name with no pins in place and pins its addresses; names that are address
  // literals or not plain host names are skipped, names that do not resolve are logged. The error
  // text is empty on success.
  std::string pin(const std::vector<std::string>& names);
  // The pinned lines now in force ("address name").
  std::vector<std::string> pinned() const;

 private:
  std::string mountLocked();
  Options options_;
  mutable std::mutex mutex_;
  std::optional<std::string> original_;
  bool mounted_ = false;
  std::vector<std::string> pinned_;
};

}  // namespace sarn::platform::linux_impl
