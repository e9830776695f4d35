// A netfilter log group (NFLOG) over libmnl: copies of the packets that iptables rules log to a
// group number. Nothing waits on the reader: a packet arrives here and has already gone on.
#pragma once

#include <runtime/unique_fd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace sarn::platform::linux_impl {

class NetfilterLog {
 public:
  struct Options {
    std::uint16_t group = 0;
    std::uint32_t copyRange = 0xffff;
    std::uint32_t receiveBuffer = 4u << 20;
  };

  // Binds the group; needs CAP_NET_ADMIN. None, with `error` set, on failure.
  static std::unique_ptr<NetfilterLog> open(const Options& options, std::string& error);

  NetfilterLog(const NetfilterLog&) = delete;
  NetfilterLog& operator=(const NetfilterLog&) = delete;

  // Readable when packets wait.
  int descriptor() const { return socket_.get(); }
  // Hands every packet waiting now (the IP packet's bytes) to `handler`, without blocking.
  void drain(const std::function<void(std::span<const std::uint8_t>)>& handler);
  // Packets the kernel could not hand over because the socket's buffer was full.
  std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  NetfilterLog(UniqueFd socket, std::uint32_t portId) : socket_(std::move(socket)), portId_(portId) {}

  UniqueFd socket_;
  std::uint32_t portId_ = 0;
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace sarn::platform::linux_impl
