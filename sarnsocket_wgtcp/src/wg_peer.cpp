/*
 * Wraps a Tunnel for callers that want owned byte vectors and Result errors instead of spans into
 * a buffer they supply. Each call lets the tunnel write into the one shared buffer out_, then
 * copies the result out before the next call overwrites it. That buffer also means calls on one
 * WgPeer must not overlap.
 */
#include "wgtcp/wg_peer.hpp"

namespace wgtcp {

namespace {

Error kind_error(const char* prefix, wg::WgError e) { return Error(std::string(prefix) + std::string(wg::to_string(e))); }

std::vector<std::uint8_t> copy_out(std::span<const std::uint8_t> d) { return std::vector<std::uint8_t>(d.begin(), d.end()); }

}  // namespace

// Uses tunnel index 0 and passes no rate limiter, so the tunnel creates its own. A keep-alive of 0
// turns persistent keep-alives off.
WgPeer::WgPeer(const Key& private_key, const Key& peer_public_key, std::optional<Key> preshared_key,
               std::uint16_t persistent_keepalive, wg::TunnelClock clock)
    : tunnel_(private_key, peer_public_key, std::move(preshared_key), persistent_keepalive, 0, nullptr, std::move(clock)),
      out_(wg::MAX_OUTPUT, 0) {}

Result<WgOutput> WgPeer::encapsulate(std::span<const std::uint8_t> packet) {
  auto r = tunnel_.encapsulate(packet, out_);
  using K = wg::TunnResult::Kind;
  switch (r.kind) {
    case K::Err: return kind_error("encapsulate: ", r.error);
    case K::WriteToNetwork: return WgOutput{WgOutput::Kind::Network, copy_out(r.data)};
    // Done also covers a packet that was queued because no session is ready; drain_queued sends it
    // later.
    default: return WgOutput::done();
  }
}

// A Network result is a reply that must be sent to the peer, a Tunnel result is a decrypted inner
// packet. After a handshake completes, call drain_queued for the packets that waited.
Result<WgOutput> WgPeer::decapsulate(std::span<const std::uint8_t> message) {
  if (message.empty()) return WgOutput::done();  // an empty message would release the queue; that is drain_queued's job
  auto r = tunnel_.decapsulate(message, out_);
  using K = wg::TunnResult::Kind;
  switch (r.kind) {
    case K::Err: return kind_error("decapsulate: ", r.error);
    case K::WriteToNetwork: return WgOutput{WgOutput::Kind::Network, copy_out(r.data)};
    case K::WriteToTunnelV4:
    case K::WriteToTunnelV6: return WgOutput{WgOutput::Kind::Tunnel, copy_out(r.data)};
    default: return WgOutput::done();
  }
}

// Appends to out and does not clear it. Each round removes one packet from the queue, so the loop
// ends; on an error, the messages already appended remain and should still be sent.
Result<void> WgPeer::drain_queued(std::vector<std::vector<std::uint8_t>>& out) {
  using K = wg::TunnResult::Kind;
  for (;;) {
    auto r = tunnel_.decapsulate({}, out_);
    if (r.kind == K::Err) return kind_error("drain queued: ", r.error);
    if (r.kind != K::WriteToNetwork) return {};
    out.push_back(copy_out(r.data));
  }
}

Result<WgOutput> WgPeer::update_timers() {
  auto r = tunnel_.update_timers(out_);
  using K = wg::TunnResult::Kind;
  switch (r.kind) {
    case K::Err:
      // Expiry has its own text without the prefix. The tunnel has dropped its queued packets by
      // then.
      if (r.error == wg::WgError::ConnectionExpired) return Error("connection expired");
      return kind_error("update_timers: ", r.error);
    case K::WriteToNetwork: return WgOutput{WgOutput::Kind::Network, copy_out(r.data)};
    default: return WgOutput::done();
  }
}

Result<std::vector<std::uint8_t>> WgPeer::initiate_handshake() {
  // Forced, so calling this during a running attempt replaces it with a new initiation.
  auto r = tunnel_.format_handshake_initiation(out_, true);
  using K = wg::TunnResult::Kind;
  switch (r.kind) {
    case K::Err: return kind_error("handshake initiation: ", r.error);
    case K::WriteToNetwork: return copy_out(r.data);
    default: return Error("handshake initiation produced no packet");
  }
}

std::optional<std::chrono::nanoseconds> WgPeer::time_since_last_handshake() const {
  return tunnel_.time_since_last_handshake();
}

wg::Stats WgPeer::stats() const { return tunnel_.stats(); }

}  // namespace wgtcp
