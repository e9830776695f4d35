// Packets of the TUN device: offload, rewrites towards the listeners, resets, mapped DNS answers and
// datagrams for the UDP associations.
#include "bridge_loops.hpp"

#include "runtime/errno_text.hpp"
#include "runtime/log.hpp"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sarn::bridge::detail {

// A device opened with IFF_VNET_HDR carries an offload header before every packet. Then the kernel
// may hand over TCP segments of up to 64 KiB (TSO) with the checksum left to the receiver, and takes
// them back the same way: the bridge rewrites one header where it would otherwise rewrite dozens.
void Bridge::setup_offload() {
  ifreq ifr{};
  if (::ioctl(tun_, TUNGETIFF, &ifr) != 0 || !(ifr.ifr_flags & IFF_VNET_HDR)) return;
  int size = 0;
  if (::ioctl(tun_, TUNGETVNETHDRSZ, &size) != 0 || size < static_cast<int>(sizeof(virtio_net_hdr))) return;
  vnet_ = static_cast<size_t>(size);
  const unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  if (::ioctl(tun_, TUNSETOFFLOAD, offload) != 0)
    SARN_LOG_WARN(kLog, "the TUN device refuses segmentation offload: {}", errnoText(errno));
}

bool Bridge::on_tun_readable() {
  for (int i = 0; i < kTunReadsPerWake; ++i) {
    ssize_t n = ::read(tun_, tun_buf_.get(), tun_buf_size_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      SARN_LOG_ERROR(kLog, "reading the TUN failed: {}", errnoText(errno));
      return false;
    }
    if (static_cast<size_t>(n) <= vnet_) {
      bump(g_drops.truncated);
      continue;
    }
    const auto* vh = vnet_ ? reinterpret_cast<const virtio_net_hdr*>(tun_buf_.get()) : nullptr;
    on_packet(vh, tun_buf_.get() + vnet_, static_cast<size_t>(n) - vnet_);
  }
  return true;
}

void Bridge::write_tun(const uint8_t* data, size_t n) {
  ssize_t w;
  if (vnet_) {
    static const uint8_t kNoOffload[64] = {};  // no segmentation, checksums complete
    iovec iov[2] = {{const_cast<uint8_t*>(kNoOffload), vnet_}, {const_cast<uint8_t*>(data), n}};
    w = ::writev(tun_, iov, 2) - static_cast<ssize_t>(vnet_);
  } else {
    w = ::write(tun_, data, n);
  }
  if (w != static_cast<ssize_t>(n)) bump(g_drops.write_failed);
}

void Bridge::write_back(uint8_t* data, size_t n) {
  // The offload header sits right before the packet in the read buffer.
  if (::write(tun_, data - vnet_, n + vnet_) != static_cast<ssize_t>(n + vnet_)) bump(g_drops.write_failed);
}

