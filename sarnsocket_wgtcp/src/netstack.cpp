// lwIP adapter. lwIP is compiled from Debian's source package with our lwipopts.h (NO_SYS=1, 256 KiB
// window and send buffer with window scaling): lwip_init() once, then every raw-API call comes from
// the one task that owns the NetStack, so the stack's globals are touched by one thread at a time
// and the strand gives the ordering between them.
//
// What lwIP does not do is kept here: the socket's 256 KiB buffers as the application sees them,
// the 30 s inactivity abort, the fixed local port sequence, and the caller's clock (lwIP reads time
// through sys_now(), which this file provides).
//
// Packets from the tunnel are outside input, and lwIP keeps its assertions: accept_inbound() and a
// raw PCB in front of lwIP's TCP input (tcp_guard) keep from lwIP what would make it abort.
#include "wgtcp/netstack.hpp"

#include "tcp_guard.hpp"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip6_zone.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/raw.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

// lwIP's time in milliseconds. Only the owning NetStack moves it, and only forwards, so timers
// armed by an earlier stack never see time run backwards.
std::atomic<std::uint32_t> g_lwip_ms{0};
std::atomic<bool> g_stack_alive{false};
std::once_flag g_lwip_once;

}  // namespace

extern "C" u32_t sys_now(void) { return g_lwip_ms.load(std::memory_order_relaxed); }

namespace wgtcp {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

ip_addr_t to_lwip(const asio::ip::address& a, struct netif* nif) {
  ip_addr_t r;
  std::memset(&r, 0, sizeof r);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    IP_ADDR4(&r, b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.to_v6().to_bytes();
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&r)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&r));
    if (nif != nullptr) ip6_addr_assign_zone(ip_2_ip6(&r), IP6_UNICAST, nif);
  }
  return r;
}

TcpState from_lwip(enum tcp_state s) {
  switch (s) {
    case CLOSED: return TcpState::Closed;
    case LISTEN: return TcpState::Listen;
    case SYN_SENT: return TcpState::SynSent;
    case SYN_RCVD: return TcpState::SynReceived;
    case ESTABLISHED: return TcpState::Established;
    case FIN_WAIT_1: return TcpState::FinWait1;
    case FIN_WAIT_2: return TcpState::FinWait2;
    case CLOSE_WAIT: return TcpState::CloseWait;
    case CLOSING: return TcpState::Closing;
    case LAST_ACK: return TcpState::LastAck;
    case TIME_WAIT: return TcpState::TimeWait;
  }
  return TcpState::Closed;
}

bool is_unicast(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) return a.to_v4() != asio::ip::address_v4::broadcast();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TunnelDevice, ByteRing

std::optional<Packet> TunnelDevice::pop_outbound() {
  if (outbound_.empty()) return std::nullopt;
  Packet p = std::move(outbound_.front());
  outbound_.pop_front();
  return p;
}

namespace {

// A TCP segment with the ACK flag alone, no options and no data.
struct PureAck {
  std::span<const std::uint8_t> addresses;  // source and destination
  std::uint32_t ports = 0;
  std::uint32_t ack = 0;
  std::uint16_t window = 0;
};

std::optional<PureAck> pure_ack(const Packet& p) {
  if (p.empty()) return std::nullopt;
  std::size_t ip_len = 0, total = 0;
  PureAck a;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20 || p[9] != 6) return std::nullopt;
    ip_len = std::size_t{p[0] & 0x0Fu} * 4;
    total = be16(&p[2]);
    if ((be16(&p[6]) & 0x3FFF) != 0) return std::nullopt;  // a fragment
    a.addresses = std::span<const std::uint8_t>(p).subspan(12, 8);
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40 || p[6] != 6) return std::nullopt;
    ip_len = 40;
    total = 40 + std::size_t{be16(&p[4])};
    a.addresses = std::span<const std::uint8_t>(p).subspan(8, 32);
  } else {
    return std::nullopt;
  }
  if (ip_len < 20 || total != ip_len + 20 || p.size() < total) return std::nullopt;
  const std::uint8_t* t = p.data() + ip_len;
  if ((t[12] >> 4) != 5 || t[13] != 0x10) return std::nullopt;
  a.ports = std::uint32_t{be16(t)} << 16 | be16(t + 2);
  a.ack = std::uint32_t{be16(t + 8)} << 16 | be16(t + 10);
  a.window = be16(t + 14);
  return a;
}

}  // namespace

