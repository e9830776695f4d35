// A TUN device inside a private network namespace, so the Linux kernel becomes the TCP peer of the
// user-space stack: the stack's packets are written to the TUN descriptor, the kernel's answers are
// read from it. Sockets for kernel-side servers are made inside the namespace.
#pragma once

#include "wgtcp/netstack.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace wgtcp::testing {

class NetnsTun {
 public:
  // Stack side address (ours) and kernel side address (the gateway), for each family.
  static constexpr const char* kStack4 = "10.66.0.2";
  static constexpr const char* kKernel4 = "10.66.0.1";
  static constexpr const char* kStack6 = "fd00:66::2";
  static constexpr const char* kKernel6 = "fd00:66::1";

  // Empty with `why` filled when this host cannot run it (not root, no /dev/net/tun, no `ip netns`).
  static std::unique_ptr<NetnsTun> create(bool ipv6, std::string& why);
  ~NetnsTun();

  const std::string& name() const { return name_; }
  int tun_fd() const { return tun_; }
  asio::ip::address stack_address() const;
  asio::ip::address kernel_address() const;
  // A socket (blocking) made inside the namespace; -1 on failure.
  int socket_in_ns(int domain, int type, int protocol = 0) const;
  // A kernel TCP listener on the kernel address, port 0; returns the fd and sets `port`.
  int listen_tcp(std::uint16_t& port) const;
  // Runs a shell command inside the namespace (ip netns exec); returns its exit status.
  int exec(const std::string& command) const;

  // Moves packets both ways once: reads every packet the kernel has queued on the TUN device (waiting
  // up to `wait` for the first) into the stack's inbound queue, and writes every outbound packet of
  // the stack to the device. Returns the number of packets moved.
  std::size_t exchange(NetStack& stack, std::chrono::milliseconds wait);
  // Drops what the kernel has queued instead of delivering it (a silent peer).
  std::size_t discard_inbound();

  // When set, sees every packet exchange() moves: `to_kernel` for the stack's, else the kernel's.
  std::function<void(const Packet&, bool to_kernel)> tap;

 private:
  NetnsTun() = default;
  std::string name_;
  int ns_fd_ = -1;
  int tun_ = -1;
  bool v6_ = false;
};

// A pattern stream: the same (seed, offset) always gives the same byte.
struct Pattern {
  std::uint64_t state;
  explicit Pattern(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint8_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint8_t>(state >> 24);
  }
};

bool read_full(int fd, void* buf, std::size_t n);
bool write_full(int fd, const void* buf, std::size_t n);

// Kernel side of the transfer tests: reads an 8-byte id k, then bytes that must match Pattern(k)
// up to the client's FIN (`bytes` of them), while sending `bytes` of Pattern(k + 1000) and then
// its own FIN.
class EchoPatternServer {
 public:
  EchoPatternServer(NetnsTun& tun, int expected, std::size_t bytes = std::size_t{1} << 20);
  ~EchoPatternServer();
  std::uint16_t port() const { return port_; }
  // 1: verified, -1: failed, 0: not yet.
  int result(std::size_t k) const { return results_[k].load(); }

 private:
  void serve(int fd);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t bytes_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::atomic<int>> results_;
};

}  // namespace wgtcp::testing
