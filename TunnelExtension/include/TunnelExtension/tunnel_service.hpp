// TunnelService: the platform's side of the packet-tunnel provider, as the daemon hosts it. It
// makes one provider per start, runs its entry points on threads of its own, applies the network
// settings the provider asks for, publishes the tunnel's status, and after every stop undoes the
// network settings and closes the tunnel interface. A start that fails, and a provider that cancels
// its tunnel, run the provider's stop (reason providerFailed) and end with that error.
#pragma once

#include "TunnelExtension/provider_log.hpp"
#include "TunnelExtension/serial_queue.hpp"

#include <platform/packet_tunnel.hpp>
#include <platform/tunnel_control/protocol.hpp>
#include <platform/tunnel_network.hpp>

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sarn::tunnel {

using platform::TunnelStatus;
using platform::VpnStatus;

class TunnelService : public std::enable_shared_from_this<TunnelService> {
 public:
  using ProviderFactory =
      std::function<std::shared_ptr<platform::PacketTunnelProvider>(std::shared_ptr<platform::PacketTunnelHost> host)>;
  using Observer = std::function<void(const TunnelStatus&)>;

  struct Dependencies {
    platform::TunnelNetwork* network = nullptr;
    ProviderFactory makeProvider;
    // Where the provider's entry points and the network work run; they may block.
    asio::any_io_executor systemThreads;
    WallClock clock = systemNow;
    // Runs before each start, on a system thread (the daemon pins its exit names there).
    std::function<void()> beforeStart;
    // After a stop: true when the packet bridge still runs; its tunnel interface then stays open.
    std::function<bool()> bridgeRunning;
    // Asks the process to end with this exit status (a bridge that never returned).
    std::function<void(int status)> fatal;
  };

  static std::shared_ptr<TunnelService> create(Dependencies dependencies);

  // Accepted unless a tunnel is starting or up (then nothing changes). A start while the tunnel
  // stops runs once the stop has finished.
  void start(nlohmann::json providerConfiguration, std::optional<nlohmann::json> options);
  // Runs the provider's stop; nothing when no tunnel runs or it already stops.
  void stop(platform::StopReason reason);
  TunnelStatus status() const;
  // True while a provider exists (from the start until its stop has finished).
  bool running() const;
  // Hands an app message to the provider; false (and `reply` not called) when no provider runs.
  // An empty `reply` asks for none.
  bool sendMessage(std::string data, std::function<void(std::optional<std::string>)> reply);
  // Called on every status change, in order, on a queue of the service's.
  void observe(Observer observer);
  // Stops a running tunnel; `done` is called once no tunnel runs (at once when none does).
  void shutdown(platform::StopReason reason, std::function<void()> done);

 private:
  struct Run;
  class RunHost;
  explicit TunnelService(Dependencies dependencies);

  void startCompleted(const std::shared_ptr<Run>& run, std::optional<platform::VpnError> error);
  void cancelled(const std::shared_ptr<Run>& run, std::optional<platform::VpnError> error);
  void beginStopLocked(const std::shared_ptr<Run>& run, platform::StopReason reason);
  void stopCompleted(const std::shared_ptr<Run>& run);
  void setStatusLocked(TunnelStatus info);
  double now() const;

  Dependencies deps_;
  SerialQueue notifications_;
  mutable std::mutex mutex_;
  TunnelStatus info_;
  std::shared_ptr<Run> run_;
  std::optional<std::pair<nlohmann::json, std::optional<nlohmann::json>>> restart_;
  std::vector<Observer> observers_;
  std::vector<std::function<void()>> whenIdle_;
};

}  // namespace sarn::tunnel
