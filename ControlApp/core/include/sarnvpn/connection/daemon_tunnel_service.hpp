// The VPN preferences and tunnel sessions over the tunnel daemon's control socket. The client runs
// on the run time; answers and status changes are handed to the main queue, where this object's
// own state (the last status of each configuration, their providers) lives.
//
// The daemon absent reads as a machine without a tunnel: every status disconnected, messages
// without data, preferences and starts refused with "The tunnel service is not running.". The
// client reconnects every 2 seconds and reads the statuses again.
#pragma once

#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/connection/vpn_preferences.hpp>

#include <platform/tunnel_control/client.hpp>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace sarn::app {

class DaemonTunnelService final : public VpnPreferences,
                                  public TunnelSession,
                                  public std::enable_shared_from_this<DaemonTunnelService> {
 public:
  // `queue` must outlive the run time that drives `client`.
  static std::shared_ptr<DaemonTunnelService> create(MainQueue& queue, std::shared_ptr<platform::TunnelControlClient> client);
  ~DaemonTunnelService() override;
  DaemonTunnelService(const DaemonTunnelService&) = delete;
  DaemonTunnelService& operator=(const DaemonTunnelService&) = delete;

  // VpnPreferences. A load also reads the status of each configuration the daemon has not pushed
  // yet, so that a configuration's status is known when its load completes.
  void loadAll(Done<Configurations> done) override;
  void save(TunnelConfiguration configuration, Done<TunnelConfiguration> done) override;
  void load(std::string identifier, Done<TunnelConfiguration> done) override;

  // TunnelSession
  SessionStatus status(const std::string& identifier) const override;
  void start(const std::string& identifier, std::function<void(ControlResult<void>)> done) override;
  void stop(const std::string& identifier) override;
  void sendMessage(const std::string& identifier, Bytes message, std::function<void(std::optional<Bytes>)> done) override;
  void observe(StatusHandler handler) override;
  void setWgtcpProfile(std::optional<nlohmann::json> profile, std::function<void(ControlResult<void>)> done) override;

  const std::shared_ptr<platform::TunnelControlClient>& client() const { return client_; }

  struct Loaded {
    ControlResult<Configurations> configurations;
    std::map<std::string, platform::TunnelStatus> statuses;
  };

 private:
  DaemonTunnelService(MainQueue& queue, std::shared_ptr<platform::TunnelControlClient> client);
  template <typename T>
  void run(asio::awaitable<T> op, std::function<void(T)> done);
  void remember(const Configurations& list);
  void remember(const TunnelConfiguration& c);
  void onStatus(platform::IdentifiedStatus s);
  void deliverEvents();

  MainQueue& queue_;
  std::shared_ptr<platform::TunnelControlClient> client_;

  // Main queue only.
  std::map<std::string, SessionStatus> statuses_;
  std::set<std::string> pushed_;  // identifiers whose status came from the daemon's pushes
  std::map<std::string, std::string> providers_;
  std::set<std::string> lookedUp_;  // unknown identifiers already looked for
  std::deque<platform::IdentifiedStatus> events_;
  bool resolving_ = false;
  StatusHandler handler_;
  bool watching_ = false;
};

}  // namespace sarn::app
