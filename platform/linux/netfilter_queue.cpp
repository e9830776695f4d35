/*
 * Takes packets from a netfilter queue, hands them to a handler and sends back what the kernel
 * should do with them. open() binds and configures the queue; run() waits for packets until stop()
 * writes to the eventfd; verdict() and verdicts() answer by packet id over the same socket.
 * drain() empties the socket once without waiting. While handing over, run() marks whether more
 * packets are known to follow.
 */
#include <platform/linux/netfilter_queue.hpp>

#include <runtime/errno_text.hpp>
#include <runtime/retry_eintr.hpp>

#include "netfilter_socket.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

// Carries the handler through libmnl's void pointer. It holds just a pointer, so the function must
// outlive the parse.
struct ParseContext {
  const std::function<void(QueuedPacket&&)>* handler;
};

int onQueuePacket(const nlmsghdr* nlh, void* data) {
  auto* context = static_cast<ParseContext*>(data);
  nlattr* attr[NFQA_MAX + 1] = {};
  // The header holds the id that a verdict must name, so a message without a full one is skipped.
  if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
  if (mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) return MNL_CB_OK;
  const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  QueuedPacket packet;
  packet.id = ntohl(header->packet_id);
  packet.protocol = ntohs(header->hw_protocol);
  if (attr[NFQA_PAYLOAD]) {
    const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
    // Copied, because the next recv() overwrites the buffer while the packet may still wait in
    // run()'s queue.
    packet.bytes.assign(bytes, bytes + mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]));
  }
  // The copied size stands unless the kernel cut the packet and reports its full size. With a copy
  // range of 256, a 1500-byte packet has 256 bytes here and a length of 1500.
  packet.length = static_cast<std::uint32_t>(packet.bytes.size());
  if (attr[NFQA_CAP_LEN] && mnl_attr_get_payload_len(attr[NFQA_CAP_LEN]) >= 4)
    packet.length = ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN]));
  // These attributes are optional; a missing or short one leaves the field at its default.
  if (attr[NFQA_UID] && mnl_attr_get_payload_len(attr[NFQA_UID]) >= 4) packet.uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
  if (attr[NFQA_GID] && mnl_attr_get_payload_len(attr[NFQA_GID]) >= 4) packet.gid = ntohl(mnl_attr_get_u32(attr[NFQA_GID]));
  if (attr[NFQA_MARK] && mnl_attr_get_payload_len(attr[NFQA_MARK]) >= 4) packet.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
  if (attr[NFQA_IFINDEX_OUTDEV] && mnl_attr_get_payload_len(attr[NFQA_IFINDEX_OUTDEV]) >= 4)
    packet.outInterface = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
  (*context->handler)(std::move(packet));
  return MNL_CB_OK;
}

}  // namespace

std::unique_ptr<NetfilterQueue> NetfilterQueue::open(const Options& options, std::string& error) {
  std::uint32_t portId = 0;
  UniqueFd fd = openNetfilterSocket(options.receiveBuffer, portId, error);
  if (!fd) return nullptr;

  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, options.queue);
  // The queue must be bound before its parameters can be set.
  nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
  if (!configureNetfilter(fd.get(), portId, nlh, error)) {
    error = "binding queue " + std::to_string(options.queue) + ": " + error;
    return nullptr;
  }
  nlh = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, options.queue);
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(options.copyRange));
  nfq_nlmsg_cfg_put_qmaxlen(nlh, options.maxLength);
  // UID_GID: the sending socket's owner; GSO: large packets arrive whole (they are never changed).
  std::uint32_t flags = NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO;
  // With fail-open, the kernel accepts packets that find the queue full instead of dropping them.
  if (options.failOpen) flags |= NFQA_CFG_F_FAIL_OPEN;
  mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
  // The mask names the flag bits to change, so it repeats the flags; a bit left out keeps the
  // kernel's setting.
  mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags));
  if (!configureNetfilter(fd.get(), portId, nlh, error)) {
    error = "configuring queue " + std::to_string(options.queue) + ": " + error;
    return nullptr;
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    error = "eventfd: " + errnoText(errno);
    return nullptr;
  }
  return std::unique_ptr<NetfilterQueue>(new NetfilterQueue(std::move(fd), std::move(wake), options.queue, portId));
}

NetfilterQueue::~NetfilterQueue() = default;  // closing the socket unbinds the queue

