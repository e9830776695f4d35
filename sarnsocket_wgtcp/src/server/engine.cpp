/*
 * Connects WireGuard messages on the carrier side with IP packets on the inner side. An incoming
 * message is first matched to a registered peer, then decapsulated by that peer's tunnel, and an
 * inner packet must carry the peer's allocated source address before it is passed on. Outgoing
 * packets and timer ticks go through the same tunnels and yield bytes for the network. Tunnels are
 * reached through with_tunnel, which lends a scratch area, so results are copied out inside the
 * callback.
 */
#include "wgtcp/server/engine.hpp"

namespace wgtcp::server {

namespace {

// Does no bounds check; the caller must know that at + 4 bytes exist.
std::uint32_t le32(std::span<const std::uint8_t> m, std::size_t at) {
  return std::uint32_t(m[at]) | std::uint32_t(m[at + 1]) << 8 | std::uint32_t(m[at + 2]) << 16 |
         std::uint32_t(m[at + 3]) << 24;
}

bool well_formed(std::span<const std::uint8_t> m, std::uint32_t& type) {
  if (m.size() < 4) return false;
  // The type is read as a full 32-bit word, so a nonzero value in any of the three bytes after the
  // first falls to the default case and is refused.
  type = le32(m, 0);
  switch (type) {
    case 1: return m.size() == wg::HANDSHAKE_INIT_SIZE;
    case 2: return m.size() == wg::HANDSHAKE_RESP_SIZE;
    case 3: return m.size() == wg::COOKIE_REPLY_SIZE;
    case 4: return m.size() >= wg::DATA_OVERHEAD;
    default: return false;
  }
}

}  // namespace

std::string Ingress::debug() const {
  switch (kind) {
    case Kind::Done: return "Done";
    case Kind::Reply: return "Reply(" + std::to_string(bytes.size()) + " bytes)";
    case Kind::Inner: return "Inner(" + (peer ? peer->label() : std::string()) + ", " + std::to_string(bytes.size()) + " bytes)";
  }
  return "Done";
}

// Finds the peer without touching its tunnel. Responses, cookie replies and data name a receiver
// index, whereas an initiation carries none, so its sender's static key has to be recovered with
// the server's private key and looked up.
Result<std::shared_ptr<Peer>> Engine::identify(std::span<const std::uint8_t> m) const {
  std::uint32_t type = 0;
  if (!well_formed(m, type)) {
    return Error("malformed WireGuard message: " + std::string(wg::to_string(wg::WgError::InvalidPacket)));
  }
  std::shared_ptr<Peer> peer;
  switch (type) {
    case 1: {
      auto h = wg::parse_handshake_anon(registry_->server_private_key(), registry_->server_public_key(), m);
      if (auto* e = std::get_if<wg::WgError>(&h)) {
        return Error("anonymous handshake parse failed: " + std::string(wg::to_string(*e)));
      }
      peer = registry_->by_pubkey(std::get<wg::HalfHandshake>(h).peer_static_public);
      if (!peer) return Error("handshake from unregistered peer");
      return peer;
    }
    case 2:
      // A response carries its sender's index at byte 4 and ours at byte 8; cookie replies and
      // data packets have ours at byte 4.
      peer = registry_->by_receiver_idx(le32(m, 8));
      if (!peer) return Error("handshake response for unknown index");
      return peer;
    case 3:
      peer = registry_->by_receiver_idx(le32(m, 4));
      if (!peer) return Error("cookie reply for unknown index");
      return peer;
    default:
      peer = registry_->by_receiver_idx(le32(m, 4));
      if (!peer) return Error("data packet for unknown index");
      return peer;
  }
}

Result<Ingress> Engine::ingress(std::span<const std::uint8_t> m) {
  messages_in_.fetch_add(1, std::memory_order_relaxed);
  // The size is compared first, so that le32 does not read past a message shorter than four bytes.
  if (m.size() == wg::HANDSHAKE_INIT_SIZE && le32(m, 0) == 1) handshake_inits_.fetch_add(1, std::memory_order_relaxed);
  auto peer = identify(m);
  if (!peer) {
    // The counter is chosen by a word in the error text, so the wording in identify must keep
    // "malformed" for the counts to stay right.
    if (peer.error().message().find("malformed") != std::string::npos) {
      malformed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      unidentified_.fetch_add(1, std::memory_order_relaxed);
    }
    return peer.error();
  }
  Ingress out;
  asio::ip::address source;
  // A return inside the callback would leave only the callback, so a failure is carried out
  // through this variable.
  std::optional<Error> error;
  (*peer)->with_tunnel([&](wg::Tunnel& t, std::span<std::uint8_t> area) {
    auto r = t.decapsulate(m, area);
    using K = wg::TunnResult::Kind;
    switch (r.kind) {
      case K::Done: break;
      case K::Err: error = Error("decapsulate: " + std::string(wg::to_string(r.error))); break;
      case K::WriteToNetwork:
        out.kind = Ingress::Kind::Reply;
        out.bytes.assign(r.data.begin(), r.data.end());
        break;
      case K::WriteToTunnelV4:
      case K::WriteToTunnelV6:
        out.kind = Ingress::Kind::Inner;
        out.bytes.assign(r.data.begin(), r.data.end());
        source = r.source;
        break;
    }
  });
  if (error) return *error;
  if (out.kind == Ingress::Kind::Inner) {
    // The anti-spoofing step: a peer may only send from the address it was given.
    if (source != (*peer)->inner_ip) {
      return Error("peer " + (*peer)->label() + " sourced " + source.to_string() + " but is allocated " +
                   (*peer)->inner_ip.to_string());
    }
    // Set for inner packets only, and after the address check, so a caller that sees a peer here
    // knows the source matched.
    out.peer = *peer;
  }
  return out;
}

// Has three outcomes: an error, a message to send, or an empty optional inside a successful result
// when the tunnel produced nothing for the network.
Result<std::optional<std::vector<std::uint8_t>>> Engine::egress(Peer& peer, std::span<const std::uint8_t> packet) {
  return peer.with_tunnel([&](wg::Tunnel& t, std::span<std::uint8_t> area) -> Result<std::optional<std::vector<std::uint8_t>>> {
    auto r = t.encapsulate(packet, area);
    using K = wg::TunnResult::Kind;
    if (r.kind == K::Err) return Error("encapsulate: " + std::string(wg::to_string(r.error)));
    if (r.kind == K::WriteToNetwork) return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(r.data.begin(), r.data.end()));
    return std::optional<std::vector<std::uint8_t>>();
  });
}

// Appends to out without clearing it. The loop runs over a snapshot, so the registry's lock is not
// held while tunnels work, and a peer removed meanwhile stays alive until the pass ends. Results
// other than network output add nothing.
void Engine::tick_timers(std::vector<std::pair<std::shared_ptr<Peer>, std::vector<std::uint8_t>>>& out) {
  for (auto& peer : registry_->snapshot()) {
    peer->with_tunnel([&](wg::Tunnel& t, std::span<std::uint8_t> area) {
      auto r = t.update_timers(area);
      if (r.kind == wg::TunnResult::Kind::WriteToNetwork) out.emplace_back(peer, std::vector<std::uint8_t>(r.data.begin(), r.data.end()));
    });
  }
}

}  // namespace wgtcp::server
