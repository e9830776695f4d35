// System calls that a signal may interrupt before they did anything (EINTR) are simply made again.
#pragma once

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <utility>

#include <poll.h>
#include <sys/random.h>

namespace sarn::rt {

// Makes `call` (a system call returning -1 and setting errno on failure) until it does not fail
// with EINTR; its last result, errno left as that call set it.
template <class Call>
auto retryEintr(Call&& call) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// Waits in poll(2) on `fds` until `deadline`: the number of ready entries, 0 once the deadline has
// passed (never before: the time left is rounded up to whole milliseconds), or -1 with errno for a
// failure other than EINTR. An interrupted wait goes on for the time left.
inline int pollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    const int n = ::poll(fds, count, left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count()));
    if (n > 0 || (n < 0 && errno != EINTR)) return n;
  }
}

// Fills `data` from the kernel's random source: 0, or the errno of the failure (the bytes before it
// are filled). Blocks only until the kernel's pool is first ready.
inline int fillRandom(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = retryEintr([&] { return ::getrandom(out + got, size - got, 0); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace sarn::rt
