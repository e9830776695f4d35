// TCP relays: each flow the listeners accept becomes one SOCKS5 CONNECT, then bytes move both ways.
#include "bridge_loops.hpp"

#include "runtime/errno_text.hpp"
#include "runtime/log.hpp"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarn::bridge::detail {

void Bridge::on_accept(Watch& w) {
  auto* nat = static_cast<TcpNat*>(w.owner);
  // The bound keeps a burst of new connections from holding the loop away from its other watches.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    Fd fd(::accept4(w.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    const Endpoint peer = from_sockaddr(ss);
    std::unique_lock lock(state_mu_);
    // on_tcp_packet rewrote the flow's source to the fake address and a port unique to its entry,
    // so the peer seen here leads back to the real destination.
    TcpNat::Entry* e = peer.addr == nat->fake() ? nat->find_fake(peer.port) : nullptr;
    if (!e || e->relay_live) {  // not a flow the bridge rewrote: someone on this host connected directly
      lock.unlock();
      bump(g_drops.own_address);
      close_with_reset(fd);
      continue;
    }
    // Set under the same lock as the lookup, so sweep does not expire an unclosed entry while the
    // relay exists. From here on, each failure path has to call abandon_relay, or the entry would
    // keep counting as live.
    e->relay_live = true;
    // The port, not the entry pointer, is kept past the unlock: a closed entry can be erased
    // meanwhile, and abandon_relay looks the port up again.
    const uint16_t fake_port = e->fake_port;
    socks5::Target target{e->app.dst, {}};
    auto name = mapped_name(e->app.dst.addr);
    lock.unlock();
    // No value means an ordinary address, which is requested as it stands. An empty string means a
    // mapped address whose name is forgotten; no server could reach that address, so the
    // connection is reset.
    if (name) {
      if (name->empty()) {
        bump(g_drops.unmapped);
        abandon_relay(nat, fake_port);
        close_with_reset(fd);
        continue;
      }
      target.domain = std::move(*name);
    }
    const int family = socks_ep_.addr.is_v4() ? AF_INET : AF_INET6;
    Fd s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
      bump(g_drops.socks_failed);
      abandon_relay(nat, fake_port);
      close_with_reset(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage sa;
    socklen_t salen = to_sockaddr(socks_ep_, sa);
    // EINPROGRESS is the normal result on a non-blocking socket; the outcome arrives later as an
    // event on the SOCKS side.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), salen) != 0 && errno != EINPROGRESS) {
      SARN_LOG_DEBUG(kLog, "SOCKS5 connect failed: {}", errnoText(errno));
      bump(g_drops.socks_failed);
      abandon_relay(nat, fake_port);
      close_with_reset(fd);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->nat = nat;
    c->fake_port = fake_port;
    c->target_text = target.domain.empty() ? target.ep.addr.str() : target.domain;
    c->target_text += ":" + std::to_string(target.ep.port);
    c->neg.request = socks5::request(socks5::kCmdConnect, target);
    c->started = relay_now_;
    c->client_fd = std::move(fd);
    c->socks_fd = std::move(s);
    Conn* raw = c.get();
    conns_.emplace(raw, std::move(c));
    // No events are requested from the client yet, so its early bytes wait in the kernel until the
    // tunnel stands. epoll reports EPOLLERR and EPOLLHUP regardless, which is how an early reset
    // is noticed.
    watch(raw->client, raw->client_fd.get(), 0, Watch::Kind::conn_client, raw);
    watch(raw->socks, raw->socks_fd.get(), EPOLLOUT, Watch::Kind::conn_socks, raw);
  }
}

// Runs in two phases: until the negotiation is done, events on the SOCKS socket drive it;
// afterwards events from either side go to conn_pump.
void Bridge::on_conn_event(Conn& c, bool client_side, uint32_t ev) {
  if (c.neg.step != Negotiation::Step::done) {
    if (client_side) {
      // The application reset or closed before the SOCKS5 server answered.
      if (ev & (EPOLLERR | EPOLLHUP)) conn_close(c, true);
      return;
    }
    bool ok = true;
    // Errors and hang-ups also go through the write and read steps, so that a specific error, or a
    // reply that arrived just before the hang-up, is taken before the general message below
    // applies.
    if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ok = c.neg.wants_write() ? c.neg.on_writable(c.socks_fd.get()) : ok;
    if (ok && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && c.neg.wants_read()) ok = c.neg.on_readable(c.socks_fd.get());
    if (ok && (ev & (EPOLLERR | EPOLLHUP)) && c.neg.step != Negotiation::Step::done) {
      ok = false;
      if (c.neg.error.empty()) c.neg.error = "the SOCKS5 server closed the connection";
    }
    if (!ok) {
      SARN_LOG_DEBUG(kLog, "CONNECT {}: {}", c.target_text, c.neg.error);
      bump(g_drops.socks_failed);
      conn_close(c, true);
      return;
    }
    if (c.neg.step != Negotiation::Step::done) {
      set_events(c.socks, (c.neg.wants_write() ? EPOLLOUT : 0u) | (c.neg.wants_read() ? EPOLLIN : 0u));
      return;
    }
    // Bytes the server sent right after its reply belong to the stream.
    if (opt_.splice) {
      c.up.use_pipe();
      c.down.use_pipe();
    }
    // These bytes must enter the flow before conn_pump first reads the socket, or later data would
    // overtake them.
    c.down.put(c.neg.in);
    c.neg.in.clear();
    c.neg.in.shrink_to_fit();
    c.neg.out.clear();
    c.neg.out.shrink_to_fit();
    conn_pump(c);
    return;
  }
  // Pumping comes first so that data received before a hang-up still moves. It may close the
  // connection; c stays readable then because conn_close parks the object instead of destroying
  // it.
  conn_pump(c);
  if (c.dead) return;
  if (ev & (EPOLLERR | EPOLLHUP)) {
    // Both directions of that socket are over; what remains is only to finish the other one.
    Watch& w = client_side ? c.client : c.socks;
    const bool eof = client_side ? c.client_eof : c.socks_eof;
    const Flow& pending = client_side ? c.down : c.up;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // A socket error, a missing end of stream or bytes still bound for this socket mean the stream
    // was cut short, so both ends get a reset instead of a clean end. Otherwise the watch is
    // removed, since epoll would go on reporting the hang-up whatever events are set.
    if (err != 0 || !eof || !pending.empty()) {
      conn_close(c, true);
      return;
    }
    unwatch(w);
  }
}

