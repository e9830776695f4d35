// Placing the control socket's file safely in a directory that others may write to.
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace sarn::platform::linux_impl {

// An owned descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct PlacedSocket {
  OwnedFd fd;  // listening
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
