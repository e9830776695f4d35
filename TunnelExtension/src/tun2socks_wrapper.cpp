/*
 * Runs a packet bridge on a thread of its own, from a YAML configuration and a TUN descriptor.
 * Callers use initialize() and setTunnelFD(), then start(); threadMain() stays inside the bridge
 * until it returns, then clears isRunning_ and wakes stopAndJoin(). The mutex guards the
 * configuration, descriptor, stop handle and thread object, but is not held while the bridge runs.
 */
#include "TunnelExtension/tun2socks_wrapper.hpp"

#include <pthread.h>

#include <charconv>
#include <vector>

namespace sarn::tunnel {
namespace {

class LibraryBridge final : public PacketBridge {
 public:
  int run(std::string_view config, int tunFd, const bridge::StopHandle& stop) override {
    return bridge::run(config, tunFd, stop);
  }
  Counters stats() override {
    const bridge::Stats s = bridge::stats();
    return {s.tx_packets, s.tx_bytes, s.rx_packets, s.rx_bytes};
  }
};

// Gives at least one part and keeps empty ones: "a:b" gives two, "a" one and "a:" two. The views
// point into the input, which must outlive them.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A decimal integer with an optional sign, taking the whole text.
std::optional<long long> parseDecimal(std::string_view s) {
  // from_chars() accepts a minus sign but not a plus, so a leading plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Leftover text or an overflow fails the parse: "1080" gives 1080, but "10a" stops at the "a"
  // and gives nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

PacketBridge& hevPacketBridge() {
  static LibraryBridge bridge;
  return bridge;
}

std::string_view Tun2SocksWrapper::description(TunnelError error) {
  switch (error) {
    case TunnelError::initFailed: return "Failed to initialize hev-socks5-tunnel";
    case TunnelError::alreadyRunning: return "Tunnel is already running";
    case TunnelError::notRunning: return "Tunnel is not running";
    // Shares the final return, which also covers a value outside the enumeration.
    case TunnelError::invalidConfig: break;
  }
  return "Invalid configuration";
}

Tun2SocksWrapper& Tun2SocksWrapper::shared() {
  // The bridge is built first, as an argument, and statics are destroyed in reverse order, so it
  // outlives the wrapper.
  static Tun2SocksWrapper wrapper(hevPacketBridge(), syslogSink());
  return wrapper;
}

Tun2SocksWrapper::Tun2SocksWrapper(PacketBridge& bridge, SystemLog systemLog)
    : bridge_(bridge), systemLog_(std::move(systemLog)) {}

Tun2SocksWrapper::~Tun2SocksWrapper() {
  if (!stopAndJoin(std::chrono::seconds(3)) && tunnelThread_.joinable()) tunnelThread_.detach();
}

void Tun2SocksWrapper::initialize(std::string_view socksAddress, int tunMTU, bool enableMapDNS,
                                  std::optional<std::string> tunIPv6) {
  const auto parts = splitAll(socksAddress, ':');
  if (parts.size() != 2) throw Error(TunnelError::invalidConfig);
  const auto port = parseDecimal(parts[1]);
  if (!port) throw Error(TunnelError::invalidConfig);
  std::string yaml = "tunnel:\n  mtu: " + std::to_string(tunMTU) + "\n  ipv4: 198.18.0.1\n";
  if (tunIPv6) yaml += "  ipv6: '" + *tunIPv6 + "'\n";
  yaml += "\nsocks5:\n  address: '" + std::string(parts[0]) + "'\n  port: " + std::to_string(*port) + "\n  udp: 'udp'\n";
  if (enableMapDNS)
    yaml +=
        "mapdns:\n  address: 198.18.0.2\n  port: 53\n  network: 100.64.0.0\n  netmask: 255.192.0.0\n"
        "  cache-size: 10000\n";
  yaml += "misc:\n  log-level: 'info'";
  // Taken after the checks, so a rejected address leaves the earlier configuration in place.
  std::lock_guard lock(mutex_);
  configString_ = std::move(yaml);
}

void Tun2SocksWrapper::setTunnelFD(int fd) {
  std::lock_guard lock(mutex_);
  tunFD_ = fd;
}

std::string Tun2SocksWrapper::configString() const {
  std::lock_guard lock(mutex_);
  return configString_;
}

int Tun2SocksWrapper::tunFD() const {
  std::lock_guard lock(mutex_);
  return tunFD_;
}

void Tun2SocksWrapper::start() {
  std::unique_lock lock(mutex_);
  // Once this passes, threadMain() has cleared the flag and released mutex_, so joining the old
  // thread below cannot deadlock.
  if (isRunning_.load()) throw Error(TunnelError::alreadyRunning);
  if (configString_.empty()) throw Error(TunnelError::invalidConfig);
  if (tunFD_ < 0) {
    systemLog_("[Tun2Socks] ERROR: Invalid TUN FD: " + std::to_string(tunFD_));
    throw Error(TunnelError::initFailed);
  }
  // The log sink is called with mutex_ held, so it must not call back into methods that lock it.
  systemLog_("[Tun2Socks] Starting tunnel with TUN FD: " + std::to_string(tunFD_));
  systemLog_("[Tun2Socks] Config:\n" + configString_);
  // A thread of an earlier run that has ended is collected here.
  if (tunnelThread_.joinable()) tunnelThread_.join();
  // Set before the thread exists; otherwise a stopAndJoin() right after start() could see nothing
  // running.
  isRunning_.store(true);
  // A new handle for this run, so an earlier stop request does not carry over.
  stopHandle_.emplace();
  // The thread gets copies, so a later initialize() or setTunnelFD() affects the next run, not
  // this one.
  tunnelThread_ = std::thread(&Tun2SocksWrapper::threadMain, this, configString_, tunFD_, *stopHandle_);
}

void Tun2SocksWrapper::threadMain(std::string config, int fd, bridge::StopHandle stop) {
  ::pthread_setname_np(::pthread_self(), "Tun2SocksWrappe");  // names are cut at 15 characters
  systemLog_("[Tun2Socks] Thread started, calling hev_socks5_tunnel_main_from_str...");
  const int code = bridge_.run(config, fd, stop);
  systemLog_(code != 0 ? "[Tun2Socks] Tunnel exited with error code: " + std::to_string(code)
                       : std::string("[Tun2Socks] Tunnel exited normally"));
  // Clearing the flag under mutex_ keeps stopAndJoin() from missing the wake-up between its test
  // and its wait.
  std::lock_guard lock(mutex_);
  isRunning_.store(false);
  ended_.notify_all();
}

// Only asks the bridge to end and returns without waiting; with no run under way it does nothing.
void Tun2SocksWrapper::stop() {
  std::lock_guard lock(mutex_);
  if (isRunning_.load() && stopHandle_) stopHandle_->request_stop();
}

void Tun2SocksWrapper::cleanup() {
  // Called before the lock is taken, because stop() locks mutex_ itself. Unlike stopAndJoin(),
  // this method does not wait for the thread.
  stop();
  std::lock_guard lock(mutex_);
  if (tunnelThread_.joinable()) tunnelThread_.detach();
  tunFD_ = -1;
}

bool Tun2SocksWrapper::stopAndJoin(std::chrono::milliseconds limit) {
  stop();
  std::unique_lock lock(mutex_);
  // Returns true at once when nothing is running. On a timeout the thread and descriptor are left
  // as they are, so a later call can try again.
  if (!ended_.wait_for(lock, limit, [this] { return !isRunning_.load(); })) return false;
  // Moving the thread out under the lock gives it to one caller; the join then runs unlocked and
  // holds up nobody else.
  std::thread finished = std::move(tunnelThread_);
  tunFD_ = -1;
  lock.unlock();
  if (finished.joinable()) finished.join();
  return true;
}

// Read straight from the bridge, without mutex_ and without checking for a run.
Tun2SocksWrapper::Stats Tun2SocksWrapper::getStats() { return bridge_.stats(); }

}  // namespace sarn::tunnel