void TunnelDevice::transmit(Packet packet) {
  if (!outbound_.empty()) {
    const auto now = pure_ack(packet);
    const auto before = now ? pure_ack(outbound_.back()) : std::nullopt;
    if (before && before->ports == now->ports && std::ranges::equal(before->addresses, now->addresses)) {
      const auto advance = static_cast<std::int32_t>(now->ack - before->ack);
      // An equal ACK with an equal window is a duplicate, which the peer counts: it stays.
      if (advance > 0 || (advance == 0 && now->window != before->window)) {
        outbound_.back() = std::move(packet);
        return;
      }
    }
  }
  outbound_.push_back(std::move(packet));
}

std::optional<Packet> TunnelDevice::receive() {
  if (inbound_.empty()) return std::nullopt;
  Packet p = std::move(inbound_.front());
  inbound_.pop_front();
  return p;
}

std::size_t ByteRing::push(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), free());
  if (n == 0) return 0;
  if (!buf_) buf_ = std::make_unique<std::uint8_t[]>(cap_);
  std::size_t tail = (head_ + size_) % cap_;
  const std::size_t first = std::min(n, cap_ - tail);
  std::memcpy(buf_.get() + tail, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, n - first);
  size_ += n;
  return n;
}

std::size_t ByteRing::pop(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  const std::size_t first = std::min(n, cap_ - head_);
  std::memcpy(out.data(), buf_.get() + head_, first);
  std::memcpy(out.data() + first, buf_.get(), n - first);
  drop_front(n);
  return n;
}

std::span<const std::uint8_t> ByteRing::front_run() const {
  if (size_ == 0) return {};
  return {buf_.get() + head_, std::min(size_, cap_ - head_)};
}

void ByteRing::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % cap_;
  size_ -= n;
  if (size_ == 0) head_ = 0;
}

const char* to_string(TcpState s) {
  static const char* const names[] = {"closed",      "listen",      "syn-sent",   "syn-received",
                                      "established", "fin-wait-1",  "fin-wait-2", "close-wait",
                                      "closing",     "last-ack",    "time-wait"};
  return names[static_cast<int>(s)];
}

const char* to_string(ConnectError e) {
  switch (e) {
    case ConnectError::Unaddressable: return "unaddressable";
    case ConnectError::InvalidState: return "invalid state";
    case ConnectError::AddressInUse: return "address in use";
  }
  return "unaddressable";
}

// ---------------------------------------------------------------------------------------------
// lwIP glue

struct NetStack::Lwip {
  struct netif nif;
  ip_addr_t local;
  struct raw_pcb* tcp_tap = nullptr;  // sees every TCP segment before lwIP's TCP input
  std::uint32_t base_ms = 0;
  StackTime epoch;

  void set_clock(StackTime now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count();
    if (ms < 0) ms = 0;
    const std::uint32_t t = base_ms + static_cast<std::uint32_t>(ms);
    // Forward only (wrap-aware, as lwIP compares times).
    const std::uint32_t cur = g_lwip_ms.load(std::memory_order_relaxed);
    if (static_cast<std::int32_t>(t - cur) > 0) g_lwip_ms.store(t, std::memory_order_relaxed);
  }

  static err_t output(struct netif* n, struct pbuf* p) {
    auto* stack = static_cast<NetStack*>(n->state);
    Packet pkt(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    stack->device_.transmit(std::move(pkt));
    ++stack->counters_.packets_out;
    stack->emitted_ = true;
    return ERR_OK;
  }
  static err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return output(n, p); }
  static err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return output(n, p); }
  static err_t init(struct netif* n) {
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->output = output4;
    n->output_ip6 = output6;
    n->flags = 0;  // IP medium: no ARP, no broadcast, no MLD
    n->hwaddr_len = 0;
    return ERR_OK;
  }
  static u8_t on_tcp(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*);
};

