// A TUN device of this process: open while the object lives, gone when it is closed.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace sarn::platform::linux_impl {

class TunDevice {
 public:
  // Opens /dev/net/tun as a layer-3 device without packet information, named after `pattern`
  // ("utun%d" takes the first free number); with `offloadHeader` every packet carries the kernel's
  // offload header (IFF_VNET_HDR). None (and `error` set) when it cannot be created.
  static std::optional<TunDevice> open(const std::string& pattern, bool offloadHeader, std::error_code& error);

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int ifindex() const { return ifindex_; }
  void close();

 private:
  TunDevice(int fd, std::string name, int ifindex) : fd_(fd), name_(std::move(name)), ifindex_(ifindex) {}
  int fd_ = -1;
  std::string name_;
  int ifindex_ = 0;
};

// The name of the TUN device behind `fd`; none when the descriptor is not a TUN device.
std::optional<std::string> tunInterfaceName(int fd);

}  // namespace sarn::platform::linux_impl
