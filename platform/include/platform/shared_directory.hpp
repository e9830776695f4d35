// The directory that the app and the daemons share: settings file, sockets, hand-over files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::platform {

struct SharedDirectoryResult {
  std::optional<std::filesystem::path> path;  // set when the directory is usable
  std::string error;                          // why it is not; empty when usable
};

class SharedDirectory {
 public:
  virtual ~SharedDirectory() = default;
  // The shared directory of an application group, created when nothing exists there. Usable means
  // a real directory, owned as expected, not writable by other users, writable by this process.
  virtual SharedDirectoryResult resolve(std::string_view appGroup) = 0;
};

}  // namespace sarn::platform