struct TcpSocketImpl {
  NetStack* stack = nullptr;
  SocketHandle handle = 0;
  struct tcp_pcb* pcb = nullptr;
  TcpState gone_state = TcpState::Closed;  // state once lwIP no longer holds the connection for us
  ByteRing rx{netstack::kSocketBuffer};
  ByteRing tx{netstack::kSocketBuffer};
  bool close_requested = false;
  bool fin_sent = false;
  bool peer_fin = false;
  bool restart_timer = false;  // first transmission after a quiet period restarts the timeout
  std::uint16_t local_port = 0;
  IpEndpoint remote;
  StackTime last_heard;
  std::size_t uncredited = 0;  // bytes lwIP delivered that its window has not been given back

  std::size_t lwip_inflight() const { return pcb ? static_cast<std::size_t>(TCP_SND_BUF - pcb->snd_buf) : 0; }
  std::size_t send_free() const {
    const std::size_t used = tx.size() + lwip_inflight();
    return used >= netstack::kSocketBuffer ? 0 : netstack::kSocketBuffer - used;
  }

  // Gives lwIP's receive window back as far as the receive buffer can still take everything the
  // peer may send into it, so the 256 KiB buffer never overflows.
  void credit() {
    if (!pcb || uncredited == 0) return;
    const std::size_t wnd = TCP_WND_MAX(pcb);  // 64 KiB unless the peer agreed to window scaling
    const std::size_t cap = netstack::kSocketBuffer;
    std::size_t room = rx.size() + wnd >= cap + uncredited ? 0 : cap + uncredited - rx.size() - wnd;
    std::size_t give = std::min(uncredited, room);
    while (give > 0) {
      const auto part = static_cast<u16_t>(std::min<std::size_t>(give, 0xFFFF));
      tcp_recved(pcb, part);
      uncredited -= part;
      give -= part;
    }
  }

  void detach() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
    pcb = nullptr;
  }

  static err_t on_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    auto* self = static_cast<TcpSocketImpl*>(arg);
    if (self == nullptr) {
      if (p) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    self->last_heard = self->stack->now_;
    if (p == nullptr) {
      self->peer_fin = true;
      return ERR_OK;
    }
    // Never more than the window allows; if it happens anyway lwIP keeps the data and retries.
    if (p->tot_len > self->rx.free()) return ERR_MEM;
    for (struct pbuf* q = p; q != nullptr; q = q->next) {
      self->rx.push({static_cast<const std::uint8_t*>(q->payload), q->len});
    }
    self->uncredited += p->tot_len;
    pbuf_free(p);
    self->credit();
    return ERR_OK;
  }

  static void on_err(void* arg, err_t err) {
    auto* self = static_cast<TcpSocketImpl*>(arg);
    if (self == nullptr) return;
    self->pcb = nullptr;  // lwIP has freed it
    self->gone_state = TcpState::Closed;
    if (err != ERR_CLSD) {
      // Reset, refused or aborted: nothing more is delivered.
      self->rx.clear();
      self->tx.clear();
    }
  }
};

// ---------------------------------------------------------------------------------------------
// TcpSocket

TcpSocket::TcpSocket(NetStack&) {}
TcpSocket::~TcpSocket() = default;

TcpState TcpSocket::state() const {
  const auto& s = *impl_;
  if (!s.pcb) return s.gone_state;
  TcpState st = from_lwip(s.pcb->state);
  if (s.close_requested && !s.fin_sent) {
    if (st == TcpState::Established) return TcpState::FinWait1;
    if (st == TcpState::CloseWait) return TcpState::LastAck;
  }
  return st;
}

bool TcpSocket::can_send() const {
  const TcpState st = state();
  return (st == TcpState::Established || st == TcpState::CloseWait) && impl_->send_free() > 0;
}

bool TcpSocket::can_recv() const { return !impl_->rx.empty(); }

std::variant<std::size_t, SocketError> TcpSocket::send_slice(std::span<const std::uint8_t> data) {
  const TcpState st = state();
  if (st != TcpState::Established && st != TcpState::CloseWait) return SocketError::InvalidState;
  auto& s = *impl_;
  const std::size_t n = std::min(data.size(), s.send_free());
  if (n == 0) return std::size_t{0};
  if (s.tx.empty() && s.lwip_inflight() == 0) s.restart_timer = true;
  s.tx.push(data.first(n));
  return n;
}

