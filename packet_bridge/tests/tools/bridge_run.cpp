// Runs the bridge on a new TUN device: bridge_run [--offload] <ifname> <config.yaml>; --offload opens
// the device with IFF_VNET_HDR, so the bridge can use segmentation offload. The caller configures the
// device's addresses and routes once "ready" is printed; SIGINT or SIGTERM stops the bridge, and the
// counters are printed as "tx_packets tx_bytes rx_packets rx_bytes".
#include "packet_bridge/bridge.hpp"
#include "packet_bridge/hev_socks5_tunnel.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

int main(int argc, char** argv) {
  bool offload = argc == 4 && std::strcmp(argv[1], "--offload") == 0;
  if (offload) {
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--offload] <ifname> <config.yaml>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string config = ss.str();
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("/dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int code = 0;
  // Made before the thread, so a signal that comes at once still stops the run.
  sarn::bridge::StopHandle stop;
  std::thread bridge([&] {
    std::string error;
    code = sarn::bridge::run(config, fd, stop, {}, &error);
    if (code != 0) std::fprintf(stderr, "bridge: %s\n", error.c_str());
    kill(getpid(), SIGTERM);
  });
  std::printf("ready %s\n", ifr.ifr_name);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  stop.request_stop();
  bridge.join();
  size_t tp, tb, rp, rb;
  hev_socks5_tunnel_stats(&tp, &tb, &rp, &rb);
  std::printf("%zu %zu %zu %zu\n", tp, tb, rp, rb);
  close(fd);
  return code;
}