// Each direction is filled from its source and drained to its sink, with fill recording the end of
// stream. The steps stop at the first failure, which resets both sockets.
void Bridge::conn_pump(Conn& c) {
  const int cl = c.client_fd.get(), so = c.socks_fd.get();
  bool ok = true;
  if (!c.socks_eof) ok = c.down.fill(so, c.socks_eof);
  if (ok) ok = c.down.drain(cl);
  if (ok && !c.client_eof) ok = c.up.fill(cl, c.client_eof);
  if (ok) ok = c.up.drain(so);
  // A pipe or buffer may have filled before the peer drained it: read once more after draining.
  if (ok && !c.socks_eof && c.down.empty()) {
    ok = c.down.fill(so, c.socks_eof);
    if (ok) ok = c.down.drain(cl);
  }
  if (!ok) {
    conn_close(c, true);
    return;
  }
  // Half-closes travel through: a FIN from one side shuts the other side's writing once drained.
  if (c.client_eof && c.up.empty() && !c.up_shut) {
    ::shutdown(so, SHUT_WR);
    c.up_shut = true;
  }
  if (c.socks_eof && c.down.empty() && !c.down_shut) {
    ::shutdown(cl, SHUT_WR);
    c.down_shut = true;
  }
  // One shut direction is not the end: a client that sends its request and then a FIN sets
  // up_shut, while the response keeps flowing down until the server's own FIN.
  if (c.up_shut && c.down_shut) {
    conn_close(c, false);
    return;
  }
  conn_update(c);
}

// Provides back-pressure: a side is read only while its flow has space, so a slow receiver
// eventually stalls the sender through TCP. Writability is requested only while bytes wait,
// because an idle socket is nearly always writable and would wake the loop for nothing.
void Bridge::conn_update(Conn& c) {
  uint32_t cev = 0, sev = 0;
  if (!c.client_eof && c.up.has_space()) cev |= EPOLLIN;
  if (!c.down.empty()) cev |= EPOLLOUT;
  if (!c.socks_eof && c.down.has_space()) sev |= EPOLLIN;
  if (!c.up.empty()) sev |= EPOLLOUT;
  set_events(c.client, cev);
  set_events(c.socks, sev);
}

// Repeated calls do nothing after the first. The watches go before the descriptors close, since
// the kernel may reuse those numbers at once. The object moves to dead_conns_ because callers up
// the stack still hold a reference to it.
void Bridge::conn_close(Conn& c, bool reset) {
  if (c.dead) return;
  c.dead = true;
  unwatch(c.client);
  unwatch(c.socks);
  if (reset) {
    close_with_reset(c.client_fd);
    close_with_reset(c.socks_fd);
  } else {
    c.client_fd.reset();
    c.socks_fd.reset();
  }
  conn_finish_nat(c);
  auto it = conns_.find(&c);
  if (it != conns_.end()) {
    dead_conns_.push_back(std::move(it->second));
    conns_.erase(it);
  }
}

void Bridge::conn_finish_nat(Conn& c) { abandon_relay(c.nat, c.fake_port); }

// Takes state_mu_ itself, so on_accept releases the lock before calling. The entry is marked, not
// erased: the closing FIN or RST packets still need it for rewriting, and sweep removes it once
// the idle time counted from here has passed.
void Bridge::abandon_relay(TcpNat* nat, uint16_t fake_port) {
  std::lock_guard lock(state_mu_);
  if (TcpNat::Entry* e = nat->find_fake(fake_port)) {
    e->relay_live = false;
    e->relay_done = true;
    e->last = Clock::now();
  }
}

}  // namespace sarn::bridge::detail
