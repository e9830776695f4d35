// The network path from rtnetlink: the links that carry a default route, in route order (metric,
// then IPv4 before IPv6), then the other links that are up. Satisfied: some default route leaves by
// a link that is up. Ethernet without a link kind is wired (a veth pair counts: containers and
// test namespaces are wired by one); DEVTYPE wlan is Wi-Fi, wwan cellular.
#pragma once

#include <platform/network_path.hpp>
#include <runtime/unique_fd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace sarn::platform::linux_impl {

// The type of a link from its ARP hardware type, its rtnetlink kind and its sysfs DEVTYPE.
PathInterface::Type classifyLink(unsigned short arphrd, std::string_view kind, std::string_view devtype);

// One read of the path.
NetworkPath readNetworkPath(std::error_code& error);

class LinuxPathMonitor final : public PathMonitor {
 public:
  LinuxPathMonitor() = default;
  ~LinuxPathMonitor() override;
  void start(Handler handler) override;
  void cancel() override;
  NetworkPath currentPath() override;

 private:
  void run(Handler handler);
  std::mutex mutex_;
  UniqueFd socket_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace sarn::platform::linux_impl
