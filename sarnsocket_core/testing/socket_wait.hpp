// Small helpers for tests that talk to servers over blocking sockets.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

namespace ss::testing {

// A blocked read or write gives up after five seconds instead of hanging the test.
inline void set_timeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace ss::testing
