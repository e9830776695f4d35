// The tunnel's networking on Linux: a TUN device "utun%d"; addresses, MTU and link state over
// rtnetlink; outside per-app mode default routes in a table of their own, three policy rules per
// family (own mark -> main, main without its default routes so local networks stay local, then the
// tunnel's table, where each route has an unreachable twin so it fails closed without its device)
// and src_valid_mark; DNS through systemd-resolved when it runs, else by rewriting
// resolv.conf in place. Every change is journalled in the state directory before it is made.
#pragma once

#include <platform/linux/net_journal.hpp>
#include <platform/linux/tun_device.hpp>
#include <platform/net_marks.hpp>
#include <platform/tunnel_network.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sarn::platform::linux_impl {

enum class DnsMode { automatic, resolved, resolvConf };

// Files the tunnel keeps in its state directory.
inline constexpr const char* kJournalFile = "journal";
// The DNS servers the tunnel replaced, one address a line, for resolving names outside the tunnel.
inline constexpr const char* kUpstreamDnsFile = "upstream-dns";
inline constexpr const char* kDefaultStateDirectory = "/var/lib/sarn-tunneld";

class LinuxTunnelNetwork final : public TunnelNetwork {
 public:
  struct Options {
    std::filesystem::path stateDirectory = kDefaultStateDirectory;
    std::string interfacePattern = "utun%d";
    bool offloadHeader = true;
    std::uint32_t ownMark = net::kOwnMark;
    std::uint32_t table = net::kTunnelTable;
    std::uint32_t ownMarkPriority = net::kTunnelOwnMarkPriority;
    std::uint32_t suppressPriority = net::kTunnelSuppressPriority;
    std::uint32_t tablePriority = net::kTunnelTablePriority;
    std::uint32_t failClosedMetric = net::kTunnelFailClosedMetric;
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    std::filesystem::path procSys = "/proc/sys";
    DnsMode dns = DnsMode::automatic;
  };

  LinuxTunnelNetwork() : LinuxTunnelNetwork(Options{}) {}
  explicit LinuxTunnelNetwork(Options options);
  ~LinuxTunnelNetwork() override;

  std::string apply(const PacketTunnelNetworkSettings& settings) override;
  std::optional<std::string> interfaceName(int fd) const override;
  void teardown(bool keepInterface) override;
  void recover() override;

  // The open tunnel interface's name; none between runs.
  std::optional<std::string> interface() const;
  const Options& options() const { return options_; }

 private:
  std::string applyLocked(const PacketTunnelNetworkSettings& settings);
  std::string applyDns(const std::vector<std::string>& servers);
  std::string applyResolvConf(const std::vector<std::string>& servers);
  std::string writeUpstream(const std::vector<std::string>& servers);
  std::string journalThen(const nlohmann::json& entry);
  void undo(const std::vector<nlohmann::json>& entries);

  const Options options_;
  mutable std::mutex mutex_;
  NetJournal journal_;
  std::optional<TunDevice> tun_;
};

// The prefix length of a contiguous IPv4 mask ("255.254.0.0" -> 15); none for anything else.
std::optional<int> prefixLengthOfMask(const std::string& mask);

// The nameserver addresses of a resolv.conf text, in order.
std::vector<std::string> resolvConfNameservers(const std::string& text);

}  // namespace sarn::platform::linux_impl
