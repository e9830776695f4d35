// The carrier side of one service run: the WireGuard peer, the user-space stack, the record parser
// of the TCP carrier, and the streams that join the SOCKS5 front's clients to the stack's sockets.
// Everything here belongs to the carrier loop's task and is used by it alone; the front reaches it
// only through the open-request channel, one-shot answers and each stream's two chunk channels.
#pragma once

#include "wgtcp/error.hpp"
#include "wgtcp/netstack.hpp"
#include "wgtcp/record.hpp"
#include "wgtcp/wg_peer.hpp"

#include <runtime/channel.hpp>
#include <runtime/oneshot.hpp>
#include <runtime/stream_channel.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wgtcp {

using Chunk = std::vector<std::uint8_t>;

namespace carrier {
inline constexpr std::size_t kStreamChannel = 64;     // chunks each way per stream
inline constexpr std::size_t kChunkToClient = 16384;  // largest chunk toward a client
inline constexpr std::size_t kOpenRequests = 128;
}  // namespace carrier

// Tells the carrier loop that a client moved bytes of its stream (sent some, took a backlog, or
// ended), so the loop pumps the streams now instead of on its next tick: the stack's window update
// and a client's next request then leave at once. Wake-ups coalesce; one pending is enough.
class StreamWaker {
 public:
  StreamWaker() = default;
  explicit StreamWaker(sarn::rt::Sender<std::uint8_t> tx) : tx_(std::move(tx)) {}
  void wake() const {
    if (tx_) (void)tx_->try_send(0);
  }

 private:
  std::optional<sarn::rt::Sender<std::uint8_t>> tx_;
};

// The two channel ends a client connection gets for its stream, and its carrier's waker.
struct StreamEnds {
  sarn::rt::StreamSender<Chunk> to_tunnel;
  sarn::rt::StreamReceiver<Chunk> from_tunnel;
  StreamWaker waker;
};

struct OpenRequest {
  IpEndpoint dest;
  sarn::rt::OneShotSender<Result<StreamEnds>> reply;
};

// What the carrier needs of the WireGuard peer. WgPeer is the real one (PeerAdapter below); tests
// may put a scripted peer in its place.
class CarrierPeer {
 public:
  virtual ~CarrierPeer() = default;
  virtual Result<std::vector<std::uint8_t>> initiate_handshake() = 0;
  virtual Result<WgOutput> decapsulate(std::span<const std::uint8_t> message) = 0;
  virtual Result<void> drain_queued(std::vector<std::vector<std::uint8_t>>& out) = 0;
  virtual Result<WgOutput> update_timers() = 0;
  virtual Result<WgOutput> encapsulate(std::span<const std::uint8_t> packet) = 0;
};

// Holds the peer in place (WgPeer is neither copied nor moved): make_unique<PeerAdapter<WgPeer>>(
// private_key, server_key, preshared_key, keepalive).
template <typename Peer>
class PeerAdapter final : public CarrierPeer {
 public:
  template <typename... Args>
  explicit PeerAdapter(Args&&... args) : peer_(std::forward<Args>(args)...) {}
  Result<std::vector<std::uint8_t>> initiate_handshake() override { return peer_.initiate_handshake(); }
  Result<WgOutput> decapsulate(std::span<const std::uint8_t> m) override { return peer_.decapsulate(m); }
  Result<void> drain_queued(std::vector<std::vector<std::uint8_t>>& out) override { return peer_.drain_queued(out); }
  Result<WgOutput> update_timers() override { return peer_.update_timers(); }
  Result<WgOutput> encapsulate(std::span<const std::uint8_t> p) override { return peer_.encapsulate(p); }
  Peer& peer() { return peer_; }

 private:
  Peer peer_;
};

struct CarrierStream {
  Chunk pending;               // taken from the client, not yet in the socket's send buffer
  std::size_t pending_off = 0;  // bytes of `pending` already accepted
  sarn::rt::StreamReceiver<Chunk> from_client;
  std::optional<sarn::rt::StreamSender<Chunk>> to_client;
  SocketHandle handle = 0;
  bool client_done = false;
  bool was_open = false;
  bool down_done = false;  // the destination's end was passed on: `to_client` was closed on purpose
};

class Carrier {
 public:
  Carrier(std::string endpoint, std::unique_ptr<CarrierPeer> peer, std::unique_ptr<NetStack> netstack,
          sarn::rt::Receiver<OpenRequest> requests);
  Carrier(Carrier&&) = default;

  void open_stream(OpenRequest request);
  // True when any bytes moved between a client and the stack.
  bool pump_streams();
  void reap_streams();

  std::unique_ptr<NetStack> netstack;
  std::unique_ptr<CarrierPeer> peer;
  RecordParser parser;
  std::map<std::uint64_t, CarrierStream> streams;
  std::string endpoint;
  std::optional<sarn::rt::Receiver<OpenRequest>> requests;  // empty once closed and drained
  std::uint64_t next_id = 0;
  // The streams' wake-ups; the carrier loop turns each into a pass over the streams.
  std::optional<sarn::rt::Receiver<std::uint8_t>> wakes;
  StreamWaker waker;
};

// Process-wide state of the carrier module.
bool carrier_is_up();
void set_carrier_up(bool up);
bool tunnel_is_ipv6();
void set_tunnel_is_ipv6(bool ipv6);
// A host's own protection of the carrier's socket, called before it connects. The socket always
// carries the project's own mark first (platform::net::OwnSocketMarker); without a hook that mark
// is the whole protection.
using ProtectHook = std::function<void(std::int32_t fd)>;
// The first call stores the hook and returns true; later calls change nothing and return false.
bool set_protect_hook(ProtectHook hook);
const ProtectHook* protect_hook();

}  // namespace wgtcp