std::variant<std::size_t, SocketError> TcpSocket::recv_slice(std::span<std::uint8_t> out) {
  auto& s = *impl_;
  if (s.rx.empty()) {
    if (!s.pcb || s.peer_fin) return SocketError::Finished;
    const TcpState st = state();
    if (st == TcpState::Closed || st == TcpState::Listen) return SocketError::InvalidState;
    return std::size_t{0};
  }
  const std::size_t n = s.rx.pop(out);
  s.credit();
  return n;
}

void TcpSocket::close() {
  auto& s = *impl_;
  if (!s.pcb || s.close_requested) return;
  switch (s.pcb->state) {
    case LISTEN:
    case SYN_SENT:
    case CLOSED:
      // Nothing established yet: drop the connection quietly.
      {
        struct tcp_pcb* pcb = s.pcb;
        s.detach();
        tcp_abandon(pcb, 0);
      }
      s.gone_state = TcpState::Closed;
      return;
    default: s.close_requested = true; return;
  }
}

std::uint16_t TcpSocket::local_port() const { return impl_->local_port; }
IpEndpoint TcpSocket::remote() const { return impl_->remote; }
std::size_t TcpSocket::send_queue() const { return impl_->tx.size() + impl_->lwip_inflight(); }
std::size_t TcpSocket::recv_queue() const { return impl_->rx.size(); }

// ---------------------------------------------------------------------------------------------
// NetStack

NetStack::NetStack(const asio::ip::address& address, std::size_t mtu)
    : device_(mtu), address_(address), lwip_(std::make_unique<Lwip>()) {}

std::variant<std::unique_ptr<NetStack>, std::string> NetStack::create(const asio::ip::address& address,
                                                                      std::uint8_t prefix_len,
                                                                      const asio::ip::address& gateway,
                                                                      std::size_t mtu, StackTime now) {
  if (address.is_v4() != gateway.is_v4()) {
    return "address " + address.to_string() + " and gateway " + gateway.to_string() + " must be the same family";
  }
  if (!is_unicast(address)) return "address " + address.to_string() + " is not a unicast address";
  if (address.is_v4() ? prefix_len > 32 : prefix_len > 128) {
    return "prefix_len " + std::to_string(prefix_len) + " is too long";
  }
  bool expected = false;
  if (!g_stack_alive.compare_exchange_strong(expected, true)) {
    return std::string("a user-space network stack is already running in this process");
  }
  std::call_once(g_lwip_once, [] { lwip_init(); });

  std::unique_ptr<NetStack> stack(new NetStack(address, mtu));
  auto& lw = *stack->lwip_;
  lw.epoch = now;
  lw.base_ms = g_lwip_ms.load(std::memory_order_relaxed) + 1;
  lw.set_clock(now);
  stack->now_ = now;
  std::memset(&lw.nif, 0, sizeof lw.nif);

  if (address.is_v4()) {
    ip4_addr_t a, m, g;
    auto ab = address.to_v4().to_bytes();
    auto gb = gateway.to_v4().to_bytes();
    IP4_ADDR(&a, ab[0], ab[1], ab[2], ab[3]);
    IP4_ADDR(&g, gb[0], gb[1], gb[2], gb[3]);
    const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
    ip4_addr_set_u32(&m, lwip_htonl(mask));
    if (netif_add(&lw.nif, &a, &m, &g, stack.get(), Lwip::init, ip_input) == nullptr) {
      g_stack_alive = false;
      return std::string("route table is empty");
    }
  } else {
    if (netif_add_noaddr(&lw.nif, stack.get(), Lwip::init, ip_input) == nullptr) {
      g_stack_alive = false;
      return std::string("route table is empty");
    }
    ip_addr_t a6 = to_lwip(address, nullptr);
    netif_ip6_addr_set(&lw.nif, 0, ip_2_ip6(&a6));
    // Configured, not autoconfigured: usable at once, no duplicate detection on the tunnel.
    netif_ip6_addr_set_state(&lw.nif, 0, IP6_ADDR_PREFERRED);
  }
  lw.nif.mtu = static_cast<u16_t>(std::min<std::size_t>(mtu, 0xFFFF));
  lw.nif.mtu6 = lw.nif.mtu;
  netif_set_default(&lw.nif);
  netif_set_link_up(&lw.nif);
  netif_set_up(&lw.nif);
  lw.nif.rs_count = 0;  // no router solicitations into the tunnel
  lw.local = to_lwip(address, &lw.nif);
  lw.tcp_tap = raw_new_ip_type(IPADDR_TYPE_ANY, IP_PROTO_TCP);
  if (lw.tcp_tap == nullptr) throw std::bad_alloc();
  raw_recv(lw.tcp_tap, Lwip::on_tcp, stack.get());
  return stack;
}

