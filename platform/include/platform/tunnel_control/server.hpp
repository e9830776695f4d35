// The tunnel daemon's control socket: <shared directory>/tunnel.sock, mode 0660, the directory's
// group. Peers are admitted by their credentials (root, the daemon's own uid, members of that
// group); others are closed unanswered. Requests are answered by "id", possibly out of order, by a
// TunnelControlHandler; subscribers get status changes, a slow reader only the newest of each.
#pragma once

#include <platform/tunnel_control/handler.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <runtime/clock.hpp>

#include <asio/any_io_executor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::platform {

// The credentials of the process at the other end of a Unix socket, taken when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};
// SO_PEERCRED and SO_PEERGROUPS of a connected Unix socket; none when the kernel tells neither.
std::optional<PeerCredentials> peerCredentials(int fd);

// Who may use the control socket.
struct PeerPolicy {
  uid_t daemonUid = 0;
  gid_t group = 0;
  bool admits(const PeerCredentials& peer) const;
};

class TunnelControlServer {
 public:
  struct Options {
    std::filesystem::path directory;  // the shared directory
    std::string socketName = "tunnel.sock";
    std::size_t maxConnections = 16;
    std::size_t maxInFlight = 8;  // requests of one connection being handled at once
    std::chrono::steady_clock::duration frameTimeout = std::chrono::seconds(10);
    // A connection that sends nothing this long, with no request being handled and no
    // subscription, is closed: idle connections would otherwise hold every place in maxConnections.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    std::shared_ptr<rt::Clock> clock;  // the monotonic clock when empty
  };

  // Creates the socket in the directory and listens (accepting starts with start()). A stale socket
  // at the name is replaced; a live one, or anything that is not a socket, is refused.
  static ControlResult<std::shared_ptr<TunnelControlServer>> listen(asio::any_io_executor executor,
                                                                    std::shared_ptr<TunnelControlHandler> handler,
                                                                    Options options);
  ~TunnelControlServer();
  TunnelControlServer(const TunnelControlServer&) = delete;
  TunnelControlServer& operator=(const TunnelControlServer&) = delete;

  void start();
  // Pushes a status change to every subscriber. Call it after status() and statuses() report the
  // new value, so a subscriber that joins meanwhile misses nothing. Any thread.
  void publishStatus(std::string identifier, TunnelStatus status);
  // Stops accepting, closes every connection and removes the socket file if it is still ours, on
  // the server's strand (at once when called there). Requests being handled finish; their replies
  // are dropped. Any thread; the destructor does the same. A run time stopped before then leaves a
  // stale socket file, which the next listen() replaces.
  void close();

  // True once close() has taken effect. Any thread.
  bool closed() const;

  const std::filesystem::path& socketPath() const;
  const PeerPolicy& policy() const;
  // Connections open now (for tests and logs). Any thread.
  std::size_t connections() const;

  struct State;

 private:
  explicit TunnelControlServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace sarn::platform
