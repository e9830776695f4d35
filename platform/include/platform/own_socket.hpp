// The project's own outward sockets carry kOwnMark, set before connect, so the tunnel's policy
// routing sends them around the tunnel instead of into it. Every such socket is marked here.
#pragma once

#include <platform/net_marks.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>

namespace sarn::platform::net {

// Sets SO_MARK on `fd`, or returns the refusal's errno. EPERM means the process lacks
// CAP_NET_ADMIN. For the daemons, which must never dial unmarked.
std::error_code mark_own_socket(int fd, std::uint32_t mark = kOwnMark);

// Marking for a dialler that may run without CAP_NET_ADMIN (the core, the WireGuard carrier). A
// socket it may not mark is dialled unmarked, which is sound because a process without the
// capability cannot have set the tunnel's routes either; `notice` says so, once per marker. Any
// other refusal is an error.
class OwnSocketMarker {
 public:
  using Notice = std::function<void(std::uint32_t mark)>;
  explicit OwnSocketMarker(Notice notice) : notice_(std::move(notice)) {}
  OwnSocketMarker(const OwnSocketMarker&) = delete;
  OwnSocketMarker& operator=(const OwnSocketMarker&) = delete;

  std::error_code mark(int fd, std::uint32_t mark = kOwnMark);

 private:
  Notice notice_;
  std::atomic<bool> told_{false};
};

}  // namespace sarn::platform::net
