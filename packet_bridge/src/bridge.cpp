// The bridge: its set-up, its two event loops and the process-wide run, stop and counters. Packets
// read from the TUN are either rewritten towards the bridge's listener (TCP: the kernel terminates
// the flow), answered (mapped DNS) or sent through a SOCKS5 UDP association; every accepted TCP
// flow becomes one SOCKS5 CONNECT.
#include "bridge_loops.hpp"

#include "runtime/errno_text.hpp"
#include "runtime/log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace sarn::bridge {
namespace detail {

// Both loops add to these counters from their own threads. They keep their values after a run
// ends, so they can still be read until the next run zeroes them.
AtomicStats g_stats;
AtomicDrops g_drops;

// An empty `fd` returns at once, so a second call on the same holder has no effect.
void close_with_reset(Fd& fd) {
  if (!fd) return;
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

// Returns the length that bind or connect needs for the family written. A family other than
// AF_INET takes the IPv6 path, so an endpoint marked AF_UNSPEC (a target that carries a name) must
// not be passed here.
socklen_t to_sockaddr(const Endpoint& ep, sockaddr_storage& ss) {
  // Clears the fields not set below, such as the IPv6 scope id and flow label, which the kernel
  // would otherwise read as garbage.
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

// Connections and associations go first, while the rest of the bridge still exists. The TUN
// descriptor is restored but not closed, as `tun_` is a plain number that belongs to the caller.
Bridge::~Bridge() {
  conns_.clear();
  udps_.clear();
  if (vnet_) ::ioctl(tun_, TUNSETOFFLOAD, 0);
  // `tun_flags_` is still -1 when start() never read the flags, and then there is nothing to
  // restore.
  if (tun_flags_ >= 0) ::fcntl(tun_, F_SETFL, tun_flags_);
}

// Binds to port 0 so the kernel picks a free port, then reports it in `port`. The translation
// table needs that number, because rewritten flows are addressed to it.
bool Bridge::open_listener(const IpAddr& own, Fd& fd, uint16_t& port, std::string& error) {
  const int family = own.is_v4() ? AF_INET : AF_INET6;
  fd = Fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = "cannot open the TCP listener: " + errnoText(errno);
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
  // The kernel caps the backlog of 4096 at its own somaxconn limit.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 4096) != 0) {
    error = "cannot listen on " + own.str() + ": " + errnoText(errno);
    return false;
  }
  // getsockname reads `len` as the room available, so it is set back to the full buffer size after
  // bind used the shorter address length.
  len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = from_sockaddr(ss).port;
  return true;
}

// Without an explicit `epfd` the kind picks the loop: listeners, TCP connections and the relay
// timer go to the relay loop, the rest to the packet loop. The kernel keeps the address of `w`, so
// a Watch must neither move nor be freed while registered. Failure shows only in `registered`.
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

// Skips the system call when the mask is unchanged. `events` is updated only on success, so a
// failed change is tried again by the next call with the same mask.
void Bridge::set_events(Watch& w, uint32_t events) {
  if (!w.registered || w.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &w;
  if (::epoll_ctl(w.epfd, EPOLL_CTL_MOD, w.fd, &ev) == 0) w.events = events;
}

// Call this while `w.fd` is still open: once it is closed, the same number may name another
// descriptor.
void Bridge::unwatch(Watch& w) {
  if (w.registered) ::epoll_ctl(w.epfd, EPOLL_CTL_DEL, w.fd, nullptr);
  w.registered = false;
}

// The order matters: offload setup decides the buffer size, each listener must be bound before its
// table can be built with the port, and the watches come last because they point at the tables and
// descriptors made above them.
bool Bridge::start(std::string& error) {
  // Doubles as the check that the descriptor is open, and saves the flags that the destructor puts
  // back.
  tun_flags_ = ::fcntl(tun_, F_GETFL);
  if (tun_flags_ < 0) {
    error = "the TUN descriptor " + std::to_string(tun_) + " is not open";
    return false;
  }
  if (::fcntl(tun_, F_SETFL, tun_flags_ | O_NONBLOCK) != 0) {
    error = "cannot make the TUN descriptor non-blocking: " + errnoText(errno);
    return false;
  }
  setup_offload();
  // With an offload header a single read can return a merged segment of up to 64 KiB, whatever the
  // MTU. Without one, a packet fits the MTU: an MTU of 1280 gives 1500 + 64 = 1564 bytes, one of
  // 9000 gives 9064.
  tun_buf_size_ = vnet_ ? 65536 + vnet_ + 64 : std::max<size_t>(cfg_.mtu, 1500) + 64;
  tun_buf_ = std::make_unique<uint8_t[]>(tun_buf_size_);

  {
    in6_addr a6{};
    in_addr a4{};
    // Only numeric addresses are accepted here; no name is resolved.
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
    error = "cannot create the event loop: " + errnoText(errno);
    return false;
  }

  own4_ = IpAddr::v4(cfg_.ipv4);
  // The fake source of rewritten flows: the top of the tunnel's /15, on the TUN's own route.
  fake4_ = IpAddr::v4((own4_.v4_host() & 0xFFFE0000u) | 0x0001FFFEu);
  uint16_t port4 = 0;
  if (!open_listener(own4_, listen4_, port4, error)) return false;
  // The default port range 1024 to 65535 allows 64512 flows at a time in each table.
  nat4_ = std::make_unique<TcpNat>(own4_, fake4_, port4);
  if (cfg_.ipv6) {
    IpAddr own6 = IpAddr::v6(*cfg_.ipv6);
    IpAddr fake6 = own6;
    // The fake IPv6 source keeps the upper 64 bits of the TUN's address and replaces the rest, so
    // fd00::1 gives fd00::ffff:fffe.
    const uint8_t iid[8] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe};
    std::memcpy(fake6.b.data() + 8, iid, 8);
    uint16_t port6 = 0;
    std::string e6;
    // Unlike IPv4, a failure here does not stop the bridge. `nat6_` stays null, so nat_for()
    // returns null for IPv6 addresses and code using it must check.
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
  // The tick is split into whole seconds and the remainder: 1500 ms becomes 1 s and 500,000,000
  // ns.
  its.it_interval.tv_sec = its.it_value.tv_sec = static_cast<time_t>(tick_ns / 1'000'000'000);
  its.it_interval.tv_nsec = its.it_value.tv_nsec = static_cast<long>(tick_ns % 1'000'000'000);
  // A zero `it_value` would disarm the timer and no timeout would fire, so a zero tick becomes 100
  // ms.
  if (tick_ns <= 0) its.it_interval.tv_nsec = its.it_value.tv_nsec = 100'000'000;
  ::timerfd_settime(timer_.get(), 0, &its, nullptr);
  ::timerfd_settime(relay_timer_.get(), 0, &its, nullptr);

  watch(w_tun_, tun_, EPOLLIN, Watch::Kind::tun, nullptr);
  if (!w_tun_.registered) {
    error = "cannot poll the TUN descriptor: " + errnoText(errno);
    return false;
  }
  watch(w_quit_, quit_fd_, EPOLLIN, Watch::Kind::quit, nullptr);
  watch(w_timer_, timer_.get(), EPOLLIN, Watch::Kind::timer, nullptr);
  // The quit event is watched by both loops. The relay epoll is named explicitly because the quit
  // kind would otherwise select the packet loop.
  watch(w_relay_quit_, quit_fd_, EPOLLIN, Watch::Kind::quit, nullptr, relay_epoll_.get());
  watch(w_relay_timer_, relay_timer_.get(), EPOLLIN, Watch::Kind::relay_timer, nullptr);
  // The owner of a listener's watch is its translation table, which ties an accepted connection to
  // the right address family.
  watch(w_listen4_, listen4_.get(), EPOLLIN, Watch::Kind::listener, nat4_.get());
  if (nat6_) watch(w_listen6_, listen6_.get(), EPOLLIN, Watch::Kind::listener, nat6_.get());
  SARN_LOG_INFO(kLog, "bridge up: SOCKS5 {}:{}, listener {}:{}, mapped DNS {}", cfg_.socks_address, cfg_.socks_port,
                own4_.str(), port4, dns_ ? "on" : "off");
  return true;
}

// Returns after both loops have ended. Whichever fails first sets `stop_` and writes to the quit
// event, since the other may be blocked in epoll_wait with no timeout.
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
  // `relay_error` is written by the relay thread without a lock, so it may be read only after this
  // join. If both loops failed, the packet loop's error is the one reported.
  relay.join();
  if (error.empty() && !relay_error.empty()) error = relay_error;
  return error.empty() ? 0 : -1;
}

// Runs on both threads at once, so what it touches is chosen by `relay_loop`: each loop has its
// own clock value and its own list of closed objects. Time is read once per wake, and handlers of
// one batch share it.
int Bridge::loop(int epfd, std::string& error) {
  const bool relay_loop = epfd == relay_epoll_.get();
  epoll_event events[256];
  while (!stop_) {
    int n = ::epoll_wait(epfd, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "epoll_wait: " + errnoText(errno);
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
        // The event is left unread, so it stays readable and wakes the other loop as well.
        case Watch::Kind::quit: stop_ = true; break;
        case Watch::Kind::timer: {
          uint64_t ticks;
          // Reads until the non-blocking timer has nothing left; otherwise epoll would report it
          // again at once. Several missed expiries lead to a single tick.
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
          // An earlier event in this batch may have closed the connection, for instance when both
          // its sockets were ready. Its memory is still valid, but it must not be handled again.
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
    // Closed objects are freed only now, because later entries of `events` may still point at
    // watches inside them.
    if (relay_loop)
      dead_conns_.clear();
    else
      dead_udps_.clear();
  }
  return error.empty() ? 0 : -1;
}

// Closes connections whose SOCKS5 negotiation has not finished within the handshake limit. They
// are collected first, so that closing them cannot disturb the iteration over `conns_`.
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
    // The relay thread uses the same tables, so the sweep holds the lock; the UDP associations
    // below belong to the packet loop alone and need none.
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
  // The second argument marks an association that never became ready as failed, as opposed to one
  // that merely went idle.
  for (UdpAssoc* u : idle) udp_close(*u, u->neg.step != Negotiation::Step::done);
}

}  // namespace detail

using namespace detail;

namespace {

std::mutex g_mu;  // guards the three below
std::optional<StopHandle> g_stop;  // the stop of the run in progress; set while g_running
bool g_running = false;
std::string g_last_error;

// Called with `g_mu` held, before the run's Bridge exists, so no loop is counting yet.
void reset_counters() {
  for (auto* c : {&g_stats.tx_packets, &g_stats.tx_bytes, &g_stats.rx_packets, &g_stats.rx_bytes, &g_drops.truncated,
                  &g_drops.malformed, &g_drops.fragment, &g_drops.unsupported, &g_drops.own_address, &g_drops.no_flow,
                  &g_drops.unmapped, &g_drops.table_full, &g_drops.socks_failed, &g_drops.udp_dropped,
                  &g_drops.write_failed})
    c->store(0, std::memory_order_relaxed);
}

}  // namespace

// Shared by all copies of a StopHandle, which is how quit() reaches a run through the copy in
// `g_stop`. `wake_fd` is -1 while no run is attached.
struct StopHandle::State {
  std::mutex mu;
  bool stopped = false;
  int wake_fd = -1;
};

StopHandle::StopHandle() : state_(std::make_shared<State>()) {}

// Writes with the lock held, so detach() cannot return, and the run cannot close the descriptor,
// in the middle of the write. With no run attached only the flag is set, and a later attach()
// finds it.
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

// Testing the flag and storing the descriptor under one lock leaves no gap: a stop request either
// is seen here or finds the descriptor to wake. The flag is never cleared, so a handle once
// stopped ends later runs given it before they start.
bool StopHandle::attach(int fd) const {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return false;
  state_->wake_fd = fd;
  return true;
}

// Must come before the quit descriptor is closed, or a late request could write to a reused
// number.
void StopHandle::detach() const {
  std::lock_guard lock(state_->mu);
  state_->wake_fd = -1;
}

// Blocks until the bridge stops; 0 means a requested stop, -1 a failure. Only one run per process
// is allowed, because the counters, the stop handle and the last error are global.
int run(std::string_view config, int tun_fd, const StopHandle& stop, const RunOptions& options,
        std::string* error_out) {
  std::string error;
  {
    std::lock_guard lock(g_mu);
    // A refused call leaves the running bridge's handle, counters and last error untouched.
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
    error = "cannot create the quit event: " + errnoText(errno);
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
        // The Bridge lives inside this block, so its destructor has restored the TUN before the
        // handle is detached and before another run may begin.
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
    // A run that ends normally clears the error of an earlier one.
    g_last_error = code == 0 ? std::string() : error;
  }
  if (error_out) *error_out = error;
  return code == 0 ? 0 : -1;
}

int run(std::string_view config, int tun_fd, const RunOptions& options, std::string* error_out) {
  return run(config, tun_fd, StopHandle(), options, error_out);
}

// Does nothing when no run is in progress; the request is not remembered for the next run.
void quit() {
  std::lock_guard lock(g_mu);
  if (g_stop) g_stop->request_stop();
}

bool running() {
  std::lock_guard lock(g_mu);
  return g_running;
}

// Each counter is loaded separately, so during a run the four values may not belong to the same
// instant.
Stats stats() {
  return Stats{g_stats.tx_packets.load(std::memory_order_relaxed), g_stats.tx_bytes.load(std::memory_order_relaxed),
               g_stats.rx_packets.load(std::memory_order_relaxed), g_stats.rx_bytes.load(std::memory_order_relaxed)};
}

// The values are matched to the fields of DropStats by position, so the order here must follow its
// declaration.
DropStats drop_stats() {
  auto l = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return DropStats{l(g_drops.truncated),   l(g_drops.malformed),    l(g_drops.fragment),  l(g_drops.unsupported),
                   l(g_drops.own_address), l(g_drops.no_flow),      l(g_drops.unmapped),  l(g_drops.table_full),
                   l(g_drops.socks_failed), l(g_drops.udp_dropped), l(g_drops.write_failed)};
}

// Set when a run ends, so during a run this is still the result of the previous one.
std::string last_error() {
  std::lock_guard lock(g_mu);
  return g_last_error;
}
}  // namespace sarn::bridge
