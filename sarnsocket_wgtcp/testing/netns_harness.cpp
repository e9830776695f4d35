/*
 * Gives tests a kernel TCP peer: it builds a private network namespace with a TUN device, shuttles
 * packets between that device and a user-space stack, and serves a checked byte pattern over
 * kernel sockets. Work that must happen inside the namespace runs on a short-lived thread or
 * through the ip tool, so the calling thread keeps its own network. create() has to succeed before
 * the other methods have descriptors to work on, and the destructor undoes whatever part of it was
 * reached. Packets cross when a test calls exchange(), whereas the echo server runs on its own
 * threads.
 */
#include "netns_harness.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace wgtcp::testing {

namespace {

std::atomic<int> g_counter{0};

int run(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Runs `fn` on a thread that has entered the namespace; the caller's thread stays where it is.
template <typename F>
auto in_ns(int ns_fd, F fn) {
  decltype(fn()) result{};
  std::thread t([&] {
    if (setns(ns_fd, CLONE_NEWNET) != 0) return;
    result = fn();
  });
  t.join();
  return result;
}

}  // namespace

std::unique_ptr<NetnsTun> NetnsTun::create(bool ipv6, std::string& why) {
  if (geteuid() != 0) {
    why = "needs root (network namespace and TUN device)";
    return nullptr;
  }
  struct stat st{};
  if (stat("/dev/net/tun", &st) != 0) {
    why = "/dev/net/tun is not available";
    return nullptr;
  }
  std::unique_ptr<NetnsTun> n(new NetnsTun());
  n->v6_ = ipv6;
  // The process id separates test processes running side by side and the counter separates objects
  // within one, as in wgt-1234-0 and wgt-1234-1.
  n->name_ = "wgt-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  if (run("ip netns add " + n->name_) != 0) {
    why = "`ip netns add` failed";
    // An empty name keeps the destructor from deleting a namespace that this object did not
    // create.
    n->name_.clear();
    return nullptr;
  }
  n->ns_fd_ = open(("/run/netns/" + n->name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (n->ns_fd_ < 0) {
    why = "cannot open the namespace";
    return nullptr;
  }
  // setns() affects just the thread that calls it, but the descriptor opened there stays tied to
  // the namespace and can be used from every thread afterwards.
  n->tun_ = in_ns(n->ns_fd_, [] {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ifreq ifr{};
    // Without the packet-information prefix a read or write carries one bare IP packet, which is
    // the form exchange() passes to and from the stack.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tunw0", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  if (n->tun_ < 0) {
    why = "cannot create a TUN device in the namespace";
    return nullptr;
  }
  // Reads must fail instead of blocking once the queue is empty; the loops in exchange() and
  // discard_inbound() end that way.
  fcntl(n->tun_, F_SETFL, fcntl(n->tun_, F_GETFL) | O_NONBLOCK);
  const std::string ns = "ip -n " + n->name_ + " ";
  bool ok = run(ns + "link set lo up") == 0;
  if (ipv6) {
    // nodad skips duplicate address detection, so a listener can bind the address at once.
    ok = ok && run(ns + "addr add fd00:66::1/64 dev tunw0 nodad") == 0;
  } else {
    ok = ok && run(ns + "addr add 10.66.0.1/24 dev tunw0") == 0;
  }
  ok = ok && run(ns + "link set tunw0 mtu 1380 up") == 0;
  if (!ok) {
    why = "cannot configure the TUN device";
    return nullptr;
  }
  return n;
}

NetnsTun::~NetnsTun() {
  if (tun_ >= 0) close(tun_);
  if (ns_fd_ >= 0) close(ns_fd_);
  if (!name_.empty()) run("ip netns del " + name_);
}

asio::ip::address NetnsTun::stack_address() const { return asio::ip::make_address(v6_ ? kStack6 : kStack4); }
asio::ip::address NetnsTun::kernel_address() const { return asio::ip::make_address(v6_ ? kKernel6 : kKernel4); }

int NetnsTun::socket_in_ns(int domain, int type, int protocol) const {
  const int fd = in_ns(ns_fd_, [&] { return ::socket(domain, type | SOCK_CLOEXEC, protocol); });
  // in_ns() yields 0 when its thread could not enter the namespace, so 0 counts as a failure just
  // like the -1 of socket().
  return fd == 0 ? -1 : fd;
}

int NetnsTun::listen_tcp(std::uint16_t& port) const {
  const int fd = socket_in_ns(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    auto b = kernel_address().to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, b.data(), 16);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    auto b = kernel_address().to_v4().to_bytes();
    std::memcpy(&a->sin_addr, b.data(), 4);
    len = sizeof *a;
  }
  // The port field is still zero from the initialiser, so the kernel picks a free port and
  // getsockname() below reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 512) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = v6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int NetnsTun::exec(const std::string& command) const { return run("ip netns exec " + name_ + " " + command); }

// Outbound packets go first, so kernel answers to them can be picked up by the same call. A packet
// the device refuses is dropped and not counted.
std::size_t NetnsTun::exchange(NetStack& stack, std::chrono::milliseconds wait) {
  std::size_t moved = 0;
  while (auto p = stack.device().pop_outbound()) {
    if (tap) tap(*p, true);
    if (::write(tun_, p->data(), p->size()) > 0) ++moved;
  }
  struct pollfd pfd{tun_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return moved;
  // An IPv4 packet is at most 65535 bytes long, so one read takes a packet whole.
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(tun_, buf, sizeof buf);
    if (n <= 0) break;
    Packet p(buf, buf + n);
    if (tap) tap(p, false);
    stack.device().push_inbound(std::move(p));
    ++moved;
  }
  return moved;
}

std::size_t NetnsTun::discard_inbound() {
  std::size_t n = 0;
  std::uint8_t buf[65536];
  while (::read(tun_, buf, sizeof buf) > 0) ++n;
  return n;
}

// recv() may return less than asked, so the loop goes on until n bytes have arrived. End of stream
// or an error before that gives false, with the buffer partly filled.
bool read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_full(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test process.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

EchoPatternServer::EchoPatternServer(NetnsTun& tun, int expected, std::size_t bytes)
    : bytes_(bytes), results_(static_cast<std::size_t>(expected)) {
  // Listening starts before the thread does, so port() is valid as soon as the constructor
  // returns.
  listen_fd_ = tun.listen_tcp(port_);
  acceptor_ = std::thread([this, expected] {
    for (int i = 0; i < expected; ++i) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

EchoPatternServer::~EchoPatternServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // After this join no more workers can be added, so the loop below sees all of them. It waits
  // until their clients have finished.
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

void EchoPatternServer::serve(int fd) {
  std::uint64_t k = 0;
  if (!read_full(fd, &k, sizeof k) || k >= results_.size()) {
    ::close(fd);
    return;
  }
  const std::size_t total = bytes_;
  // Sending needs its own thread: if one thread sent everything before reading, both ends could
  // stall with full buffers.
  std::thread writer([fd, k, total] {
    Pattern pat(k + 1000);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(buf.size(), total - sent);
      for (std::size_t i = 0; i < n; ++i) buf[i] = pat.next();
      if (!write_full(fd, buf.data(), n)) return;
      sent += n;
    }
  });
  Pattern pat(k);
  std::size_t got = 0;
  bool ok = true;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    // After the first wrong byte ok stays false, but reading continues to the end of the stream so
    // the client is not blocked.
    for (ssize_t i = 0; i < n; ++i) ok = ok && buf[i] == pat.next();
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  results_[k] = ok && got == total ? 1 : -1;  // before our FIN, which the client may check against
  ::shutdown(fd, SHUT_WR);
  // Wait for the peer's side to finish before closing, so no RST races the last data.
  ::recv(fd, buf, 1, 0);
  ::close(fd);
}

}  // namespace wgtcp::testing
