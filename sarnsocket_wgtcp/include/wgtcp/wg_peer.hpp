// The client's one WireGuard peer (the server): a Tunnel plus one reusable output area, with every
// result copied out so it stays valid after later calls.
#pragma once

#include "wgtcp/error.hpp"
#include "wgtcp/keys.hpp"
#include "wgtcp/tunnel.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wgtcp {

struct WgOutput {
  enum class Kind { Done, Network, Tunnel };
  Kind kind = Kind::Done;
  std::vector<std::uint8_t> bytes;

  static WgOutput done() { return {}; }
};

class WgPeer {
 public:
  static Key public_key(const Key& private_key) { return wg::public_key(private_key); }

  WgPeer(const Key& private_key, const Key& peer_public_key, std::optional<Key> preshared_key,
         std::uint16_t persistent_keepalive, wg::TunnelClock clock = {});

  Result<WgOutput> encapsulate(std::span<const std::uint8_t> packet);
  Result<WgOutput> decapsulate(std::span<const std::uint8_t> message);
  // Appends every queued outgoing message; on error the messages appended before it stay.
  Result<void> drain_queued(std::vector<std::vector<std::uint8_t>>& out);
  Result<WgOutput> update_timers();
  Result<std::vector<std::uint8_t>> initiate_handshake();
  std::optional<std::chrono::nanoseconds> time_since_last_handshake() const;
  wg::Stats stats() const;

 private:
  wg::Tunnel tunnel_;
  std::vector<std::uint8_t> out_;
};

}  // namespace wgtcp