// Blocks the calling thread and runs the handler on it. Returns true after a stop, false with
// error set when poll() or recv() fails.
bool NetfilterQueue::run(const std::function<void(QueuedPacket&&)>& handler, std::string& error) {
  std::vector<char> buffer(0xffff + MNL_SOCKET_BUFFER_SIZE);
  // Packets read and not handed over yet. One is kept back until the next read says whether
  // another follows it; none is kept across a wait.
  std::deque<QueuedPacket> ready;
  const std::function<void(QueuedPacket&&)> collect = [&ready](QueuedPacket&& p) { ready.push_back(std::move(p)); };
  ParseContext context{&collect};
  // Hands over the oldest packets until keep are left. With A and B read, handOver(1) gives A with
  // more set and holds B; if the next read finds nothing, handOver(0) gives B without it.
  auto handOver = [&](std::size_t keep) {
    while (ready.size() > keep) {
      QueuedPacket p = std::move(ready.front());
      ready.pop_front();
      // Keeps a mark already set when the burst limit was reached, which an empty queue would
      // otherwise hide.
      p.more = p.more || !ready.empty();
      handler(std::move(p));
    }
  };
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (sarn::rt::retryEintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      error = "poll: " + errnoText(errno);
      return false;
    }
    // The eventfd is not read here, so a stop sent before run() starts is still seen, and so is
    // one sent while a burst is handled.
    if (fds[1].revents) return true;
    // Packets that queued meanwhile are taken without a poll each (a bounded run, so a stop is
    // still seen under a steady stream).
    bool empty = false;
    // Interrupted and overflowed reads use up a round too, so the loop ends after 64 in any case.
    for (int burst = 0; burst < 64 && !empty; ++burst) {
      const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          empty = true;
          break;
        }
        // The socket overflowed; the kernel let those packets through (fail-open) or dropped them.
        if (errno == ENOBUFS) {
          lost_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // The packet held back still awaits a verdict, so it is handed over before the error is
        // returned.
        handOver(0);
        error = "recv: " + errnoText(errno);
        return false;
      }
      (void)mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, portId_, onQueuePacket, &context);
      handOver(1);
    }
    // Cut off by the bound, the last one read may well have more behind it.
    if (!empty && !ready.empty()) ready.back().more = true;
    // poll() may block for long, so the held packet goes out now.
    handOver(0);
  }
}

// Passes packets straight to the handler, without the queue in run(), so more is not worked out
// here. Overflows are skipped without being counted.
void NetfilterQueue::drain(const std::function<void(QueuedPacket&&)>& handler) {
  std::vector<char> buffer(0xffff + MNL_SOCKET_BUFFER_SIZE);
  ParseContext context{&handler};
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (n < 0 && errno == ENOBUFS) continue;
    if (n <= 0) return;
    (void)mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, portId_, onQueuePacket, &context);
  }
}

// Wakes run() from another thread; the count stays in the eventfd until someone reads it.
void NetfilterQueue::stop() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

namespace {

// One verdict message for `id` at `at`; its length.
std::size_t putVerdict(char* at, std::uint16_t queue, std::uint32_t id, QueueVerdict verdict, std::optional<std::uint32_t> mark) {
  // The returned length is rounded up to netlink alignment, so the next message can start right
  // behind this one.
  nlmsghdr* nlh = nfq_nlmsg_put(at, NFQNL_MSG_VERDICT, queue);
  // A verdict other than accept or drop becomes NF_REPEAT, which sends the packet through the hook
  // again.
  const int code = verdict == QueueVerdict::accept ? NF_ACCEPT : verdict == QueueVerdict::drop ? NF_DROP : NF_REPEAT;
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), code);
  if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
  return NLMSG_ALIGN(nlh->nlmsg_len);
}

}  // namespace

bool NetfilterQueue::verdict(std::uint32_t id, QueueVerdict verdict, std::optional<std::uint32_t> mark) {
  // The span covers the local copy of id, which lives until the call returns.
  return verdicts(std::span(&id, 1), verdict, mark);
}

// Packs many verdicts into each send. True means that each send was taken; no reply from the
// kernel is awaited. A failed send does not stop the rest, and an empty list returns true without
// sending.
bool NetfilterQueue::verdicts(std::span<const std::uint32_t> ids, QueueVerdict verdict, std::optional<std::uint32_t> mark) {
  // The kernel reads every message of one send in turn.
  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  constexpr std::size_t kLargest = 128;  // one verdict with a mark is far smaller
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool sent = true;
  for (std::size_t next = 0; next < ids.size();) {
    // A batch closes when fewer than 128 bytes remain. A verdict with a mark takes 40 bytes, so a
    // 4096-byte buffer holds 100: the last starts at 3960, and at 4000 there is no longer room.
    std::size_t used = 0;
    while (next < ids.size() && used + kLargest <= sizeof buffer) used += putVerdict(buffer + used, queue_, ids[next++], verdict, mark);
    if (sarn::rt::retryEintr([&] { return ::sendto(socket_.get(), buffer, used, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel); }) < 0)
      sent = false;
  }
  return sent;
}

}  // namespace sarn::platform::linux_impl
