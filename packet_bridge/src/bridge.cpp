// The bridge's event loop: one thread, one epoll set. Packets read from the TUN are either rewritten
// towards the bridge's listener (TCP: the kernel terminates the flow), answered (mapped DNS) or sent
// through a SOCKS5 UDP association; every accepted TCP flow becomes one SOCKS5 CONNECT.
#include "packet_bridge/bridge.hpp"

#include "packet_bridge/config.hpp"
#include "packet_bridge/mapped_dns.hpp"
#include "packet_bridge/socks5_wire.hpp"
#include "runtime/log.hpp"
#include "runtime/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <algorithm>

namespace sarn::bridge {
namespace {

constexpr const char* kLog = "packet_bridge";

// The offload header of a TUN device opened with IFF_VNET_HDR (the kernel's virtio_net_hdr, whose
// header does not compile as C++).
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
constexpr size_t kRelayBuffer = 128 * 1024;
constexpr size_t kUdpQueueBytes = 256 * 1024;
constexpr size_t kUdpMaxAssociations = 4096;
constexpr size_t kUdpRealDestinations = 256;
constexpr int kTunReadsPerWake = 256;

struct AtomicStats {
  std::atomic<uint64_t> tx_packets{0}, tx_bytes{0}, rx_packets{0}, rx_bytes{0};
};
struct AtomicDrops {
  std::atomic<uint64_t> truncated{0}, malformed{0}, fragment{0}, unsupported{0}, own_address{0}, no_flow{0},
      unmapped{0}, table_full{0}, socks_failed{0}, udp_dropped{0}, write_failed{0};
};

AtomicStats g_stats;
AtomicDrops g_drops;
std::mutex g_mu;  // guards the three below
std::optional<StopHandle> g_stop;  // the stop of the run in progress; set while g_running
bool g_running = false;
std::string g_last_error;

void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

using Fd = sarn::UniqueFd;

// Closing with a zero linger sends a reset instead of a FIN.
void close_with_reset(Fd& fd) {
  if (!fd) return;
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

socklen_t to_sockaddr(const Endpoint& ep, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ep.addr.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ep.port);
    std::memcpy(&s->sin_addr, ep.addr.b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ep.port);
  std::memcpy(&s->sin6_addr, ep.addr.b.data(), 16);
  return sizeof(sockaddr_in6);
}

Endpoint from_sockaddr(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    ep.addr = IpAddr::v4(s->sin_addr);
    ep.port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    ep.addr = IpAddr::v6(s->sin6_addr);
    ep.port = ntohs(s->sin6_port);
  }
  return ep;
}

std::string errno_text(int e) { return std::strerror(e); }

// A linear buffer: bytes are appended at the tail and taken from the head.
class Buffer {
 public:
  bool empty() const { return head_ == tail_; }
  size_t size() const { return tail_ - head_; }
  size_t space() const { return data_ ? kRelayBuffer - tail_ : kRelayBuffer; }
  uint8_t* tail() {
    if (!data_) data_ = std::make_unique<uint8_t[]>(kRelayBuffer);
    return data_.get() + tail_;
  }
  const uint8_t* head() const { return data_.get() + head_; }
  void produced(size_t n) { tail_ += n; }
  void consumed(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  void append(std::span<const uint8_t> b) {
    std::memcpy(tail(), b.data(), b.size());
    produced(b.size());
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t head_ = 0, tail_ = 0;
};

// One direction of a relay. Bytes move through a pipe with splice(), never copied into the bridge;
// when no pipe can be had (descriptors running short) they go through a buffer instead.
class Flow {
 public:
  static constexpr size_t kPipeSize = 256 * 1024;

  void use_pipe() {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;
    rd_ = Fd(p[0]);
    wr_ = Fd(p[1]);
    ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    const int cap = ::fcntl(p[1], F_GETPIPE_SZ);
    cap_ = cap > 0 ? static_cast<size_t>(cap) : 65536;
  }
  bool empty() const { return rd_ ? queued_ == 0 : buf_.empty(); }
  bool has_space() const { return rd_ ? queued_ < cap_ : buf_.space() > 0; }

  // Bytes that arrived before the relay started go first.
  void put(std::span<const uint8_t> b) {
    if (b.empty()) return;
    if (rd_) {
      ssize_t n = ::write(wr_.get(), b.data(), b.size());  // an empty pipe takes a SOCKS5 reply's tail
      if (n > 0) queued_ += static_cast<size_t>(n);
    } else {
      buf_.append(b);
    }
  }

  // Reads what `from` has; false on an error.
  bool fill(int from, bool& eof) {
    while (has_space()) {
      ssize_t n;
      if (rd_) {
        n = ::splice(from, nullptr, wr_.get(), nullptr, cap_ - queued_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) queued_ += static_cast<size_t>(n);
      } else {
        n = ::recv(from, buf_.tail(), buf_.space(), 0);
        if (n > 0) buf_.produced(static_cast<size_t>(n));
      }
      if (n > 0) continue;
      if (n == 0) {
        eof = true;
        return true;
      }
      return errno == EAGAIN || errno == EINTR;
    }
    return true;
  }

  // Writes what it holds to `to`; false on an error.
  bool drain(int to) {
    while (!empty()) {
      ssize_t n;
      if (rd_) {
        n = ::splice(rd_.get(), nullptr, to, nullptr, queued_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) queued_ -= static_cast<size_t>(n);
      } else {
        n = ::send(to, buf_.head(), buf_.size(), MSG_NOSIGNAL);
        if (n > 0) buf_.consumed(static_cast<size_t>(n));
      }
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
  }

 private:
  Buffer buf_;
  Fd rd_, wr_;
  size_t queued_ = 0, cap_ = 0;
};

class Bridge;

struct Watch {
  enum class Kind { tun, quit, timer, relay_timer, listener, conn_client, conn_socks, udp_ctrl, udp_data } kind;
  void* owner = nullptr;
  int fd = -1;
  int epfd = -1;
  uint32_t events = 0;
  bool registered = false;
};

// The SOCKS5 negotiation of one connection: connect, greeting, method, request, reply.
struct Negotiation {
  enum class Step { connecting, method, reply, done } step = Step::connecting;
  std::vector<uint8_t> out;
  size_t off = 0;
  std::vector<uint8_t> in;
  std::vector<uint8_t> request;
  socks5::Reply reply;
  std::string error;

  bool wants_write() const { return step == Step::connecting || off < out.size(); }
  bool wants_read() const { return step == Step::method || step == Step::reply; }

  // Each returns false on failure (with `error` set).
  bool on_writable(int fd) {
    if (step == Step::connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        error = "cannot reach the SOCKS5 server: " + errno_text(err);
        return false;
      }
      step = Step::method;
      out = socks5::greeting();
      off = 0;
    }
    return flush(fd);
  }

  bool on_readable(int fd) {
    uint8_t buf[600];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      error = "SOCKS5 server: " + errno_text(errno);
      return false;
    }
    if (n == 0) {
      error = "the SOCKS5 server closed the connection during the handshake";
      return false;
    }
    in.insert(in.end(), buf, buf + n);
    if (step == Step::method) {
      if (in.size() < 2) return true;
      if (in[0] != socks5::kVersion || in[1] != 0) {
        error = "the SOCKS5 server accepts no method the bridge offers";
        return false;
      }
      in.erase(in.begin(), in.begin() + 2);
      step = Step::reply;
      out = request;
      off = 0;
      if (!flush(fd)) return false;
    }
    if (step == Step::reply && !in.empty()) {
      switch (socks5::parse_reply(in, reply)) {
        case socks5::ReplyStatus::need_more:
          if (in.size() > 300) {
            error = "the SOCKS5 server's reply is malformed";
            return false;
          }
          return true;
        case socks5::ReplyStatus::malformed: error = "the SOCKS5 server's reply is malformed"; return false;
        case socks5::ReplyStatus::ok:
          if (reply.code != 0) {
            error = std::string("the SOCKS5 server refused: ") + socks5::reply_text(reply.code);
            return false;
          }
          in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(reply.length));
          step = Step::done;
          return true;
      }
    }
    return true;
  }

