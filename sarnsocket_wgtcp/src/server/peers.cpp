/*
 * Keeps the registered peers and, for each, the carrier its traffic goes out on. The registry
 * finds a peer by public key, by index or by inner address, using three maps that each have their
 * own mutex. Those locks are taken one after another and not nested, so a lookup during an add or
 * remove can see a peer in one map and not yet in another. Peers are shared pointers, so one that
 * has been looked up outlives its removal.
 */
#include "wgtcp/server/peers.hpp"

#include <cstring>

namespace wgtcp::server {

std::string Peer::label() const { return wg::key_to_base64(public_key).substr(0, 8) + "\xE2\x80\xA6"; }

void Peer::set_carrier(const SocketAddr& addr, Transport transport, Outbound outbound, std::uint64_t generation) {
  std::optional<CarrierHandle> released;  // released after the lock, so a closing queue wakes nobody under it
  {
    std::lock_guard lock(carrier_mutex_);
    if (!carrier_) {
      carrier_ = CarrierHandle{addr, transport, std::move(outbound), generation};
      return;
    }
    // Generations order the carriers: with 7 in place, a late call carrying 5 is dropped.
    if (carrier_->generation > generation) return;
    if (carrier_->addr == addr && carrier_->transport == transport) return;
    released = std::move(carrier_);
    // Moving from an optional leaves it engaged with a moved-from value, so the new carrier must
    // be stored before the lock goes.
    carrier_ = CarrierHandle{addr, transport, std::move(outbound), generation};
  }
}

// Returns a copy, so the caller can use the handle without holding the lock.
std::optional<CarrierHandle> Peer::carrier() const {
  std::lock_guard lock(carrier_mutex_);
  return carrier_;
}

PeerRegistry::KeyBytes PeerRegistry::bytes_of(const Key& k) {
  KeyBytes b;
  std::memcpy(b.data(), k.data(), 32);
  return b;
}

PeerRegistry::PeerRegistry(const Key& server_private_key, wg::TunnelClock clock)
    : server_private_(server_private_key), server_public_(wg::public_key(server_private_key)), clock_(std::move(clock)) {}

// Raises the counter and never lowers it: from 5, a request for 9 gives 9 and a request for 3
// changes nothing. A failed exchange reloads cur, so the test is repeated against the latest
// value.
void PeerRegistry::advance_next_index(std::uint32_t next) {
  std::uint32_t cur = next_index_.load();
  while (cur < next && !next_index_.compare_exchange_weak(cur, next)) {
  }
}

Result<std::shared_ptr<Peer>> PeerRegistry::add_peer(const Key& public_key, const asio::ip::address& inner_ip,
                                                     std::optional<Key> preshared_key) {
  if (public_key == server_public_) return Error("peer public key equals the server's own key");
  // Take the next index; the counter stops just past the limit instead of wrapping around.
  std::uint32_t index = next_index_.load();
  // A failed exchange reloads index, so the limit is checked again for each candidate and two
  // callers cannot take the same one.
  do {
    if (index > kMaxPeerIndex) return Error("peer index space exhausted (2^24); shard across servers");
  } while (!next_index_.compare_exchange_weak(index, index + 1));

  auto tunnel = std::make_unique<wg::Tunnel>(server_private_, public_key, std::move(preshared_key), std::nullopt,
                                             index, nullptr, clock_);
  auto peer = std::make_shared<Peer>(public_key, std::move(tunnel), index, inner_ip);
  // An earlier peer with this key is taken out of all three maps first; otherwise its old index
  // and inner address would still lead to it.
  remove_peer(public_key);
  {
    std::lock_guard lock(by_key_mutex_);
    by_key_[bytes_of(public_key)] = peer;
  }
  {
    std::lock_guard lock(by_index_mutex_);
    by_index_[index] = peer;
  }
  {
    std::lock_guard lock(by_inner_mutex_);
    // A peer already on this inner address loses the route to the new one but can still be found
    // by key and index.
    by_inner_[inner_ip] = peer;
  }
  return peer;
}

bool PeerRegistry::remove_peer(const Key& public_key) {
  // Declared outside the locked blocks, so if this is the last reference, the peer is destroyed
  // after the locks are released.
  std::shared_ptr<Peer> gone;
  {
    std::lock_guard lock(by_key_mutex_);
    auto it = by_key_.find(bytes_of(public_key));
    if (it == by_key_.end()) return false;
    gone = std::move(it->second);
    by_key_.erase(it);
  }
  // Only entries that still name the removed peer go: another peer on the same inner address
  // keeps its route.
  {
    std::lock_guard lock(by_index_mutex_);
    auto it = by_index_.find(gone->index);
    if (it != by_index_.end() && it->second == gone) by_index_.erase(it);
  }
  {
    std::lock_guard lock(by_inner_mutex_);
    auto it = by_inner_.find(gone->inner_ip);
    if (it != by_inner_.end() && it->second == gone) by_inner_.erase(it);
  }
  return true;
}

std::shared_ptr<Peer> PeerRegistry::by_pubkey(const Key& public_key) const {
  std::lock_guard lock(by_key_mutex_);
  auto it = by_key_.find(bytes_of(public_key));
  return it == by_key_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> PeerRegistry::by_receiver_idx(std::uint32_t receiver_index) const {
  std::lock_guard lock(by_index_mutex_);
  // The low 8 bits do not select the peer: 0x00000503 leads to index 5. Only 24 bits remain for
  // the index, hence the limit in add_peer.
  auto it = by_index_.find(receiver_index >> 8);
  return it == by_index_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> PeerRegistry::by_inner_ip(const asio::ip::address& inner_ip) const {
  std::lock_guard lock(by_inner_mutex_);
  auto it = by_inner_.find(inner_ip);
  return it == by_inner_.end() ? nullptr : it->second;
}

std::size_t PeerRegistry::len() const {
  std::lock_guard lock(by_key_mutex_);
  return by_key_.size();
}

// Copies the pointers under the lock, so the caller can do slow work on each peer without blocking
// the registry.
std::vector<std::shared_ptr<Peer>> PeerRegistry::snapshot() const {
  std::lock_guard lock(by_key_mutex_);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(by_key_.size());
  for (const auto& [k, p] : by_key_) out.push_back(p);
  return out;
}

}  // namespace wgtcp::server
