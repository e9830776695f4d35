/*
 * Moves WireGuard messages between network carriers and the engine with coroutines on one
 * executor. Each TCP connection is read by serve() and each UDP socket by udp_loop(); both pass
 * messages to handle(), which gives them to the engine and queues the answers. Every carrier has
 * its own bounded queue and a writer coroutine that empties it, so handle(), send_packet() and the
 * timer loop queue without waiting. An accepted message makes its carrier the peer's current one,
 * which send_packet() and the timers then use. The server must be owned by a shared_ptr before it
 * listens or starts timers.
 */
#include "wgtcp_server/carrier_server.hpp"

#include "wgtcp/record.hpp"
#include "wgtcp/server/addressing.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <runtime/log.hpp>

#include <limits>
#include <map>

namespace wgtcp::server {

namespace {
constexpr const char* kLog = "wgtcp_server";
// Messages one carrier may have waiting; try_send does not wait for room, so beyond this they are
// dropped.
constexpr std::size_t kOutboundQueue = 512;
using asio::experimental::as_tuple;
}  // namespace

CarrierServer::CarrierServer(asio::any_io_executor ex, std::shared_ptr<Engine> engine, Deliver deliver)
    : ex_(std::move(ex)), engine_(std::move(engine)), deliver_(std::move(deliver)) {}

Result<SocketAddr> CarrierServer::listen_tcp(const SocketAddr& addr) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex_);
  asio::ip::tcp::endpoint ep(addr.address, addr.port);
  std::error_code ec;
  // Each step runs only while ec is clear, so the error returned is that of the first step to
  // fail.
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen on " + addr.to_string(), Error(ec.message()));
  auto local = acceptor->local_endpoint(ec);
  acceptors_.push_back(acceptor);
  asio::co_spawn(ex_, accept_loop(acceptor), asio::detached);
  return SocketAddr{local.address(), local.port(), 0};
}

// Closing a socket ends its pending accept or receive with an error, and the loop then sees it
// closed and returns. TCP connections already accepted are not closed here.
void CarrierServer::stop() {
  for (auto& a : acceptors_) {
    std::error_code ec;
    a->close(ec);
  }
  for (auto& u : udp_sockets_) {
    std::error_code ec;
    u->close(ec);
  }
  if (timer_) timer_->cancel();
}

asio::awaitable<void> CarrierServer::accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor->is_open()) co_return;
      SARN_LOG_WARN(kLog, "accept failed: {}", ec.message());
      continue;
    }
    carriers_accepted_.fetch_add(1);
    std::error_code ignore;
    // Without this, Nagle's algorithm could hold back small records; a failure to set it costs
    // only delay.
    socket.set_option(asio::ip::tcp::no_delay(true), ignore);
    asio::co_spawn(ex_, self->serve(std::move(socket)), asio::detached);
  }
}

namespace {

constexpr auto kWholeBuffer = [](const std::error_code& ec, std::size_t) -> std::size_t {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
};

// Writes every queued message of one carrier as records, until the queue closes or a write fails.
asio::awaitable<void> write_loop(std::shared_ptr<asio::ip::tcp::socket> socket,
                                 sarn::rt::Receiver<std::vector<std::uint8_t>> rx) {
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) break;
    buf.clear();
    if (record::encode(*m, buf)) continue;
    while (auto more = rx.try_recv()) record::encode(*more, buf);
    // All of it in one send where the socket takes it (asio's own limit is 64 KiB per send): a
    // window's records then reach the client in one read instead of two.
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(buf), kWholeBuffer,
                                              as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  std::error_code ignore;
  // Also ends the read pending in serve(), so a failed write takes down the whole connection.
  socket->close(ignore);
}

// Decapsulating an empty datagram makes the tunnel release one waiting packet per call, until it
// has none to write. Each result is copied out because the next call reuses area.
std::vector<std::vector<std::uint8_t>> drain_queued(Peer& peer) {
  std::vector<std::vector<std::uint8_t>> out;
  peer.with_tunnel([&](wg::Tunnel& t, std::span<std::uint8_t> area) {
    for (;;) {
      auto r = t.decapsulate({}, area);
      if (r.kind != wg::TunnResult::Kind::WriteToNetwork) break;
      out.emplace_back(r.data.begin(), r.data.end());
    }
  });
  return out;
}

}  // namespace

asio::awaitable<void> CarrierServer::serve(asio::ip::tcp::socket s) {
  auto self = shared_from_this();
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(s));
  std::error_code ec;
  auto remote = socket->remote_endpoint(ec);
  SocketAddr from{remote.address(), remote.port(), 0};
  // TCP and UDP carriers draw from one counter, so two connections from the same address and port
  // still differ.
  std::uint64_t generation = next_generation_.fetch_add(1);
  auto [tx, rx] = sarn::rt::channel<std::vector<std::uint8_t>>(kOutboundQueue);
  asio::co_spawn(ex_, write_loop(socket, std::move(rx)), asio::detached);

  RecordParser parser;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [rec, n] = co_await socket->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (rec || n == 0) break;
    // A read can end inside a record or hold several: the parser keeps the incomplete rest, and
    // the loop takes out every whole message before reading on.
    parser.push(std::span(buf.data(), n));
    while (auto msg = parser.next_message()) handle(*msg, from, Transport::tcp, tx, generation);
  }
  socket->close(ec);
}

