/*
 * Sets SO_MARK on a socket; the marker class additionally treats a missing permission as success,
 * after at most one notice, while any other error is returned to the caller.
 */
#include <platform/own_socket.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace sarn::platform::net {

std::error_code mark_own_socket(int fd, std::uint32_t mark) {
  const unsigned value = mark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) == 0) return {};
  return {errno, std::system_category()};
}

std::error_code OwnSocketMarker::mark(int fd, std::uint32_t mark) {
  const auto ec = mark_own_socket(fd, mark);
  if (ec != std::errc::operation_not_permitted) return ec;
  if (!told_.exchange(true) && notice_) notice_(mark);
  return {};
}

}  // namespace sarn::platform::net
