// The project's own outward sockets carry kOwnMark, set before connect, so the tunnel's policy
// routing sends them around the tunnel instead of into it.
#pragma once

#include <platform/net_marks.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sarn::platform::net {

// Sets SO_MARK on `fd`. EPERM means the process lacks CAP_NET_ADMIN: the caller decides whether an
// unmarked socket may still be used (it can, before any tunnel routes exist).
inline std::error_code mark_own_socket(int fd, std::uint32_t mark = kOwnMark) {
  const unsigned value = mark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) == 0) return {};
  return {errno, std::system_category()};
}

}  // namespace sarn::platform::net
