// UDP associations: one SOCKS5 UDP ASSOCIATE per application endpoint, its datagrams both ways.
#include "bridge_loops.hpp"

#include "runtime/errno_text.hpp"
#include "runtime/log.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarn::bridge::detail {

// Returns the endpoint's association, or starts one without waiting for the server. A new one is
// still negotiating on return, so on_udp_packet queues datagrams on it until udp_ready runs. On an
// early failure the local Fd objects close their sockets and nothing is registered.
UdpAssoc* Bridge::udp_assoc(const Endpoint& app, std::string& error) {
  if (auto it = udps_.find(app); it != udps_.end()) return it->second.get();
  // Checked after the lookup, so endpoints that already have an association keep working at the
  // limit.
  if (udps_.size() >= kUdpMaxAssociations) {
    error = "too many UDP associations";
    return nullptr;
  }
  const int family = socks_ep_.addr.is_v4() ? AF_INET : AF_INET6;
  Fd ctrl(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  Fd data(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!ctrl || !data) {
    error = errnoText(errno);
    return nullptr;
  }
  // The association names the datagram socket's own address, so the server knows its client.
  sockaddr_storage ss;
  socklen_t len = to_sockaddr({socks_ep_.addr, 0}, ss);
  if (::bind(data.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    error = errnoText(errno);
    return nullptr;
  }
  len = sizeof ss;
  ::getsockname(data.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  const Endpoint local = from_sockaddr(ss);
  len = to_sockaddr(socks_ep_, ss);
  if (::connect(ctrl.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    error = errnoText(errno);
    return nullptr;
  }
  auto u = std::make_unique<UdpAssoc>();
  u->app = app;
  u->started = u->last = now_;
  u->neg.request = socks5::request(socks5::kCmdUdpAssociate, {local, {}});
  u->ctrl_fd = std::move(ctrl);
  u->data_fd = std::move(data);
  UdpAssoc* raw = u.get();
  udps_.emplace(app, std::move(u));
  // The watch keeps a raw pointer, which stays valid when the map grows because the object is on
  // the heap. The data socket is not watched until udp_ready has connected it.
  watch(raw->ctrl, raw->ctrl_fd.get(), EPOLLOUT, Watch::Kind::udp_ctrl, raw);
  return raw;
}

void Bridge::on_udp_ctrl(UdpAssoc& u, uint32_t ev) {
  if (u.neg.step == Negotiation::Step::done) {
    // After the reply the control connection only tells the association's end.
    uint8_t buf[256];
    ssize_t n = ::recv(u.ctrl_fd.get(), buf, sizeof buf, 0);
    // Any bytes read are discarded. End of stream, a hard error or a hang-up ends the association,
    // while EAGAIN and EINTR leave it running.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (ev & (EPOLLERR | EPOLLHUP))) udp_close(u, false);
    return;
  }
  bool ok = true;
  if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && u.neg.wants_write()) ok = u.neg.on_writable(u.ctrl_fd.get());
  if (ok && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && u.neg.wants_read()) ok = u.neg.on_readable(u.ctrl_fd.get());
  // A hang-up in the same event as a complete reply is not a failure here; udp_ready still runs.
  if (ok && (ev & (EPOLLERR | EPOLLHUP)) && u.neg.step != Negotiation::Step::done) {
    ok = false;
    if (u.neg.error.empty()) u.neg.error = "the SOCKS5 server closed the connection";
  }
  if (!ok) {
    SARN_LOG_DEBUG(kLog, "UDP ASSOCIATE for {}: {}", u.app.addr.str(), u.neg.error);
    udp_close(u, true);
    return;
  }
  if (u.neg.step == Negotiation::Step::done)
    udp_ready(u);
  else
    set_events(u.ctrl, (u.neg.wants_write() ? EPOLLOUT : 0u) | (u.neg.wants_read() ? EPOLLIN : 0u));
}

void Bridge::udp_ready(UdpAssoc& u) {
  Endpoint relay = u.neg.reply.bound.ep;
  // The data socket has the family of the SOCKS5 server's address and cannot connect to the other
  // one. A relay given by domain is refused, as no name is resolved here.
  if (!u.neg.reply.bound.domain.empty() || relay.addr.family != socks_ep_.addr.family) {
    u.neg.error = "the SOCKS5 server named a relay the bridge cannot reach";
    udp_close(u, true);
    return;
  }
  const bool unspecified = std::all_of(relay.addr.b.begin(), relay.addr.b.end(), [](uint8_t b) { return b == 0; });
  if (unspecified) relay.addr = socks_ep_.addr;
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(relay, ss);
  // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and the
  // kernel filters out datagrams from other sources.
  if (::connect(u.data_fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    u.neg.error = "cannot reach the UDP relay: " + errnoText(errno);
    udp_close(u, true);
    return;
  }
  u.neg.in.clear();
  set_events(u.ctrl, EPOLLIN);
  watch(u.data, u.data_fd.get(), EPOLLIN, Watch::Kind::udp_data, &u);
  // The queue goes out in arrival order, and only now that the socket has a peer.
  for (auto& d : u.queue)
    if (::send(u.data_fd.get(), d.data(), d.size(), MSG_NOSIGNAL) < 0) bump(g_drops.udp_dropped);
  u.queue.clear();
  u.queued_bytes = 0;
}

void Bridge::on_udp_data(UdpAssoc& u) {
  // Larger than any UDP payload, so recv never cuts a datagram short.
  uint8_t buf[65536];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(u.data_fd.get(), buf, sizeof buf, 0);
    if (n < 0) return;  // EAGAIN, or an ICMP error from the relay: the control connection tells the end
    socks5::Target from;
    size_t off = 0;
    if (!socks5::parse_udp_datagram({buf, static_cast<size_t>(n)}, from, off)) {
      bump(g_drops.udp_dropped);
      continue;
    }
    Endpoint src = from.ep;
    if (!from.domain.empty()) {
      // A reply named by its domain comes from that name's mapped address.
      if (!dns_) {
        bump(g_drops.udp_dropped);
        continue;
      }
      std::string name = from.domain;
      // DNS names ignore case, so a reply from Web.Test must find the address mapped for web.test.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::lock_guard lock(state_mu_);
      src.addr = IpAddr::v4(dns_->map(name));
    } else if (!u.real_destinations.count(src)) {
      // The answer to a datagram sent by name comes back from the name's real address; the
      // application expects it from the mapped one.
      if (auto it = u.mapped_by_port.find(src.port); it != u.mapped_by_port.end()) src.addr = IpAddr::v4(it->second);
    }
    // One IP packet cannot mix families; a mapped IPv4 source, for example, cannot be delivered to
    // an IPv6 endpoint.
    if (src.addr.family != u.app.addr.family) {
      bump(g_drops.udp_dropped);
      continue;
    }
    u.last = now_;
    scratch_.clear();
    build_udp(src, u.app, {buf + off, static_cast<size_t>(n) - off}, scratch_);
    bump(g_stats.rx_packets);
    bump(g_stats.rx_bytes, scratch_.size());
    write_tun(scratch_.data(), scratch_.size());
  }
}

// Acts once per association; failed only decides whether socks_failed is counted. Datagrams still
// queued count as dropped.
void Bridge::udp_close(UdpAssoc& u, bool failed) {
  if (u.dead) return;
  u.dead = true;
  if (failed) bump(g_drops.socks_failed);
  if (!u.queue.empty()) bump(g_drops.udp_dropped, u.queue.size());
  unwatch(u.ctrl);
  unwatch(u.data);
  u.ctrl_fd.reset();
  u.data_fd.reset();
  auto it = udps_.find(u.app);
  if (it != udps_.end()) {
    // Parked, not destroyed, because callers such as on_udp_ctrl still hold the reference. With
    // the map entry gone, the endpoint's next datagram starts a fresh association.
    dead_udps_.push_back(std::move(it->second));
    udps_.erase(it);
  }
}

}  // namespace sarn::bridge::detail
