/*
 * Creates a Linux TUN interface from a name pattern, returning its descriptor, final name and
 * index, and can look up the name behind an existing descriptor.
 */
#include <platform/linux/tun_device.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarn::platform::linux_impl {

std::optional<TunDevice> TunDevice::open(const std::string& pattern, bool offloadHeader, std::error_code& error) {
  // IFNAMSIZ counts the terminating zero, so the pattern must be shorter; the zeroed ifr then
  // supplies the terminator after the memcpy.
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    error = {errno, std::system_category()};
    return std::nullopt;
  }
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offloadHeader ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    error = {errno, std::system_category()};
    return std::nullopt;
  }
  // The kernel writes the chosen name back into ifr: the pattern "tun%d" may return as "tun0". The
  // index lookup needs this name, not the pattern.
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  const int ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  if (ifindex == 0) {
    error = {errno, std::system_category()};
    return std::nullopt;
  }
  error.clear();
  return TunDevice(std::move(fd), std::move(name), ifindex);
}

std::optional<std::string> tunInterfaceName(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return std::nullopt;
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

}  // namespace sarn::platform::linux_impl
