// A TUN device of this process: open while the object lives, gone when it is closed.
#pragma once

#include <runtime/unique_fd.hpp>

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

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  int ifindex() const { return ifindex_; }

 private:
  TunDevice(UniqueFd fd, std::string name, int ifindex) : fd_(std::move(fd)), name_(std::move(name)), ifindex_(ifindex) {}
  UniqueFd fd_;
  std::string name_;
  int ifindex_ = 0;
};

// The name of the TUN device behind `fd`; none when the descriptor is not a TUN device.
std::optional<std::string> tunInterfaceName(int fd);

}  // namespace sarn::platform::linux_impl
