// The system's VPN preferences and tunnel sessions as the tunnel controller sees them: the saved
// tunnel configurations, and for each one a session that starts and stops the tunnel, reports its
// status and carries provider messages. On Linux both are the tunnel daemon's control socket;
// tests use an in-memory double. Completions and status changes arrive on the main queue.
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

using platform::Bytes;
using platform::ControlFailure;
using platform::ControlResult;
using platform::TunnelConfiguration;
using platform::VpnStatus;

class VpnPreferences {
 public:
  using Configurations = std::vector<TunnelConfiguration>;
  template <typename T>
  using Done = std::function<void(ControlResult<T>)>;

  virtual ~VpnPreferences() = default;
  // Every saved configuration, in saved order.
  virtual void loadAll(Done<Configurations> done) = 0;
  // Saves a configuration (one without an identifier gets a new one); the answer is it as stored.
  virtual void save(TunnelConfiguration configuration, Done<TunnelConfiguration> done) = 0;
  // Reads one saved configuration again.
  virtual void load(std::string identifier, Done<TunnelConfiguration> done) = 0;

  // Whether a configuration is this tunnel's: its provider bundle identifier is exactly `bundleID`.
  static bool isTunnel(const TunnelConfiguration& c, std::string_view bundleID) {
    return c.providerBundleIdentifier == bundleID;
  }
  // The first of the tunnel's configurations in `list`, or none.
  static const TunnelConfiguration* firstTunnel(const Configurations& list, std::string_view bundleID) {
    for (const auto& c : list)
      if (isTunnel(c, bundleID)) return &c;
    return nullptr;
  }
};

// One configuration's connection status: the status and when the tunnel came up.
struct SessionStatus {
  VpnStatus status = VpnStatus::disconnected;
  std::optional<platform::Date> connectedDate;
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// A status change of one configuration's session, with the provider bundle identifier of that
// configuration (empty when it is not known).
struct SessionStatusChange {
  std::string identifier;
  std::string providerBundleIdentifier;
  SessionStatus status;
  friend bool operator==(const SessionStatusChange&, const SessionStatusChange&) = default;
};

class TunnelSession {
 public:
  using StatusHandler = std::function<void(const SessionStatusChange&)>;

  virtual ~TunnelSession() = default;
  // The last known status of a configuration's session (disconnected when nothing is known).
  virtual SessionStatus status(const std::string& identifier) const = 0;
  // Starts the tunnel of a configuration with no options; the answer says whether it was accepted.
  virtual void start(const std::string& identifier, std::function<void(ControlResult<void>)> done) = 0;
  // Stops the tunnel of a configuration; the status follows through the handler.
  virtual void stop(const std::string& identifier) = 0;
  // Sends a provider message; the reply is none for no data, a failed send, or no running tunnel.
  virtual void sendMessage(const std::string& identifier, Bytes message,
                           std::function<void(std::optional<Bytes>)> done) = 0;
  // Where status changes go from now on (replaces an earlier handler).
  virtual void observe(StatusHandler handler) = 0;
  // Hands the WireGuard-over-TCP profile, private key included, to the tunnel service for its next
  // start; none removes the one it keeps. The profile goes nowhere else.
  virtual void setWgtcpProfile(std::optional<nlohmann::json> profile, std::function<void(ControlResult<void>)> done) = 0;
};

}  // namespace sarn::app