  bool flush(int fd) {
    while (off < out.size()) {
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        error = "SOCKS5 server: " + errno_text(errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

struct Conn {
  Watch client{Watch::Kind::conn_client};
  Watch socks{Watch::Kind::conn_socks};
  Fd client_fd, socks_fd;
  TcpNat* nat = nullptr;
  uint16_t fake_port = 0;
  std::string target_text;
  Negotiation neg;
  Clock::time_point started;
  Flow up, down;  // up: from the application to the SOCKS5 server
  bool client_eof = false, socks_eof = false, up_shut = false, down_shut = false;
  bool dead = false;
};

struct UdpAssoc {
  Watch ctrl{Watch::Kind::udp_ctrl};
  Watch data{Watch::Kind::udp_data};
  Fd ctrl_fd, data_fd;
  Endpoint app;
  Negotiation neg;
  Clock::time_point started, last;
  std::deque<std::vector<uint8_t>> queue;  // SOCKS5 datagrams waiting for the association
  size_t queued_bytes = 0;
  std::unordered_map<uint16_t, uint32_t> mapped_by_port;  // names sent per port -> the mapped address
  std::unordered_set<Endpoint, EndpointHash> real_destinations;
  bool dead = false;
};

class Bridge {
 public:
  Bridge(const Config& c, int tun_fd, int quit_fd, const RunOptions& o) : cfg_(c), tun_(tun_fd), quit_fd_(quit_fd), opt_(o) {}

  ~Bridge() {
    conns_.clear();
    udps_.clear();
    if (vnet_) ::ioctl(tun_, TUNSETOFFLOAD, 0);
    if (tun_flags_ >= 0) ::fcntl(tun_, F_SETFL, tun_flags_);
  }

  bool start(std::string& error);
  // Runs the packet loop on the calling thread and the relay loop on a second one until quit.
  int run(std::string& error);

 private:
  // set-up
  bool open_listener(const IpAddr& own, Fd& fd, uint16_t& port, std::string& error);
  int loop(int epfd, std::string& error);
  void watch(Watch& w, int fd, uint32_t events, Watch::Kind kind, void* owner, int epfd = -1);
  void set_events(Watch& w, uint32_t events);
  void unwatch(Watch& w);

  // packets
  bool on_tun_readable();  // false when the device failed
  void on_packet(const virtio_net_hdr* vh, uint8_t* data, size_t n);
  void on_tcp_packet(const virtio_net_hdr* vh, uint8_t* data, const Packet& p);
  void on_udp_packet(uint8_t* data, const Packet& p);
  // Writes a packet the bridge built itself.
  void write_tun(const uint8_t* data, size_t n);
  // Writes a packet read from the TUN back after its rewrite, with its offload header when it has one.
  void write_back(uint8_t* data, size_t n);
  void setup_offload();
  void send_reset(const Packet& p, bool to_user = true);  // to_user: counted as download
  bool is_own(const IpAddr& a) const;
  TcpNat* nat_for(const IpAddr& a) { return a.is_v4() ? nat4_.get() : nat6_.get(); }
  std::optional<std::string> mapped_name(const IpAddr& a);

  // TCP relays
  void on_accept(Watch& w);
  void on_conn_event(Conn& c, bool client_side, uint32_t ev);
  void conn_pump(Conn& c);
  void conn_update(Conn& c);
  void conn_close(Conn& c, bool reset);
  void conn_finish_nat(Conn& c);
  // The relay of a flow ended (or never started): its table entry may expire.
  void abandon_relay(TcpNat* nat, uint16_t fake_port);

  // UDP associations
  UdpAssoc* udp_assoc(const Endpoint& app, std::string& error);
  void on_udp_ctrl(UdpAssoc& u, uint32_t ev);
  void on_udp_data(UdpAssoc& u);
  void udp_ready(UdpAssoc& u);
  void udp_close(UdpAssoc& u, bool failed);
  void udp_update(UdpAssoc& u);

  void on_tick();
  void on_relay_tick();

  Config cfg_;
  int tun_;
  int quit_fd_;
  RunOptions opt_;
  int tun_flags_ = -1;
  size_t vnet_ = 0;  // size of the offload header before each packet (0: the device has none)
  // Two loops: packets (TUN, UDP associations) and relays (listeners, TCP connections). They share
  // the translation tables and the mapped names, under state_mu_.
  Fd epoll_, timer_;
  Fd relay_epoll_, relay_timer_;
  std::mutex state_mu_;
  Fd listen4_, listen6_;
  Watch w_tun_{Watch::Kind::tun}, w_quit_{Watch::Kind::quit}, w_timer_{Watch::Kind::timer};
  Watch w_relay_quit_{Watch::Kind::quit}, w_relay_timer_{Watch::Kind::relay_timer};
  Watch w_listen4_{Watch::Kind::listener}, w_listen6_{Watch::Kind::listener};
  std::unique_ptr<TcpNat> nat4_, nat6_;
  std::optional<MappedDns> dns_;
  IpAddr own4_, fake4_;
  std::optional<IpAddr> own6_, fake6_;
  Endpoint socks_ep_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::unordered_map<Endpoint, std::unique_ptr<UdpAssoc>, EndpointHash> udps_;
  std::vector<std::unique_ptr<Conn>> dead_conns_;
  std::vector<std::unique_ptr<UdpAssoc>> dead_udps_;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<uint8_t[]> tun_buf_;
  size_t tun_buf_size_ = 0;
  Clock::time_point now_;        // packet loop
  Clock::time_point relay_now_;  // relay loop
  std::atomic<bool> stop_{false};
};

bool Bridge::open_listener(const IpAddr& own, Fd& fd, uint16_t& port, std::string& error) {
  const int family = own.is_v4() ? AF_INET : AF_INET6;
  fd = Fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = "cannot open the TCP listener: " + errno_text(errno);
    return false;
  }
  int one = 1;
  // The listener sits on the TUN's own address, which the host may assign just after the bridge starts.
  if (family == AF_INET)
    ::setsockopt(fd.get(), SOL_IP, IP_FREEBIND, &one, sizeof one);
  else
    ::setsockopt(fd.get(), SOL_IPV6, IPV6_FREEBIND, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = to_sockaddr({own, 0}, ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 4096) != 0) {
    error = "cannot listen on " + own.str() + ": " + errno_text(errno);
    return false;
  }
  len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = from_sockaddr(ss).port;
  return true;
}

void Bridge::watch(Watch& w, int fd, uint32_t events, Watch::Kind kind, void* owner, int epfd) {
  if (epfd < 0) {
    const bool relay = kind == Watch::Kind::listener || kind == Watch::Kind::conn_client ||
                       kind == Watch::Kind::conn_socks || kind == Watch::Kind::relay_timer;
    epfd = relay ? relay_epoll_.get() : epoll_.get();
  }
  w.kind = kind;
  w.owner = owner;
  w.fd = fd;
  w.epfd = epfd;
  w.events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &w;
  w.registered = ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Bridge::set_events(Watch& w, uint32_t events) {
  if (!w.registered || w.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &w;
  if (::epoll_ctl(w.epfd, EPOLL_CTL_MOD, w.fd, &ev) == 0) w.events = events;
}

void Bridge::unwatch(Watch& w) {
  if (w.registered) ::epoll_ctl(w.epfd, EPOLL_CTL_DEL, w.fd, nullptr);
  w.registered = false;
}

bool Bridge::start(std::string& error) {
  tun_flags_ = ::fcntl(tun_, F_GETFL);
  if (tun_flags_ < 0) {
    error = "the TUN descriptor " + std::to_string(tun_) + " is not open";
    return false;
  }
  if (::fcntl(tun_, F_SETFL, tun_flags_ | O_NONBLOCK) != 0) {
    error = "cannot make the TUN descriptor non-blocking: " + errno_text(errno);
    return false;
  }
  setup_offload();
  tun_buf_size_ = vnet_ ? 65536 + vnet_ + 64 : std::max<size_t>(cfg_.mtu, 1500) + 64;
  tun_buf_ = std::make_unique<uint8_t[]>(tun_buf_size_);

  {
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET, cfg_.socks_address.c_str(), &a4) == 1)
      socks_ep_.addr = IpAddr::v4(a4);
    else if (::inet_pton(AF_INET6, cfg_.socks_address.c_str(), &a6) == 1)
      socks_ep_.addr = IpAddr::v6(a6);
    socks_ep_.port = cfg_.socks_port;
  }

  epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  timer_ = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  relay_epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  relay_timer_ = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!epoll_ || !timer_ || !relay_epoll_ || !relay_timer_) {
    error = "cannot create the event loop: " + errno_text(errno);
    return false;
  }

  own4_ = IpAddr::v4(cfg_.ipv4);
  // The fake source of rewritten flows: the top of the tunnel's /15, on the TUN's own route.
  fake4_ = IpAddr::v4((own4_.v4_host() & 0xFFFE0000u) | 0x0001FFFEu);
  uint16_t port4 = 0;
  if (!open_listener(own4_, listen4_, port4, error)) return false;
  nat4_ = std::make_unique<TcpNat>(own4_, fake4_, port4);
  if (cfg_.ipv6) {
    IpAddr own6 = IpAddr::v6(*cfg_.ipv6);
    IpAddr fake6 = own6;
    const uint8_t iid[8] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe};
    std::memcpy(fake6.b.data() + 8, iid, 8);
    uint16_t port6 = 0;
    std::string e6;
    if (open_listener(own6, listen6_, port6, e6)) {
      own6_ = own6;
      fake6_ = fake6;
      nat6_ = std::make_unique<TcpNat>(own6, fake6, port6);
    } else {
      SARN_LOG_WARN(kLog, "IPv6 TCP is not carried: {}", e6);
    }
  }
  if (cfg_.mapdns) dns_.emplace(*cfg_.mapdns);

  itimerspec its{};
  const auto tick_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.tick).count();
  its.it_interval.tv_sec = its.it_value.tv_sec = static_cast<time_t>(tick_ns / 1'000'000'000);
  its.it_interval.tv_nsec = its.it_value.tv_nsec = static_cast<long>(tick_ns % 1'000'000'000);
  if (tick_ns <= 0) its.it_interval.tv_nsec = its.it_value.tv_nsec = 100'000'000;
  ::timerfd_settime(timer_.get(), 0, &its, nullptr);
  ::timerfd_settime(relay_timer_.get(), 0, &its, nullptr);

  watch(w_tun_, tun_, EPOLLIN, Watch::Kind::tun, nullptr);
  if (!w_tun_.registered) {
    error = "cannot poll the TUN descriptor: " + errno_text(errno);
    return false;
  }
  watch(w_quit_, quit_fd_, EPOLLIN, Watch::Kind::quit, nullptr);
  watch(w_timer_, timer_.get(), EPOLLIN, Watch::Kind::timer, nullptr);
  watch(w_relay_quit_, quit_fd_, EPOLLIN, Watch::Kind::quit, nullptr, relay_epoll_.get());
  watch(w_relay_timer_, relay_timer_.get(), EPOLLIN, Watch::Kind::relay_timer, nullptr);
  watch(w_listen4_, listen4_.get(), EPOLLIN, Watch::Kind::listener, nat4_.get());
  if (nat6_) watch(w_listen6_, listen6_.get(), EPOLLIN, Watch::Kind::listener, nat6_.get());
  SARN_LOG_INFO(kLog, "bridge up: SOCKS5 {}:{}, listener {}:{}, mapped DNS {}", cfg_.socks_address, cfg_.socks_port,
                own4_.str(), port4, dns_ ? "on" : "off");
  return true;
}

int Bridge::run(std::string& error) {
  std::string relay_error;
  std::thread relay([this, &relay_error] {
    if (loop(relay_epoll_.get(), relay_error) != 0) {
      stop_ = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(quit_fd_, &one, sizeof one);  // wakes the packet loop
    }
  });
  int code = loop(epoll_.get(), error);
  if (code != 0) {
    stop_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(quit_fd_, &one, sizeof one);  // wakes the relay loop
  }
  relay.join();
  if (error.empty() && !relay_error.empty()) error = relay_error;
  return error.empty() ? 0 : -1;
}

int Bridge::loop(int epfd, std::string& error) {
  const bool relay_loop = epfd == relay_epoll_.get();
  epoll_event events[256];
  while (!stop_) {
    int n = ::epoll_wait(epfd, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "epoll_wait: " + errno_text(errno);
      return -1;
    }
    (relay_loop ? relay_now_ : now_) = Clock::now();
    for (int i = 0; i < n && !stop_; ++i) {
      auto* w = static_cast<Watch*>(events[i].data.ptr);
      const uint32_t ev = events[i].events;
      switch (w->kind) {
        case Watch::Kind::tun:
          if (!on_tun_readable()) {
            error = "the TUN device failed";
            stop_ = true;
          }
          break;
        case Watch::Kind::quit: stop_ = true; break;
        case Watch::Kind::timer: {
          uint64_t ticks;
          while (::read(timer_.get(), &ticks, sizeof ticks) > 0) {
          }
          on_tick();
          break;
        }
        case Watch::Kind::relay_timer: {
          uint64_t ticks;
          while (::read(relay_timer_.get(), &ticks, sizeof ticks) > 0) {
          }
          on_relay_tick();
          break;
        }
        case Watch::Kind::listener: on_accept(*w); break;
        case Watch::Kind::conn_client:
        case Watch::Kind::conn_socks: {
          auto* c = static_cast<Conn*>(w->owner);
          if (!c->dead) on_conn_event(*c, w->kind == Watch::Kind::conn_client, ev);
          break;
        }
        case Watch::Kind::udp_ctrl: {
          auto* u = static_cast<UdpAssoc*>(w->owner);
          if (!u->dead) on_udp_ctrl(*u, ev);
          break;
        }
        case Watch::Kind::udp_data: {
          auto* u = static_cast<UdpAssoc*>(w->owner);
          if (!u->dead) on_udp_data(*u);
          break;
        }
      }
    }
    if (relay_loop)
      dead_conns_.clear();
    else
      dead_udps_.clear();
  }
  return error.empty() ? 0 : -1;
}

// ---- packets -------------------------------------------------------------------------------------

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
    SARN_LOG_WARN(kLog, "the TUN device refuses segmentation offload: {}", errno_text(errno));
}

bool Bridge::on_tun_readable() {
  for (int i = 0; i < kTunReadsPerWake; ++i) {
    ssize_t n = ::read(tun_, tun_buf_.get(), tun_buf_size_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      SARN_LOG_ERROR(kLog, "reading the TUN failed: {}", errno_text(errno));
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

// ---- TCP relays ----------------------------------------------------------------------------------

void Bridge::on_accept(Watch& w) {
  auto* nat = static_cast<TcpNat*>(w.owner);
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    Fd fd(::accept4(w.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    const Endpoint peer = from_sockaddr(ss);
    std::unique_lock lock(state_mu_);
    TcpNat::Entry* e = peer.addr == nat->fake() ? nat->find_fake(peer.port) : nullptr;
    if (!e || e->relay_live) {  // not a flow the bridge rewrote: someone on this host connected directly
      lock.unlock();
      bump(g_drops.own_address);
      close_with_reset(fd);
      continue;
    }
    e->relay_live = true;
    const uint16_t fake_port = e->fake_port;
    socks5::Target target{e->app.dst, {}};
    auto name = mapped_name(e->app.dst.addr);
    lock.unlock();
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
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), salen) != 0 && errno != EINPROGRESS) {
      SARN_LOG_DEBUG(kLog, "SOCKS5 connect failed: {}", errno_text(errno));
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
    watch(raw->client, raw->client_fd.get(), 0, Watch::Kind::conn_client, raw);
    watch(raw->socks, raw->socks_fd.get(), EPOLLOUT, Watch::Kind::conn_socks, raw);
  }
}

void Bridge::on_conn_event(Conn& c, bool client_side, uint32_t ev) {
  if (c.neg.step != Negotiation::Step::done) {
    if (client_side) {
      // The application reset or closed before the SOCKS5 server answered.
      if (ev & (EPOLLERR | EPOLLHUP)) conn_close(c, true);
      return;
    }
    bool ok = true;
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
    c.down.put(c.neg.in);
    c.neg.in.clear();
    c.neg.in.shrink_to_fit();
    c.neg.out.clear();
    c.neg.out.shrink_to_fit();
    conn_pump(c);
    return;
  }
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
    if (err != 0 || !eof || !pending.empty()) {
      conn_close(c, true);
      return;
    }
    unwatch(w);
  }
}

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
  if (c.up_shut && c.down_shut) {
    conn_close(c, false);
    return;
  }
  conn_update(c);
}

void Bridge::conn_update(Conn& c) {
  uint32_t cev = 0, sev = 0;
  if (!c.client_eof && c.up.has_space()) cev |= EPOLLIN;
  if (!c.down.empty()) cev |= EPOLLOUT;
  if (!c.socks_eof && c.down.has_space()) sev |= EPOLLIN;
  if (!c.up.empty()) sev |= EPOLLOUT;
  set_events(c.client, cev);
  set_events(c.socks, sev);
}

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

void Bridge::abandon_relay(TcpNat* nat, uint16_t fake_port) {
  std::lock_guard lock(state_mu_);
  if (TcpNat::Entry* e = nat->find_fake(fake_port)) {
    e->relay_live = false;
    e->relay_done = true;
    e->last = Clock::now();
  }
}

// ---- UDP associations ----------------------------------------------------------------------------

UdpAssoc* Bridge::udp_assoc(const Endpoint& app, std::string& error) {
  if (auto it = udps_.find(app); it != udps_.end()) return it->second.get();
  if (udps_.size() >= kUdpMaxAssociations) {
    error = "too many UDP associations";
    return nullptr;
  }
  const int family = socks_ep_.addr.is_v4() ? AF_INET : AF_INET6;
  Fd ctrl(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  Fd data(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!ctrl || !data) {
    error = errno_text(errno);
    return nullptr;
  }
  // The association names the datagram socket's own address, so the server knows its client.
  sockaddr_storage ss;
  socklen_t len = to_sockaddr({socks_ep_.addr, 0}, ss);
  if (::bind(data.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    error = errno_text(errno);
    return nullptr;
  }
  len = sizeof ss;
  ::getsockname(data.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  const Endpoint local = from_sockaddr(ss);
  len = to_sockaddr(socks_ep_, ss);
  if (::connect(ctrl.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    error = errno_text(errno);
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
  watch(raw->ctrl, raw->ctrl_fd.get(), EPOLLOUT, Watch::Kind::udp_ctrl, raw);
  return raw;
}

void Bridge::on_udp_ctrl(UdpAssoc& u, uint32_t ev) {
  if (u.neg.step == Negotiation::Step::done) {
    // After the reply the control connection only tells the association's end.
    uint8_t buf[256];
    ssize_t n = ::recv(u.ctrl_fd.get(), buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (ev & (EPOLLERR | EPOLLHUP))) udp_close(u, false);
    return;
  }
  bool ok = true;
  if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && u.neg.wants_write()) ok = u.neg.on_writable(u.ctrl_fd.get());
  if (ok && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && u.neg.wants_read()) ok = u.neg.on_readable(u.ctrl_fd.get());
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
  if (!u.neg.reply.bound.domain.empty() || relay.addr.family != socks_ep_.addr.family) {
    u.neg.error = "the SOCKS5 server named a relay the bridge cannot reach";
    udp_close(u, true);
    return;
  }
  const bool unspecified = std::all_of(relay.addr.b.begin(), relay.addr.b.end(), [](uint8_t b) { return b == 0; });
  if (unspecified) relay.addr = socks_ep_.addr;
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(relay, ss);
  if (::connect(u.data_fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    u.neg.error = "cannot reach the UDP relay: " + errno_text(errno);
    udp_close(u, true);
    return;
  }
  u.neg.in.clear();
  set_events(u.ctrl, EPOLLIN);
  watch(u.data, u.data_fd.get(), EPOLLIN, Watch::Kind::udp_data, &u);
  for (auto& d : u.queue)
    if (::send(u.data_fd.get(), d.data(), d.size(), MSG_NOSIGNAL) < 0) bump(g_drops.udp_dropped);
  u.queue.clear();
  u.queued_bytes = 0;
}

void Bridge::on_udp_data(UdpAssoc& u) {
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
    if (from.ep.addr.family == AF_UNSPEC) {
      // A reply named by its domain comes from that name's mapped address.
      if (!dns_ || from.domain.empty()) {
        bump(g_drops.udp_dropped);
        continue;
      }
      std::string name = from.domain;
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::lock_guard lock(state_mu_);
      src.addr = IpAddr::v4(dns_->map(name));
    } else if (!u.real_destinations.count(src)) {
      // The answer to a datagram sent by name comes back from the name's real address; the
      // application expects it from the mapped one.
      if (auto it = u.mapped_by_port.find(src.port); it != u.mapped_by_port.end()) src.addr = IpAddr::v4(it->second);
    }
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
    dead_udps_.push_back(std::move(it->second));
    udps_.erase(it);
  }
}

void Bridge::on_relay_tick() {
  std::vector<Conn*> slow;
  for (auto& [raw, c] : conns_)
    if (c->neg.step != Negotiation::Step::done && relay_now_ - c->started >= opt_.socks_handshake)
      slow.push_back(raw);
  for (Conn* c : slow) {
    bump(g_drops.socks_failed);
    conn_close(*c, true);
  }
}

void Bridge::on_tick() {
  {
    std::lock_guard lock(state_mu_);
    nat4_->sweep(now_, opt_.nat);
    if (nat6_) nat6_->sweep(now_, opt_.nat);
  }
  std::vector<UdpAssoc*> idle;
  for (auto& [ep, u] : udps_) {
    // A negotiating association answers to the handshake limit, a ready one to the idle limit.
    const bool negotiating = u->neg.step != Negotiation::Step::done;
    if (negotiating ? now_ - u->started >= opt_.socks_handshake : now_ - u->last >= opt_.udp_idle)
      idle.push_back(u.get());
  }
  for (UdpAssoc* u : idle) udp_close(*u, u->neg.step != Negotiation::Step::done);
}

void reset_counters() {
  for (auto* c : {&g_stats.tx_packets, &g_stats.tx_bytes, &g_stats.rx_packets, &g_stats.rx_bytes, &g_drops.truncated,
                  &g_drops.malformed, &g_drops.fragment, &g_drops.unsupported, &g_drops.own_address, &g_drops.no_flow,
                  &g_drops.unmapped, &g_drops.table_full, &g_drops.socks_failed, &g_drops.udp_dropped,
                  &g_drops.write_failed})
    c->store(0, std::memory_order_relaxed);
}

}  // namespace

struct StopHandle::State {
  std::mutex mu;
  bool stopped = false;
  int wake_fd = -1;
};

StopHandle::StopHandle() : state_(std::make_shared<State>()) {}

void StopHandle::request_stop() const {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
  }
}

bool StopHandle::stop_requested() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

bool StopHandle::attach(int fd) const {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return false;
  state_->wake_fd = fd;
  return true;
}

void StopHandle::detach() const {
  std::lock_guard lock(state_->mu);
  state_->wake_fd = -1;
}

int run(std::string_view config, int tun_fd, const StopHandle& stop, const RunOptions& options,
        std::string* error_out) {
  std::string error;
  {
    std::lock_guard lock(g_mu);
    if (g_running) {
      error = "a bridge is already running in this process";
      if (error_out) *error_out = error;
      SARN_LOG_ERROR(kLog, "{}", error);
      return -1;
    }
    // From here on quit() reaches this run through its handle.
    g_running = true;
    g_stop = stop;
    reset_counters();
  }
  int code = -1;
  Fd quit_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!quit_fd) {
    error = "cannot create the quit event: " + errno_text(errno);
  } else {
    auto parsed = parse_config(config);
    if (auto* e = std::get_if<ConfigError>(&parsed)) {
      error = "invalid configuration: " + e->message;
    } else if (tun_fd < 0) {
      error = "invalid TUN descriptor " + std::to_string(tun_fd);
    } else if (!stop.attach(quit_fd.get())) {
      code = 0;  // stopped before it began
    } else {
      try {
        Bridge bridge(std::get<Config>(parsed), tun_fd, quit_fd.get(), options);
        if (bridge.start(error)) code = bridge.run(error);
      } catch (const std::exception& ex) {
        error = std::string("internal failure: ") + ex.what();
        code = -1;
      }
      stop.detach();
    }
  }
  if (code != 0 && error.empty()) error = "the bridge failed";
  if (code != 0) SARN_LOG_ERROR(kLog, "{}", error);
  {
    std::lock_guard lock(g_mu);
    g_running = false;
    g_stop.reset();
    g_last_error = code == 0 ? std::string() : error;
  }
  if (error_out) *error_out = error;
  return code == 0 ? 0 : -1;
}

int run(std::string_view config, int tun_fd, const RunOptions& options, std::string* error_out) {
  return run(config, tun_fd, StopHandle(), options, error_out);
}

void quit() {
  std::lock_guard lock(g_mu);
  if (g_stop) g_stop->request_stop();
}

bool running() {
  std::lock_guard lock(g_mu);
  return g_running;
}

Stats stats() {
  return Stats{g_stats.tx_packets.load(std::memory_order_relaxed), g_stats.tx_bytes.load(std::memory_order_relaxed),
               g_stats.rx_packets.load(std::memory_order_relaxed), g_stats.rx_bytes.load(std::memory_order_relaxed)};
}

DropStats drop_stats() {
  auto l = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return DropStats{l(g_drops.truncated),   l(g_drops.malformed),    l(g_drops.fragment),  l(g_drops.unsupported),
                   l(g_drops.own_address), l(g_drops.no_flow),      l(g_drops.unmapped),  l(g_drops.table_full),
                   l(g_drops.socks_failed), l(g_drops.udp_dropped), l(g_drops.write_failed)};
}

std::string last_error() {
  std::lock_guard lock(g_mu);
  return g_last_error;
}

}  // namespace sarn::bridge
