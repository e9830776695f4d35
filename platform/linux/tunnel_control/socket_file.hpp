// Placing the control socket's file safely in a directory that others may write to.
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <runtime/unique_fd.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace sarn::platform::linux_impl {

struct PlacedSocket {
  UniqueFd fd;  // listening
  std::filesystem::path path;
  gid_t group = 0;  // the directory's group, given to the socket file
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens on <directory>/<name>: mode 0660, this process's user, the directory's group.
// The socket is made in a private directory and renamed into place, so nobody can swap the file
// while its owner and mode are set. A stale socket at the name is replaced; a live socket or
// anything else is refused.
ControlResult<PlacedSocket> placeListeningSocket(const std::filesystem::path& directory, const std::string& name);
// Removes the socket file when it is still the one placed.
void removePlacedSocket(const PlacedSocket& placed);

}  // namespace sarn::platform::linux_impl
