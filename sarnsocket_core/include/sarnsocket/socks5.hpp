// The local SOCKS5 front: one session per accepted client, from the greeting to the relay, and the
// UDP association. The lifecycle binds the listener and runs serve_client for each connection.
#pragma once

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/config.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/lifecycle.hpp"
#include "sarnsocket/mux.hpp"
#include "sarnsocket/noise.hpp"
#include "sarnsocket/socks5_wire.hpp"

#include <runtime/clock.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace ss::socks5 {

inline constexpr std::chrono::seconds kMuxConnectLimit{10};
inline constexpr std::chrono::seconds kUdpAssociateLimit{10};

// Timing knobs, production values by default; tests shorten them or bring a manual clock.
struct FrontOptions {
  std::shared_ptr<sarn::rt::Clock> clock;  // empty: the steady clock
  std::chrono::milliseconds mux_connect_limit{kMuxConnectLimit};
  std::chrono::milliseconds udp_associate_limit{kUdpAssociateLimit};
  mux::PoolOptions pool;  // the run's carrier pool
  // The core's state: the sessions' time zone and client id, the connection count and the active
  // carrier. Empty: the front keeps one of its own. The pool is told of new carriers through it too.
  std::shared_ptr<core::CoreState> state;
  // Dials a carrier of its own; empty: tunnel::open_carrier, not multiplexed.
  std::function<asio::awaitable<tunnel::Carrier>(std::string tz, std::string cid, config::Endpoint endpoint,
                                                 noise::Key key)>
      dial_own;
  // The run's I/O contexts in turn, for sessions that relay beside their carrier's first one (see
  // mux::place_relay); empty: such a session relays on the context it was accepted on.
  std::function<asio::any_io_executor()> spread;
};

// The one upstream of a core run, shared by every session.
class Upstream {
 public:
  Upstream(std::vector<config::Endpoint> endpoints, noise::Key server_key, std::size_t active, bool mux,
           FrontOptions options = {});

  const std::vector<config::Endpoint>& endpoints() const { return endpoints_; }
  const noise::Key& server_key() const { return server_key_; }
  std::size_t active() const { return active_.load(); }
  void set_active(std::size_t i) { active_.store(i); }
  bool mux() const { return mux_; }
  mux::MuxPool& pool() { return *pool_; }
  const FrontOptions& options() const { return options_; }
  core::CoreState& state() const { return *options_.state; }
  sarn::rt::Clock& clock() const { return *clock_; }
  // The active endpoint's label, empty when the active index is out of range.
  std::string active_label() const;

 private:
  std::vector<config::Endpoint> endpoints_;
  noise::Key server_key_;
  std::atomic<std::size_t> active_;
  bool mux_;
  FrontOptions options_;  // before pool_: the pool is made from options_.pool
  std::shared_ptr<mux::MuxPool> pool_;
  std::shared_ptr<sarn::rt::Clock> clock_;
};

// The decision after a failed multiplexed attempt.
enum class MuxFailure { Refuse = 0, Fail = 1, FallBack = 2 };
MuxFailure mux_failure(const std::exception_ptr& error, bool protected_session);

// Task body for one accepted client; the result is discarded and the connection closed.
asio::awaitable<void> serve_client(asio::ip::tcp::socket client, std::shared_ptr<Upstream> upstream);

// One session; throws the IoError that ended it.
asio::awaitable<void> handle_client(asio::ip::tcp::socket client, std::shared_ptr<Upstream> upstream);
// The same over any stream; `peer` is the client's address (UDP datagrams are taken only from it).
asio::awaitable<void> handle_session(std::unique_ptr<ByteStream> client, asio::ip::address peer,
                                     std::shared_ptr<Upstream> upstream);

// Sends a reply to the client; a client already gone is no error.
asio::awaitable<void> send_quietly(ByteStream& client, Reply r);

// The UDP association of a session whose request was UDP ASSOCIATE. `client_address` is where the
// control connection comes from: only datagrams from that address are relayed.
asio::awaitable<void> udp_associate(ByteStream& client, asio::ip::address client_address,
                                    std::shared_ptr<Upstream> upstream);

// The front of one core run, for the lifecycle's accept loop.
std::shared_ptr<core::Front> make_front(const config::EndpointPlan& plan, std::size_t active, FrontOptions options = {});

}  // namespace ss::socks5