void CarrierServer::handle(std::span<const std::uint8_t> msg, const SocketAddr& from, Transport transport,
                           const Outbound& reply, std::uint64_t generation) {
  // The peer is looked up first, but its carrier changes only once ingress accepts the message, so
  // a refused one cannot redirect the peer's traffic.
  auto peer = engine_->identify(msg);
  auto in = engine_->ingress(msg);
  if (!in) {
    // Garbage on one carrier only costs that carrier's messages.
    messages_refused_.fetch_add(1);
    SARN_LOG_DEBUG(kLog, "carrier {}/{}: {}", from.to_string(), to_string(transport), in.error().full());
    return;
  }
  if (peer) (*peer)->set_carrier(from, transport, reply, generation);
  if (in->kind == Ingress::Kind::Reply) {
    reply.try_send(std::move(in->bytes));
  } else if (in->kind == Ingress::Kind::Inner && deliver_) {
    deliver_(in->peer, std::move(in->bytes));
  }
  // Packets routed to the peer while its new session waited for confirmation leave now.
  if (peer) {
    for (auto& queued : drain_queued(**peer)) reply.try_send(std::move(queued));
  }
}

Result<SocketAddr> CarrierServer::listen_udp(const SocketAddr& addr) {
  auto socket = std::make_shared<asio::ip::udp::socket>(ex_);
  asio::ip::udp::endpoint ep(addr.address, addr.port);
  std::error_code ec;
  socket->open(ep.protocol(), ec);
  if (!ec) socket->bind(ep, ec);
  if (ec) return Error("listen on " + addr.to_string(), Error(ec.message()));
  auto local = socket->local_endpoint(ec);
  udp_sockets_.push_back(socket);
  asio::co_spawn(ex_, udp_loop(socket), asio::detached);
  return SocketAddr{local.address(), local.port(), 0};
}

namespace {

// Sends every queued message of one remote as a datagram, until its queue closes.
asio::awaitable<void> udp_write_loop(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint to,
                                     sarn::rt::Receiver<std::vector<std::uint8_t>> rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) break;
    std::error_code ec;
    socket->send_to(asio::buffer(*m), to, 0, ec);
    // An error on an open socket loses just this datagram; the loop goes on with the next.
    if (ec && !socket->is_open()) break;
  }
}

}  // namespace

asio::awaitable<void> CarrierServer::udp_loop(std::shared_ptr<asio::ip::udp::socket> socket) {
  auto self = shared_from_this();
  // One queue and generation per remote address and port, made at its first datagram and reused
  // after, so a remote stays one carrier.
  std::map<SocketAddr, std::pair<Outbound, std::uint64_t>> remotes;
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint remote;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), remote, as_tuple(asio::use_awaitable));
    if (ec) {
      if (!socket->is_open()) co_return;
      continue;
    }
    SocketAddr from{remote.address(), remote.port(), 0};
    auto it = remotes.find(from);
    if (it == remotes.end()) {
      auto [tx, rx] = sarn::rt::channel<std::vector<std::uint8_t>>(kOutboundQueue);
      asio::co_spawn(ex_, udp_write_loop(socket, remote, std::move(rx)), asio::detached);
      it = remotes.emplace(from, std::make_pair(std::move(tx), next_generation_.fetch_add(1))).first;
    }
    handle(std::span(buf.data(), n), from, Transport::udp, it->second.first, it->second.second);
  }
}

bool CarrierServer::send_packet(std::span<const std::uint8_t> packet) {
  auto dst = inner_destination(packet);
  auto peer = dst ? engine_->registry().by_inner_ip(*dst) : nullptr;
  if (!peer) {
    packets_unroutable_.fetch_add(1);
    return false;
  }
  auto msg = engine_->egress(*peer, packet);
  // An error returns false. Success with no message returns true: there is nothing to send now, as
  // when the packet waits in the tunnel for a session and handle() drains it later.
  if (!msg || !msg->has_value()) return msg.ok();
  auto carrier = peer->carrier();
  if (!carrier) {
    packets_unroutable_.fetch_add(1);
    return false;
  }
  // A full queue also returns false, without counting as unroutable.
  return carrier->outbound.try_send(std::move(**msg));
}

// Call it once: stop() cancels only the timer held in timer_.
void CarrierServer::start_timers(std::chrono::milliseconds period) {
  timer_ = std::make_shared<asio::steady_timer>(ex_);
  asio::co_spawn(ex_, timer_loop(period), asio::detached);
}

asio::awaitable<void> CarrierServer::timer_loop(std::chrono::milliseconds period) {
  auto self = shared_from_this();
  auto timer = timer_;
  for (;;) {
    // Set again after each round, so rounds start a period plus the round's own work apart.
    timer->expires_after(period);
    auto [ec] = co_await timer->async_wait(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::vector<std::pair<std::shared_ptr<Peer>, std::vector<std::uint8_t>>> out;
    engine_->tick_timers(out);
    // A peer with no carrier loses its message, since there is nowhere to send it.
    for (auto& [peer, msg] : out) {
      if (auto c = peer->carrier()) c->outbound.try_send(std::move(msg));
    }
  }
}

}  // namespace wgtcp::server