NetStack::~NetStack() {
  for (auto& slot : slots_) {
    if (!slot) continue;
    auto& s = *slot->impl_;
    if (s.pcb) {
      struct tcp_pcb* pcb = s.pcb;
      s.detach();
      tcp_abandon(pcb, 0);
    }
  }
  slots_.clear();
  // Time-wait connections lwIP still keeps belong to this stack; the next one starts clean.
  while (tcp_tw_pcbs != nullptr) tcp_abandon(tcp_tw_pcbs, 0);
  if (lwip_->tcp_tap != nullptr) raw_remove(lwip_->tcp_tap);
  netif_remove(&lwip_->nif);
  g_stack_alive = false;
}

std::size_t NetStack::socket_count() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s != nullptr; }));
}

namespace {

// Frees a time-wait connection with these addresses; true when there was one.
bool drop_time_wait(std::uint16_t local_port, const ip_addr_t& remote, std::uint16_t remote_port) {
  for (struct tcp_pcb* tw = tcp_tw_pcbs; tw != nullptr; tw = tw->next) {
    if (tw->local_port == local_port && tw->remote_port == remote_port && ip_addr_cmp(&tw->remote_ip, &remote)) {
      tcp_abandon(tw, 0);
      return true;
    }
  }
  return false;
}

}  // namespace

std::variant<SocketHandle, ConnectError> NetStack::connect(const IpEndpoint& remote) {
  const std::uint16_t port = next_port_;
  next_port_ = next_port_ == 65535 ? netstack::kFirstLocalPort : static_cast<std::uint16_t>(next_port_ + 1);

  if (remote.port == 0 || remote.address.is_unspecified() || remote.address.is_v4() != address_.is_v4()) {
    return ConnectError::Unaddressable;
  }
  auto& lw = *lwip_;
  lw.set_clock(now_);

  auto sock = std::unique_ptr<TcpSocket>(new TcpSocket(*this));
  sock->impl_ = std::make_unique<TcpSocketImpl>();
  auto& s = *sock->impl_;
  s.stack = this;
  s.local_port = port;
  s.remote = remote;
  s.last_heard = now_;

  struct tcp_pcb* pcb = tcp_new_ip_type(address_.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) throw std::bad_alloc();
  ip_set_option(pcb, SOF_REUSEADDR);  // the port sequence wraps onto ports still in use
  if (tcp_bind(pcb, &lw.local, port) != ERR_OK) {
    tcp_close(pcb);
    return ConnectError::AddressInUse;
  }
  ip_set_option(pcb, SOF_KEEPALIVE);
  // Relayed bytes leave as they arrive: under Nagle's rule a small piece behind one the peer has
  // not acknowledged yet would wait for its delayed acknowledgement (40 ms, 200 ms on some hosts).
  tcp_nagle_disable(pcb);
  pcb->keep_idle = static_cast<u32_t>(std::chrono::milliseconds(netstack::kKeepAlive).count());
  pcb->keep_intvl = pcb->keep_idle;

  // First free slot, else a new one.
  SocketHandle handle = slots_.size();
  for (SocketHandle i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) {
      handle = i;
      break;
    }
  }
  s.handle = handle;
  tcp_arg(pcb, &s);
  tcp_recv(pcb, TcpSocketImpl::on_recv);
  tcp_err(pcb, TcpSocketImpl::on_err);
  s.pcb = pcb;

  ip_addr_t rip = to_lwip(remote.address, &lw.nif);
  err_t err = tcp_connect(pcb, &rip, remote.port, nullptr);
  if (err == ERR_USE && drop_time_wait(port, rip, remote.port)) {
    // The same four addresses were still in time-wait from an earlier connection: that one is
    // over, so it gives way (as the kernel reuses time-wait pairs for new connections).
    err = tcp_connect(pcb, &rip, remote.port, nullptr);
  }
  if (err != ERR_OK) {
    s.detach();
    tcp_abandon(pcb, 0);
    if (err == ERR_USE) return ConnectError::AddressInUse;
    if (err == ERR_ISCONN || err == ERR_ALREADY) return ConnectError::InvalidState;
    return ConnectError::Unaddressable;
  }
  if (handle == slots_.size()) {
    slots_.push_back(std::move(sock));
  } else {
    slots_[handle] = std::move(sock);
  }
  return handle;
}

