// Where sarn-tunneld keeps the WireGuard-over-TCP profile: in its own state directory, never in the
// group-readable shared directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace sarn::tunnel {

// The WireGuard-over-TCP profile the app handed over, private key included, kept as
// "<state directory>/wgtcp-profile.json" (0600; the directory is root's alone). Each call is one
// whole read, replacement or removal, so calls from different threads never see half a file.
class WgtcpProfileFile {
 public:
  static constexpr std::size_t kMaxBytes = 64 * 1024;
  explicit WgtcpProfileFile(std::filesystem::path stateDirectory) : path_(std::move(stateDirectory) / "wgtcp-profile.json") {}

  // Empty on success, else why (the text never holds the profile).
  std::string save(const std::string& profile) const;
  std::string remove() const;
  // None when there is no profile, or it cannot be read (then `error` says why).
  std::optional<std::string> load(std::string* error = nullptr) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sarn::tunnel
