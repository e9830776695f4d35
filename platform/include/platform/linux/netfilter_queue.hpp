// A netfilter queue (NFQUEUE) over libmnl: packets that iptables rules send to a queue number
// arrive here, and each waits in the kernel until it gets a verdict. Verdicts may be given from
// any thread, in any order.
#pragma once

#include <runtime/unique_fd.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sarn::platform::linux_impl {

struct QueuedPacket {
  std::uint32_t id = 0;
  std::uint16_t protocol = 0;        // the link-layer protocol (ETH_P_IP, ETH_P_IPV6)
  std::vector<std::uint8_t> bytes;   // the IP packet, up to the copy range
  std::uint32_t length = 0;          // the whole packet's length
  std::optional<uid_t> uid;          // the owner of the sending socket
  std::optional<gid_t> gid;
  std::uint32_t mark = 0;
  std::uint32_t outInterface = 0;    // 0 when unknown
  bool more = false;                 // another packet had already arrived behind this one
};

enum class QueueVerdict { accept, drop, repeat };

class NetfilterQueue {
 public:
  struct Options {
    std::uint16_t queue = 0;
    std::uint32_t maxLength = 4096;     // packets waiting for a verdict
    std::uint32_t copyRange = 0xffff;   // bytes of each packet handed over
    bool failOpen = true;               // a full queue accepts instead of dropping
    std::uint32_t receiveBuffer = 8u << 20;
  };

  // Binds the queue; needs CAP_NET_ADMIN. None, with `error` set, on failure.
  static std::unique_ptr<NetfilterQueue> open(const Options& options, std::string& error);

  NetfilterQueue(const NetfilterQueue&) = delete;
  NetfilterQueue& operator=(const NetfilterQueue&) = delete;
  ~NetfilterQueue();

  // Reads until stop(): every packet goes to `handler` on the calling thread, in the order they
  // came, each once the socket has been asked for the next (so `more` is known without a poll of
  // its own). False with `error` when the socket failed (not on a stop).
  bool run(const std::function<void(QueuedPacket&&)>& handler, std::string& error);
  // Ends run() from any thread.
  void stop();
  // Hands every packet waiting in the socket now to `handler`, without blocking (after run()).
  void drain(const std::function<void(QueuedPacket&&)>& handler);

  // The packet's verdict; `mark` replaces its mark. Any thread. False when the kernel refused it
  // (the packet is gone, or the queue was unbound).
  bool verdict(std::uint32_t id, QueueVerdict verdict, std::optional<std::uint32_t> mark = std::nullopt);
  // The same verdict for several packets, in their order, in as few sends as fit.
  bool verdicts(std::span<const std::uint32_t> ids, QueueVerdict verdict, std::optional<std::uint32_t> mark = std::nullopt);

  std::uint16_t queueNumber() const { return queue_; }
  // Packets the kernel could not hand over (the socket's buffer was full); they were let through
  // or dropped by the kernel as failOpen says.
  std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  NetfilterQueue(UniqueFd socket, UniqueFd wake, std::uint16_t queue, std::uint32_t portId)
      : socket_(std::move(socket)), wake_(std::move(wake)), queue_(queue), portId_(portId) {}

  UniqueFd socket_;
  UniqueFd wake_;  // eventfd that ends run()
  std::uint16_t queue_ = 0;
  std::uint32_t portId_ = 0;
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace sarn::platform::linux_impl