bool NetStack::contains(SocketHandle handle) const { return handle < slots_.size() && slots_[handle] != nullptr; }

TcpSocket& NetStack::socket_mut(SocketHandle handle) {
  if (!contains(handle)) throw std::logic_error("socket handle names an empty slot");
  return *slots_[handle];
}

void NetStack::remove(SocketHandle handle) {
  if (!contains(handle)) return;
  auto& s = *slots_[handle]->impl_;
  if (s.pcb) {
    struct tcp_pcb* pcb = s.pcb;
    s.detach();
    tcp_abandon(pcb, 0);  // no RST: the removal itself sends nothing
  }
  slots_[handle].reset();
}

namespace {

// lwIP aborts the process on a UDP-Lite packet whose checksum coverage runs past its end, and the
// stack serves only TCP: such packets never reach it.
constexpr std::uint8_t kUdpLite = 136;
constexpr std::uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOptions = 60;

bool is_extension_header(std::uint8_t next) {
  return next == kHopByHop || next == kRouting || next == kFragment || next == kDestOptions;
}

// lwIP shows a TCP segment to the segment guard only when the IPv6 header itself names TCP, as it
// does once fragments are reassembled. So the only extension header let through is one fragment
// header of a real fragment; hop-by-hop, routing and destination options, which the tunnel has no
// use for, are refused. An atomic fragment (offset 0, no more fragments) stands alone anyway: its
// fragment header is taken out here. Returns the transport protocol, or nothing to refuse.
std::optional<std::uint8_t> admit_v6_headers(Packet& p) {
  const std::uint8_t next = p[6];
  if (next != kFragment) {
    if (is_extension_header(next)) return std::nullopt;
    return next;
  }
  const std::size_t payload = be16(&p[4]);
  if (payload < 8) return std::nullopt;
  const std::uint8_t inner = p[40];
  if (is_extension_header(inner)) return std::nullopt;
  if ((be16(&p[42]) & 0xFFF9) == 0) {
    p.erase(p.begin() + 40, p.begin() + 48);
    p[4] = static_cast<std::uint8_t>((payload - 8) >> 8);
    p[5] = static_cast<std::uint8_t>(payload - 8);
    p[6] = inner;
  }
  return inner;
}

}  // namespace

// Checks an inbound packet before lwIP sees it: well-formed, for our address and family, from
// neither our own address nor loopback, and with headers that let every TCP segment pass the
// segment guard (Lwip::on_tcp). lwIP sends an answer to its own address or to loopback through its
// loopback queue, which needs the tcpip thread this adapter never starts (it aborts there); no
// packet from the tunnel can come from those addresses anyway.
bool NetStack::accept_inbound(Packet& p) {
  if (p.empty()) return false;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    if (!address_.is_v4() || p.size() < 20) return false;
    const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
    const std::size_t total = be16(&p[2]);
    if (ihl < 20 || total < ihl || total > p.size()) return false;
    asio::ip::address_v4::bytes_type src, dst;
    std::copy(p.begin() + 12, p.begin() + 16, src.begin());
    std::copy(p.begin() + 16, p.begin() + 20, dst.begin());
    if (asio::ip::address_v4(dst) != address_.to_v4()) return false;
    const asio::ip::address_v4 from(src);
    if (from == address_.to_v4() || from.is_loopback()) return false;
    return p[9] != kUdpLite;
  }
  if (version == 6) {
    if (!address_.is_v6() || p.size() < 40) return false;
    const std::size_t total = 40 + std::size_t{be16(&p[4])};
    if (total > p.size() || total > 0xFFFF) return false;
    asio::ip::address_v6::bytes_type src, dst;
    std::copy(p.begin() + 8, p.begin() + 24, src.begin());
    std::copy(p.begin() + 24, p.begin() + 40, dst.begin());
    if (asio::ip::address_v6(dst) != address_.to_v6()) return false;
    const asio::ip::address_v6 from(src);
    if (from == address_.to_v6() || from.is_loopback()) return false;
    const auto transport = admit_v6_headers(p);
    return transport && *transport != kUdpLite;
  }
  return false;
}

