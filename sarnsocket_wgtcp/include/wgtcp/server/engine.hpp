// A server's WireGuard message processing, independent of how messages travel: finds the peer of
// each received message, lets its tunnel state process it, encrypts packets for a chosen peer and
// runs every peer's timers.
#pragma once

#include "wgtcp/error.hpp"
#include "wgtcp/server/peers.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wgtcp::server {

struct Ingress {
  enum class Kind { Done, Reply, Inner };
  Kind kind = Kind::Done;
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<Peer> peer;  // Inner only

  // "Done", "Reply(<n> bytes)", "Inner(<label>, <n> bytes)"; never the contents.
  std::string debug() const;
};

class Engine {
 public:
  explicit Engine(std::shared_ptr<PeerRegistry> registry) : registry_(std::move(registry)) {}

  Result<std::shared_ptr<Peer>> identify(std::span<const std::uint8_t> message) const;
  Result<Ingress> ingress(std::span<const std::uint8_t> message);
  Result<std::optional<std::vector<std::uint8_t>>> egress(Peer& peer, std::span<const std::uint8_t> packet);
  void tick_timers(std::vector<std::pair<std::shared_ptr<Peer>, std::vector<std::uint8_t>>>& out);

  std::uint64_t messages_in() const { return messages_in_.load(); }
  std::uint64_t handshake_inits() const { return handshake_inits_.load(); }
  std::uint64_t unidentified() const { return unidentified_.load(); }
  std::uint64_t malformed() const { return malformed_.load(); }
  PeerRegistry& registry() { return *registry_; }

 private:
  std::shared_ptr<PeerRegistry> registry_;
  std::atomic<std::uint64_t> messages_in_{0}, handshake_inits_{0}, unidentified_{0}, malformed_{0};
};

}  // namespace wgtcp::server
