/*
 * Opens a netfilter netlink socket and runs configuration requests over it as blocking exchanges.
 * The open step lets the kernel choose a port id and hands it back; the configure step needs that
 * same id with the same descriptor, because replies are checked against it. Failures of either
 * step come back as text in the caller's string.
 */
#include "netfilter_socket.hpp"

#include <runtime/errno_text.hpp>
#include <runtime/retry_eintr.hpp>

#include <libmnl/libmnl.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace sarn::platform::linux_impl {

UniqueFd openNetfilterSocket(std::uint32_t receiveBuffer, std::uint32_t& portId, std::string& error) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) {
    error = "netlink socket: " + errnoText(errno);
    return {};
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  socklen_t length = sizeof local;
  // nl_pid is still zero at the bind, so the kernel assigns a port id; getsockname then reads it
  // back into the same structure.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    error = "netlink bind: " + errnoText(errno);
    return {};
  }
  // A burst must not overflow the socket before the reader catches up; the larger size needs
  // CAP_NET_ADMIN, which binding a queue or log group needs anyway.
  const int size = static_cast<int>(receiveBuffer);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  portId = local.nl_pid;
  return fd;
}

bool configureNetfilter(int fd, std::uint32_t portId, nlmsghdr* nlh, std::string& error) {
  // Shared by every socket and thread using this function, hence atomic.
  static std::atomic<std::uint32_t> sequence{1};
  nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = sequence.fetch_add(1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = errnoText(errno);
    return false;
  }
  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (n < 0) {
      error = errnoText(errno);
      return false;
    }
    // An acknowledgement with code zero yields MNL_CB_STOP; a refusal yields MNL_CB_ERROR with
    // errno set from the message. Otherwise reading continues.
    const int rc = mnl_cb_run(buffer, static_cast<std::size_t>(n), nlh->nlmsg_seq, portId, nullptr, nullptr);
    if (rc == MNL_CB_ERROR) {
      error = errnoText(errno);
      return false;
    }
    if (rc == MNL_CB_STOP) return true;
  }
}

}  // namespace sarn::platform::linux_impl
