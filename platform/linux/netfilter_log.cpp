/*
 * Receives copies of packets that the kernel sends to a netfilter log group. open() binds the
 * group and sets how much of each packet is copied; drain() then empties the socket without
 * blocking and passes each payload to the caller's handler through onLogPacket().
 */
#include <platform/linux/netfilter_log.hpp>
#include <runtime/retry_eintr.hpp>

#include "netfilter_socket.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <libnetfilter_log/libnetfilter_log.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

namespace sarn::platform::linux_impl {
namespace {

// data is the handler that drain() passed to mnl_cb_run(). The span points into the receive
// buffer, so a handler must copy what it wants to keep. A message without a payload still returns
// MNL_CB_OK, so the rest of the batch is read.
int onLogPacket(const nlmsghdr* nlh, void* data) {
  const auto& handler = *static_cast<const std::function<void(std::span<const std::uint8_t>)>*>(data);
  nlattr* attr[NFULA_MAX + 1] = {};
  if (nflog_nlmsg_parse(nlh, attr) < 0 || !attr[NFULA_PAYLOAD]) return MNL_CB_OK;
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFULA_PAYLOAD]));
  handler({bytes, mnl_attr_get_payload_len(attr[NFULA_PAYLOAD])});
  return MNL_CB_OK;
}

}  // namespace

std::unique_ptr<NetfilterLog> NetfilterLog::open(const Options& options, std::string& error) {
  std::uint32_t portId = 0;
  UniqueFd fd = openNetfilterSocket(options.receiveBuffer, portId, error);
  if (!fd) return nullptr;

  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  // Binding comes first because the kernel configures only a group that is already bound. The
  // buffer is reused for the second message.
  nlmsghdr* nlh = nflog_nlmsg_put_header(buffer, NFULNL_MSG_CONFIG, AF_UNSPEC, options.group);
  nflog_attr_put_cfg_cmd(nlh, NFULNL_CFG_CMD_BIND);
  if (!configureNetfilter(fd.get(), portId, nlh, error)) {
    error = "binding log group " + std::to_string(options.group) + ": " + error;
    return nullptr;
  }
  nlh = nflog_nlmsg_put_header(buffer, NFULNL_MSG_CONFIG, AF_UNSPEC, options.group);
  nflog_attr_put_cfg_mode(nlh, NFULNL_COPY_PACKET, options.copyRange);
  // The kernel batches log messages (100 packets or one second) unless told not to; a reader
  // that must see each packet before the next decision takes them one by one.
  mnl_attr_put_u32(nlh, NFULA_CFG_QTHRESH, htonl(1));
  // Configuration values travel in network byte order, hence htonl() even for 0.
  mnl_attr_put_u32(nlh, NFULA_CFG_TIMEOUT, htonl(0));
  if (!configureNetfilter(fd.get(), portId, nlh, error)) {
    error = "configuring log group " + std::to_string(options.group) + ": " + error;
    return nullptr;
  }
  return std::unique_ptr<NetfilterLog>(new NetfilterLog(std::move(fd), portId));
}

void NetfilterLog::drain(const std::function<void(std::span<const std::uint8_t>)>& handler) {
  // Room for a payload of up to 65535 bytes plus the netlink headers and attributes around it.
  std::vector<char> buffer(0xffff + MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (n < 0) {
      // The kernel had to drop messages because the socket buffer was full. lost_ counts these
      // reports, not packets, and the socket stays usable.
      if (errno == ENOBUFS) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      return;  // EAGAIN: nothing more waits
    }
    if (n == 0) return;
    (void)mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, portId_, onLogPacket,
                     const_cast<std::function<void(std::span<const std::uint8_t>)>*>(&handler));
  }
}

}  // namespace sarn::platform::linux_impl
