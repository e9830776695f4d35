// A server's table of the WireGuard peers it accepts: by public key, by 24-bit peer index (the
// upper bits of every session index) and by inner address.
#pragma once

#include "wgtcp/error.hpp"
#include "wgtcp/keys.hpp"
#include "wgtcp/server/listener.hpp"
#include "wgtcp/tunnel.hpp"

#include <asio/ip/address.hpp>
#include <runtime/channel.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace wgtcp::server {

inline constexpr std::uint32_t kMaxPeerIndex = 0xFFFFFF;

using Outbound = sarn::rt::Sender<std::vector<std::uint8_t>>;

struct CarrierHandle {
  SocketAddr addr;
  Transport transport = Transport::tcp;
  Outbound outbound;
  std::uint64_t generation = 0;
};

class Peer {
 public:
  Peer(const Key& public_key, std::unique_ptr<wg::Tunnel> tunnel, std::uint32_t index, asio::ip::address inner_ip)
      : public_key(public_key), index(index), inner_ip(inner_ip), tunnel_(std::move(tunnel)) {}

  const Key public_key;
  const std::uint32_t index;
  const asio::ip::address inner_ip;

  // "<first 8 Base64 characters>…"
  std::string label() const;
  void set_carrier(const SocketAddr& addr, Transport transport, Outbound outbound, std::uint64_t generation);
  std::optional<CarrierHandle> carrier() const;

  // Runs `fn(tunnel, area)` with the tunnel state locked; `area` is the peer's output buffer
  // (wg::MAX_OUTPUT bytes), kept for its lifetime so no packet allocates or clears one.
  template <typename F>
  decltype(auto) with_tunnel(F&& fn) {
    std::lock_guard lock(tunnel_mutex_);
    return fn(*tunnel_, std::span<std::uint8_t>(area_));
  }

 private:
  std::mutex tunnel_mutex_;
  std::unique_ptr<wg::Tunnel> tunnel_;
  std::vector<std::uint8_t> area_ = std::vector<std::uint8_t>(wg::MAX_OUTPUT);
  mutable std::mutex carrier_mutex_;
  std::optional<CarrierHandle> carrier_;
};

class PeerRegistry {
 public:
  explicit PeerRegistry(const Key& server_private_key, wg::TunnelClock clock = {});
  PeerRegistry(const PeerRegistry&) = delete;
  PeerRegistry& operator=(const PeerRegistry&) = delete;

  Result<std::shared_ptr<Peer>> add_peer(const Key& public_key, const asio::ip::address& inner_ip,
                                         std::optional<Key> preshared_key);
  bool remove_peer(const Key& public_key);
  std::shared_ptr<Peer> by_pubkey(const Key& public_key) const;
  std::shared_ptr<Peer> by_receiver_idx(std::uint32_t receiver_index) const;
  std::shared_ptr<Peer> by_inner_ip(const asio::ip::address& inner_ip) const;
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  std::vector<std::shared_ptr<Peer>> snapshot() const;

  const Key& server_private_key() const { return server_private_; }
  const Key& server_public_key() const { return server_public_; }
  // Continues a numbering at `next` (never lowers it); lets a restarted server or a test start
  // further along the index space.
  void advance_next_index(std::uint32_t next);

 private:
  using KeyBytes = std::array<std::uint8_t, 32>;
  static KeyBytes bytes_of(const Key& k);

  Key server_private_;
  Key server_public_;
  wg::TunnelClock clock_;
  std::atomic<std::uint32_t> next_index_{1};
  mutable std::mutex by_key_mutex_, by_index_mutex_, by_inner_mutex_;
  std::map<KeyBytes, std::shared_ptr<Peer>> by_key_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Peer>> by_index_;
  std::map<asio::ip::address, std::shared_ptr<Peer>> by_inner_;
};

}  // namespace wgtcp::server
