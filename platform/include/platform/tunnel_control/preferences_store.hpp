// The saved VPN configurations, kept by the tunnel daemon in the shared directory's
// "tunnel-configurations.json" (at most 16, in saved order), and the rules that decide a save and a
// start on them.
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::platform {

namespace tunnel_control {

// A fresh identifier (a random UUID, upper case).
std::string newIdentifier();
// Replaces the configuration with the same identifier in place, or appends it under a new
// identifier (also when it named one that is not saved). Fails when 16 are saved already.
ControlResult<TunnelConfiguration> applySave(std::vector<TunnelConfiguration>& saved, TunnelConfiguration configuration);
// The first configuration with `identifier`, when it may start this tunnel: no-configuration,
// disabled or not-this-tunnel (another provider bundle identifier) otherwise.
ControlResult<TunnelConfiguration> startableConfiguration(const std::vector<TunnelConfiguration>& saved,
                                                          std::string_view identifier,
                                                          std::string_view tunnelBundleIdentifier);

}  // namespace tunnel_control

class TunnelPreferencesStore {
 public:
  static constexpr const char* kFileName = "tunnel-configurations.json";
  static constexpr std::size_t kMaxFileBytes = 2 * 1024 * 1024;

  explicit TunnelPreferencesStore(std::filesystem::path directory);

  // The saved configurations. A missing file is an empty list; so is a file that cannot be read or
  // is not such a document (logged). Entries that break a field rule are left out, and only the
  // first 16 count.
  std::vector<TunnelConfiguration> load() const;
  // Saves by applySave's rules under the file's lock; the answer is the configuration as stored. A
  // file that exists but cannot be read (a link, too large, unreadable) is never overwritten.
  ControlResult<TunnelConfiguration> save(TunnelConfiguration configuration);
  ControlResult<TunnelConfiguration> startable(std::string_view identifier, std::string_view tunnelBundleIdentifier) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path directory_;
  std::filesystem::path path_;
};

}  // namespace sarn::platform