u8_t NetStack::Lwip::on_tcp(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*) {
  auto* stack = static_cast<NetStack*>(arg);
  const u16_t hlen = ip_current_header_tot_len();
  const ip_addr_t& src = *ip_current_src_addr();
  const ip_addr_t& dst = *ip_current_dest_addr();
  const auto verdict = tcp_guard::check(p, hlen, src, dst);
  if (verdict.pass) {
    if (verdict.pcb != nullptr && verdict.pcb->callback_arg != nullptr) {
      static_cast<TcpSocketImpl*>(verdict.pcb->callback_arg)->last_heard = stack->now_;
    }
    return 0;  // on to lwIP's TCP input
  }
  ++stack->counters_.segments_refused;
  // TCP answers an unacceptable segment of a connection with an acknowledgement, but not a corrupt one.
  if (verdict.pcb != nullptr && tcp_guard::checksum_ok(p, hlen, src, dst)) tcp_ack_now(verdict.pcb);
  pbuf_free(p);
  return 1;
}

void NetStack::emit_all(StackTime now) {
  for (auto& slot : slots_) {
    if (!slot) continue;
    auto& s = *slot->impl_;
    if (!s.pcb) continue;
    const enum tcp_state st = s.pcb->state;
    if (st == ESTABLISHED || st == CLOSE_WAIT) {
      bool wrote = false;
      while (!s.tx.empty()) {
        const std::size_t room = tcp_sndbuf(s.pcb);
        if (room == 0 || tcp_sndqueuelen(s.pcb) >= TCP_SND_QUEUELEN) break;
        auto run = s.tx.front_run();
        const auto n = static_cast<u16_t>(std::min({run.size(), room, std::size_t{0xFFFF}}));
        const u8_t flags = TCP_WRITE_FLAG_COPY | (n < s.tx.size() ? TCP_WRITE_FLAG_MORE : 0);
        if (tcp_write(s.pcb, run.data(), n, flags) != ERR_OK) break;
        s.tx.drop_front(n);
        wrote = true;
      }
      if (wrote && s.restart_timer) {
        s.last_heard = now;
        s.restart_timer = false;
      }
      if (s.close_requested && !s.fin_sent && s.tx.empty()) {
        if (tcp_shutdown(s.pcb, 0, 1) == ERR_OK) s.fin_sent = true;
      }
    }
    if (s.pcb) tcp_output(s.pcb);
  }
  for (auto& slot : slots_) {
    if (!slot) continue;
    auto& s = *slot->impl_;
    if (!s.pcb) continue;
    if (s.pcb->state == TIME_WAIT) {
      // lwIP keeps time-wait connections and frees them itself; we only remember the state.
      s.detach();
      s.gone_state = TcpState::TimeWait;
      continue;
    }
    if (now - s.last_heard >= netstack::kInactivityTimeout) {
      ++counters_.timeouts;
      tcp_abort(s.pcb);  // on_err marks it closed
    }
  }
}

bool NetStack::poll(StackTime now) {
  now_ = now;
  emitted_ = false;
  auto& lw = *lwip_;
  lw.set_clock(now);
  sys_check_timeouts();
  bool received = false;
  while (auto packet = device_.receive()) {
    if (!accept_inbound(*packet)) {
      ++counters_.packets_dropped;
      continue;
    }
    received = true;
    ++counters_.packets_in;
    const auto len = static_cast<u16_t>(std::min<std::size_t>(packet->size(), 0xFFFF));
    struct pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
    if (p == nullptr) throw std::bad_alloc();
    pbuf_take(p, packet->data(), len);
    if (lw.nif.input(p, &lw.nif) != ERR_OK) pbuf_free(p);
  }
  emit_all(now);
  return received || emitted_;
}

}  // namespace wgtcp
