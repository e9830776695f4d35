// What the tunnel daemon does for the control socket's requests. The server parses, checks and
// answers frames; the daemon implements this interface. Every call runs on the server's strand, so
// an implementation must not block there: long work belongs on the daemon's own executors.
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace sarn::platform {

class TunnelControlHandler {
 public:
  virtual ~TunnelControlHandler() = default;

  // The saved configurations in their saved order.
  virtual asio::awaitable<ControlResult<std::vector<TunnelConfiguration>>> loadPreferences() = 0;
  // Replaces the configuration with the same identifier, or adds it under a new identifier; the
  // answer is the configuration as stored. TunnelPreferencesStore implements the rules.
  virtual asio::awaitable<ControlResult<TunnelConfiguration>> savePreferences(TunnelConfiguration configuration) = 0;
  // Accepts a start (the status becomes connecting) or refuses it with no-configuration, disabled or
  // not-this-tunnel. A tunnel already starting or up: accepted, nothing changes.
  virtual asio::awaitable<ControlResult<void>> start(std::string identifier, std::optional<nlohmann::json> options) = 0;
  // Runs the stop of the tunnel (reason: the user asked).
  virtual asio::awaitable<ControlResult<void>> stop(std::string identifier) = 0;
  // The status of one configuration; invalid for an unknown identifier.
  virtual asio::awaitable<TunnelStatus> status(std::string identifier) = 0;
  // The status of every saved configuration (a subscriber's first picture).
  virtual asio::awaitable<std::vector<IdentifiedStatus>> statuses() = 0;
  // Hands a message to the running provider. With `wantsReply` the answer is the provider's reply
  // (none: no data); without it the call returns at once and the reply is dropped. not-running
  // when no provider runs.
  virtual asio::awaitable<ControlResult<std::optional<Bytes>>> message(std::string identifier, Bytes data,
                                                                       bool wantsReply) = 0;
  // Keeps the WireGuard-over-TCP profile (its private key included) where only the daemon reads it,
  // for the tunnel's next start; none removes it. Never logged, never answered back.
  virtual asio::awaitable<ControlResult<void>> setWgtcpProfile(std::optional<nlohmann::json> profile) = 0;
};

}  // namespace sarn::platform