namespace {
// What a packet handed over with segmentation offload stands for on the wire.
struct WireSize {
  uint64_t packets = 1, bytes = 0;
};
WireSize wire_size(const virtio_net_hdr* vh, const Packet& p) {
  WireSize w{1, p.length};
  if (vh && (vh->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_NONE && vh->gso_size > 0 &&
      p.payload_length > vh->gso_size) {
    w.packets = (p.payload_length + vh->gso_size - 1) / vh->gso_size;
    w.bytes = p.length + (w.packets - 1) * p.payload_offset;
  }
  return w;
}
}  // namespace


bool Bridge::is_own(const IpAddr& a) const {
  if (a.is_v4()) {
    if (a == own4_ || a == fake4_) return true;
    return dns_ && a.v4_host() == ntohl(cfg_.mapdns->address.s_addr);
  }
  return (own6_ && a == *own6_) || (fake6_ && a == *fake6_);
}

std::optional<std::string> Bridge::mapped_name(const IpAddr& a) {
  if (!dns_ || !a.is_v4() || !dns_->in_range(a.v4_host())) return std::nullopt;
  auto name = dns_->name_for(a.v4_host());
  return name ? name : std::optional<std::string>(std::string());  // "" = in range, but forgotten
}

void Bridge::send_reset(const Packet& p, bool to_user) {
  if (p.tcp_flags & kTcpRst) return;
  scratch_.clear();
  build_tcp_reset(p, scratch_);
  if (to_user) {
    bump(g_stats.rx_packets);
    bump(g_stats.rx_bytes, scratch_.size());
  }
  write_tun(scratch_.data(), scratch_.size());
}

void Bridge::on_packet(const virtio_net_hdr* vh, uint8_t* data, size_t n) {
  Packet p;
  switch (parse_packet({data, n}, p)) {
    case ParseStatus::ok: break;
    case ParseStatus::truncated: bump(g_drops.truncated); return;
    case ParseStatus::malformed: bump(g_drops.malformed); return;
    case ParseStatus::fragment: bump(g_drops.fragment); return;
    case ParseStatus::unsupported: bump(g_drops.unsupported); return;
  }
  if (p.proto == kProtoTcp)
    on_tcp_packet(vh, data, p);
  else
    on_udp_packet(data, p);
}

void Bridge::on_tcp_packet(const virtio_net_hdr* vh, uint8_t* data, const Packet& p) {
  std::lock_guard lock(state_mu_);
  const L4Checksum csum = vh && (vh->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) ? L4Checksum::partial : L4Checksum::complete;
  const WireSize wire = wire_size(vh, p);
  TcpNat* nat = nat_for(p.src);
  if (!nat) {
    bump(g_drops.unsupported);
    return;
  }
  // The listener's side of a flow: back to the application as if from the remote end.
  if (p.sport == nat->listen_port() && p.src == nat->own()) {
    TcpNat::Entry* e = p.dst == nat->fake() ? nat->find_fake(p.dport) : nullptr;
    if (!e) {
      // A flow the table forgot: reset the listener's side so that it does not linger.
      bump(g_drops.no_flow);
      send_reset(p, false);
      return;
    }
    if (p.tcp_flags & kTcpFin) e->fin_from_listener = true;
    if (p.tcp_flags & kTcpRst) e->reset = true;
    e->last = now_;
    rewrite_packet({data, p.length}, p, e->app.dst, e->app.src, csum);
    // Counted before the write, so a reader woken by the packet already sees it counted.
    bump(g_stats.rx_packets, wire.packets);
    bump(g_stats.rx_bytes, wire.bytes);
    write_back(data, p.length);
    return;
  }

  // From an application.
  if (is_own(p.dst)) {
    bump(g_drops.own_address);
    send_reset(p);
    return;
  }
  const FlowKey key{p.source(), p.destination()};
  TcpNat::Entry* e = nat->find_app(key);
  const bool opening = (p.tcp_flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
  if (opening && (!e || e->closed())) {
    if (auto name = mapped_name(p.dst); name && name->empty()) {
      bump(g_drops.unmapped);
      send_reset(p);
      return;
    }
    e = nat->create(key, now_);
    if (!e) {
      bump(g_drops.table_full);
      send_reset(p);
      return;
    }
  }
  if (!e) {
    bump(g_drops.no_flow);
    send_reset(p);
    return;
  }
  bump(g_stats.tx_packets, wire.packets);
  bump(g_stats.tx_bytes, wire.bytes);
  if (p.tcp_flags & kTcpFin) e->fin_from_app = true;
  if (p.tcp_flags & kTcpRst) e->reset = true;
  e->last = now_;
  rewrite_packet({data, p.length}, p, {nat->fake(), e->fake_port}, {nat->own(), nat->listen_port()}, csum);
  write_back(data, p.length);
}

void Bridge::on_udp_packet(uint8_t* data, const Packet& p) {
  if (dns_ && p.dst.is_v4() && p.dst.v4_host() == ntohl(cfg_.mapdns->address.s_addr) &&
      p.dport == cfg_.mapdns->port) {
    std::vector<uint8_t> reply;
    std::unique_lock lock(state_mu_);
    const auto outcome = dns_->answer({data + p.payload_offset, p.payload_length}, reply);
    lock.unlock();
    if (outcome != MappedDns::Outcome::answered) {
      bump(g_drops.malformed);
      return;
    }
    bump(g_stats.tx_packets);
    bump(g_stats.tx_bytes, p.length);
    scratch_.clear();
    build_udp(p.destination(), p.source(), reply, scratch_);
    bump(g_stats.rx_packets);
    bump(g_stats.rx_bytes, scratch_.size());
    write_tun(scratch_.data(), scratch_.size());
    return;
  }
  if (is_own(p.dst)) {
    bump(g_drops.own_address);
    return;
  }
  socks5::Target target{p.destination(), {}};
  std::unique_lock lock(state_mu_);
  auto name = mapped_name(p.dst);
  lock.unlock();
  if (name) {
    if (name->empty()) {
      bump(g_drops.unmapped);
      return;
    }
    target.domain = std::move(*name);
  }
  std::string error;
  UdpAssoc* u = udp_assoc(p.source(), error);
  if (!u) {
    bump(g_drops.table_full);
    return;
  }
  bump(g_stats.tx_packets);
  bump(g_stats.tx_bytes, p.length);
  u->last = now_;
  if (!target.domain.empty())
    u->mapped_by_port[p.dport] = p.dst.v4_host();
  else if (u->real_destinations.size() < kUdpRealDestinations)
    u->real_destinations.insert(p.destination());
  std::vector<uint8_t> dgram;
  socks5::udp_datagram(target, {data + p.payload_offset, p.payload_length}, dgram);
  if (u->neg.step == Negotiation::Step::done && u->data_fd) {
    if (::send(u->data_fd.get(), dgram.data(), dgram.size(), MSG_NOSIGNAL) < 0) bump(g_drops.udp_dropped);
    return;
  }
  if (u->queued_bytes + dgram.size() > kUdpQueueBytes) {
    bump(g_drops.udp_dropped);
    return;
  }
  u->queued_bytes += dgram.size();
  u->queue.push_back(std::move(dgram));
}

}  // namespace sarn::bridge::detail
