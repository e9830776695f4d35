// Tun2SocksWrapper: the process-wide driver of the packet bridge. It builds the bridge's YAML
// configuration, runs the bridge on a thread named "Tun2SocksWrapper", and reads its counters.
#pragma once

#include "TunnelExtension/provider_log.hpp"

#include <packet_bridge/bridge.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace sarn::tunnel {

// The packet bridge: a run and its counters.
class PacketBridge {
 public:
  struct Counters {
    std::uint64_t txPackets = 0, txBytes = 0, rxPackets = 0, rxBytes = 0;
  };
  virtual ~PacketBridge() = default;
  // Runs the bridge on the calling thread until `stop` is requested (also before the run began);
  // 0 on a normal end.
  virtual int run(std::string_view config, int tunFd, const bridge::StopHandle& stop) = 0;
  virtual Counters stats() = 0;
};

// The packet_bridge library.
PacketBridge& hevPacketBridge();

class Tun2SocksWrapper {
 public:
  using Stats = PacketBridge::Counters;
  enum class TunnelError { initFailed, alreadyRunning, notRunning, invalidConfig };
  static std::string_view description(TunnelError error);
  // The error domain and code under which a TunnelError reaches the system.
  static constexpr std::string_view kErrorDomain = "Tun2SocksWrapper.TunnelError";

  class Error : public std::exception {
   public:
    explicit Error(TunnelError error) : error_(error) {}
    TunnelError error() const { return error_; }
    const char* what() const noexcept override { return description(error_).data(); }

   private:
    TunnelError error_;
  };

  // The process's one wrapper, over the packet bridge, logging to syslog.
  static Tun2SocksWrapper& shared();

  Tun2SocksWrapper(PacketBridge& bridge, SystemLog systemLog);
  ~Tun2SocksWrapper();
  Tun2SocksWrapper(const Tun2SocksWrapper&) = delete;
  Tun2SocksWrapper& operator=(const Tun2SocksWrapper&) = delete;

  // Builds the YAML text; throws invalidConfig (and keeps the earlier text) unless the SOCKS address
  // is host, colon, decimal port.
  void initialize(std::string_view socksAddress, int tunMTU, bool enableMapDNS, std::optional<std::string> tunIPv6);
  void setTunnelFD(int fd);
  // Starts the bridge thread and returns; throws alreadyRunning, invalidConfig or initFailed.
  void start();
  // Asks a running bridge to return; does not wait.
  void stop();
  // stop(), then forgets the thread and the descriptor.
  void cleanup();
  // Asks a running bridge to return and waits for its thread at most `limit`. True when no bridge
  // runs any more; the descriptor is then forgotten.
  bool stopAndJoin(std::chrono::milliseconds limit);
  Stats getStats();
  bool running() const { return isRunning_.load(); }

  std::string configString() const;
  int tunFD() const;

 private:
  void threadMain(std::string config, int fd, bridge::StopHandle stop);

  PacketBridge& bridge_;
  SystemLog systemLog_;
  std::atomic<bool> isRunning_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::thread tunnelThread_;
  // The stop of the run that is under way; made before its thread, so a stop is never lost.
  std::optional<bridge::StopHandle> stopHandle_;
  std::string configString_;
  int tunFD_ = -1;
};

}  // namespace sarn::tunnel
