#include "support/netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace sarn::bridge::testing {
namespace {

int initial_netns_fd() {
  static int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

std::string netns_unavailable() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (sh("ip netns list >/dev/null 2>&1") != 0) return "needs `ip netns`";
  return {};
}

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

Netns::Netns(std::string name) : name_(std::move(name)) {
  initial_netns_fd();
  ok_ = sh("ip netns add " + name_) == 0;
}

Netns::~Netns() {
  if (ok_) sh("ip netns del " + name_ + " >/dev/null 2>&1");
}

bool Netns::enter() const {
  int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

bool enter_initial_netns() { return setns(initial_netns_fd(), CLONE_NEWNET) == 0; }

int open_tun(const std::string& pattern, std::string& name, bool offload) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  name = ifr.ifr_name;
  return fd;
}

}  // namespace sarn::bridge::testing
