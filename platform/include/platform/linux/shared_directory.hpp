// The shared directory on Linux: <root>/<application group>. The root comes from the options, else
// from SARNVPN_SHARED_ROOT, else the installed setting, else the built-in default. The installer makes the group directory
// root-owned with a group for the app's user, mode 2770.
#pragma once

#include <platform/shared_directory.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace sarn::platform::linux_impl {

inline constexpr const char* kSharedRootEnv = "SARNVPN_SHARED_ROOT";
inline constexpr const char* kDefaultSharedRoot = "/var/lib/sarnvpn";

class LinuxSharedDirectory final : public SharedDirectory {
 public:
  struct Options {
    std::optional<std::filesystem::path> root;  // overrides the environment
    std::optional<std::filesystem::path> installedRoot;  // used when neither the option nor the environment names one
    std::optional<gid_t> group;                 // group given to a directory this process creates
  };

  LinuxSharedDirectory() = default;
  explicit LinuxSharedDirectory(Options options) : options_(std::move(options)) {}

  SharedDirectoryResult resolve(std::string_view appGroup) override;

  // The root in force: the option, else the environment, else the installed setting, else the default.
  std::filesystem::path root() const;

 private:
  Options options_;
};

// Checks an existing directory against the shared-directory rules; empty when it passes.
// Accepted owners: root and the process's effective user.
std::string checkSharedDirectory(const std::filesystem::path& dir);
// The same rules for a directory already inspected (lstat, or fstat of an open descriptor).
std::string checkSharedDirectory(const struct stat& st, const std::filesystem::path& dir);

}  // namespace sarn::platform::linux_impl
