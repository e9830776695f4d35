// The app's side of the tunnel daemon's control socket, shared by the desktop app and sarnvpn-ctl.
// One connection carries every request (answers matched by "id") and the status subscription. The
// daemon must run as root (or the uid a test names). While the daemon is absent, closed its end,
// stopped answering or broke the protocol, the answers are those of a machine without a tunnel:
// status disconnected without a date, messages without data, stop done, and preferences and start
// refused with "The tunnel service is not running.".
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <runtime/clock.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::platform {

class TunnelControlClient {
 public:
  struct Options {
    std::filesystem::path socketPath;
    uid_t daemonUid = 0;  // besides root, the uid the daemon may run as
    std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration reconnectInterval = std::chrono::seconds(2);
    std::shared_ptr<rt::Clock> clock;  // the monotonic clock when empty
  };
  // Called on the client's strand with each status that differs from the last one delivered for
  // its identifier: the subscription's first picture, pushed changes, and disconnected (no date)
  // for every known identifier when the daemon goes away.
  using StatusHandler = std::function<void(const IdentifiedStatus&)>;

  static std::shared_ptr<TunnelControlClient> create(asio::any_io_executor executor, Options options);
  ~TunnelControlClient();
  TunnelControlClient(const TunnelControlClient&) = delete;
  TunnelControlClient& operator=(const TunnelControlClient&) = delete;

  // Keeps a subscription: connects now, and after every loss again each reconnect interval,
  // re-reading the statuses each time. Call once; `onStatus` stays for the client's life.
  void watch(StatusHandler onStatus);
  // Ends the connection and the watch; requests after this get the absent daemon's answers. Once
  // it returns, the status handler is not called again. Any thread.
  void close();

  asio::awaitable<ControlResult<std::vector<TunnelConfiguration>>> loadPreferences();
  asio::awaitable<ControlResult<TunnelConfiguration>> savePreferences(TunnelConfiguration configuration);
  asio::awaitable<ControlResult<void>> start(std::string identifier, std::optional<nlohmann::json> options = {});
  asio::awaitable<ControlResult<void>> stop(std::string identifier);
  asio::awaitable<ControlResult<TunnelStatus>> status(std::string identifier);
  // Hands the WireGuard-over-TCP profile to the daemon (none: removes the one it keeps).
  asio::awaitable<ControlResult<void>> setWgtcpProfile(std::optional<nlohmann::json> profile);
  // The provider's reply (none: no data). Without `wantsReply` the answer is none as soon as the
  // daemon took the message.
  asio::awaitable<ControlResult<std::optional<Bytes>>> message(std::string identifier, Bytes data, bool wantsReply = true);

  // One request as given (its "id" is set here); the reply object when "ok" is true. Failures carry
  // the daemon's code, or no-daemon when it could not be reached, did not answer in time or broke
  // the protocol. For the protocol's low-level tool.
  asio::awaitable<ControlResult<nlohmann::json>> request(nlohmann::json body);

  // True while a connection to the daemon is open. Any thread.
  bool connected() const;
  asio::any_io_executor executor() const;

  struct State;

 private:
  explicit TunnelControlClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace sarn::platform
