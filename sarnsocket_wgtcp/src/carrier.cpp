#include "wgtcp/carrier.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace wgtcp {

namespace {
std::atomic<bool> CARRIER_UP{false};
std::atomic<bool> TUNNEL_IS_IPV6{false};
std::once_flag g_hook_once;
ProtectHook PROTECT_HOOK;
std::atomic<bool> g_hook_set{false};
}  // namespace

bool carrier_is_up() { return CARRIER_UP.load(); }
void set_carrier_up(bool up) { CARRIER_UP.store(up); }
bool tunnel_is_ipv6() { return TUNNEL_IS_IPV6.load(); }
void set_tunnel_is_ipv6(bool ipv6) { TUNNEL_IS_IPV6.store(ipv6); }

bool set_protect_hook(ProtectHook hook) {
  bool stored = false;
  std::call_once(g_hook_once, [&] {
    PROTECT_HOOK = std::move(hook);
    g_hook_set.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

const ProtectHook* protect_hook() { return g_hook_set.load(std::memory_order_acquire) ? &PROTECT_HOOK : nullptr; }

Carrier::Carrier(std::string endpoint_, std::unique_ptr<CarrierPeer> peer_, std::unique_ptr<NetStack> netstack_,
                 sarn::rt::Receiver<OpenRequest> requests_)
    : netstack(std::move(netstack_)),
      peer(std::move(peer_)),
      endpoint(std::move(endpoint_)),
      requests(std::move(requests_)) {
  auto [tx, rx] = sarn::rt::channel<std::uint8_t>(1);
  wakes.emplace(std::move(rx));
  waker = StreamWaker(std::move(tx));
}

void Carrier::open_stream(OpenRequest request) {
  auto r = netstack->connect(request.dest);
  if (auto* err = std::get_if<ConnectError>(&r)) {
    request.reply.send(Error(std::string("tunnel connect: ") + to_string(*err)));
    return;
  }
  auto [a_tx, a_rx] = sarn::rt::stream_channel<Chunk>(carrier::kStreamChannel);
  auto [b_tx, b_rx] = sarn::rt::stream_channel<Chunk>(carrier::kStreamChannel);
  const std::uint64_t id = next_id++;
  CarrierStream stream{.pending = {},
                       .pending_off = 0,
                       .from_client = std::move(a_rx),
                       .to_client = std::move(b_tx),
                       .handle = std::get<SocketHandle>(r),
                       .client_done = false,
                       .was_open = false};
  streams.emplace(id, std::move(stream));
  // Answered at once, while the socket is still in SYN-sent. A requester that has gone drops the
  // ends; the stream is then finished and reaped after the next pump.
  request.reply.send(StreamEnds{std::move(a_tx), std::move(b_rx), waker});
}

namespace {
bool fin_received(TcpState s) {
  return s == TcpState::CloseWait || s == TcpState::LastAck || s == TcpState::Closing || s == TcpState::TimeWait;
}
}  // namespace

bool Carrier::pump_streams() {
  bool moved = false;
  for (auto& [id, st] : streams) {
    TcpSocket& sock = netstack->socket_mut(st.handle);
    const TcpState state = sock.state();
    if (state != TcpState::Closed && state != TcpState::Listen && state != TcpState::TimeWait) st.was_open = true;

    // Client to tunnel.
    for (;;) {
      if (st.pending_off >= st.pending.size()) {
        st.pending.clear();
        st.pending_off = 0;
        if (st.client_done) break;
        Chunk next;
        const auto status = st.from_client.try_recv(next);
        if (status == sarn::rt::StreamReceiver<Chunk>::Status::Empty) break;
        if (status == sarn::rt::StreamReceiver<Chunk>::Status::Closed) {
          st.client_done = true;
          break;
        }
        st.pending = std::move(next);
        if (st.pending.empty()) continue;
      }
      if (!sock.can_send()) break;
      auto sent = sock.send_slice(std::span<const std::uint8_t>(st.pending).subspan(st.pending_off));
      auto* n = std::get_if<std::size_t>(&sent);
      if (n == nullptr || *n == 0) break;
      st.pending_off += *n;
      moved = true;
    }

    // Tunnel to client.
    while (sock.can_recv() && st.to_client) {
      auto [why, permit] = st.to_client->try_reserve();
      if (!permit) break;  // full, or the client is gone: the bytes stay in the socket
      Chunk buf(carrier::kChunkToClient);
      auto got = sock.recv_slice(buf);
      auto* n = std::get_if<std::size_t>(&got);
      if (n == nullptr || *n == 0) break;  // the permit gives its place back
      buf.resize(*n);
      permit->send(std::move(buf));
      moved = true;
    }

    // The destination finished sending and every byte before its FIN reached the channel: the
    // client sees the end as well (its own direction stays open), or a close-delimited answer
    // would never end.
    if (st.to_client && !sock.can_recv() && fin_received(sock.state())) {
      st.to_client.reset();
      st.down_done = true;
    }

    const TcpState now_state = sock.state();
    if (st.client_done && st.pending_off >= st.pending.size() &&
        (now_state == TcpState::Established || now_state == TcpState::CloseWait)) {
      sock.close();
    }
  }
  return moved;
}

void Carrier::reap_streams() {
  std::vector<std::uint64_t> ids;
  for (auto& [id, st] : streams) {
    TcpSocket& sock = netstack->socket_mut(st.handle);
    const TcpState state = sock.state();
    const bool finished = state == TcpState::Closed || state == TcpState::TimeWait;
    const bool client_gone = !st.down_done && (!st.to_client || st.to_client->receiver_closed());
    // A finished socket keeps its stream while received bytes still wait for room toward a client
    // that is there to read them; otherwise the end of the answer would be lost.
    const bool undelivered = sock.can_recv() && !client_gone;
    // A client gone in both directions is dropped even with bytes left in `pending`.
    const bool client_finished = st.client_done || st.from_client.closed();
    if ((finished && (st.was_open || st.client_done) && !undelivered) || (client_gone && client_finished)) {
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (auto id : ids) {
    auto node = streams.extract(id);
    netstack->remove(node.mapped().handle);
  }
}

}  // namespace wgtcp
