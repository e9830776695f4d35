/*
 * Builds the two-namespace network by running ip commands and keeps a UDP echo thread in the
 * server namespace. The constructor stops at the first failure and leaves the reason in failure_,
 * so callers look at failure() before using anything else. A test then enters the client
 * namespace, opens its relay, names the relay's port to sendTakenTo() and sends from app()
 * sockets. The echo thread and echoed() share the list of received datagrams under a mutex, and an
 * eventfd ends the thread.
 */
#include "support/udp_world.hpp"

#include <runtime/testing/scoped_thread.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <mutex>

namespace sarn::proxy::testing {

namespace bt = bridge::testing;

SocketAddress SocketAddress::of(const std::string& host, std::uint16_t port) {
  SocketAddress a;
  // A colon marks the text as IPv6. Only numeric addresses are understood, since inet_pton looks
  // up no names.
  if (host.find(':') == std::string::npos) {
    auto& s = reinterpret_cast<sockaddr_in&>(a.ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &s.sin_addr);
    a.len = sizeof s;
  } else {
    auto& s = reinterpret_cast<sockaddr_in6&>(a.ss);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &s.sin6_addr);
    a.len = sizeof s;
  }
  return a;
}

std::string SocketAddress::text() const {
  char t[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &s.sin_addr, t, sizeof t);
    return std::string(t) + ":" + std::to_string(ntohs(s.sin_port));
  }
  // Whatever is not AF_INET is read as IPv6, so the address must have been filled by of() or by a
  // receive on an internet socket.
  const auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
  ::inet_ntop(AF_INET6, &s.sin6_addr, t, sizeof t);
  return "[" + std::string(t) + "]:" + std::to_string(ntohs(s.sin6_port));
}

std::optional<Datagram> receiveDatagram(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both come back as no datagram.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // Larger than any UDP payload, so a datagram is never cut short.
  char buf[65536];
  SocketAddress from;
  // recvfrom reads this as the room available and overwrites it with the real address length; left
  // at 0, no sender would be stored.
  from.len = sizeof from.ss;
  // Readiness can vanish between poll and the read, for instance when a checksum proves bad;
  // without MSG_DONTWAIT the call could then block past the limit.
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
  if (n < 0) return std::nullopt;
  // An empty datagram has n == 0 and is returned with empty data, which differs from nothing
  // having arrived.
  return Datagram{std::string(buf, static_cast<std::size_t>(n)), from.text()};
}

struct UdpWorld::Echo {
  Echo(const bt::Netns& ns, bool record) : record(record) {
    // Made before the thread starts, because run() puts it in its poll set.
    stop.reset(::eventfd(0, EFD_CLOEXEC));
    std::promise<bool> up;
    auto ready = up.get_future();
    // Both references point at objects of the constructing thread; run() uses them only until it
    // has reported through `up`. The second function makes the eventfd readable, which wakes the
    // poll.
    thread.emplace([this, &ns, &up] { run(ns, up); }, [this] {
      const std::uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);
    });
    // Blocks until the ports are bound or setup has failed, so a client may send as soon as the
    // constructor returns.
    ok = ready.get();
  }

  void run(const bt::Netns& ns, std::promise<bool>& up) {
    // A socket belongs to the namespace its thread is in when it is created, so this has to
    // precede the socket calls.
    if (!ns.enter()) return up.set_value(false);
    UniqueFd fds[kEchoPorts];
    pollfd p[kEchoPorts + 1];
    for (int i = 0; i < kEchoPorts; ++i) {
      fds[i].reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // With V6ONLY off, one IPv6 socket per port serves IPv4 senders too, whose addresses then
      // show up in mapped form.
      const int zero = 0;
      ::setsockopt(fds[i].get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_port = htons(static_cast<std::uint16_t>(kEchoPort + i));
      if (::bind(fds[i].get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return up.set_value(false);
      p[i] = {fds[i].get(), POLLIN, 0};
    }
    p[kEchoPorts] = {stop.get(), POLLIN, 0};
    up.set_value(true);
    // The prefix is written once and datagrams are received behind it, so a payload of 10 bytes
    // goes back as the first 15 bytes of the buffer with no copying.
    char buf[65536 + 5] = {'e', 'c', 'h', 'o', ':'};
    for (;;) {
      if (::poll(p, kEchoPorts + 1, -1) < 0 || p[kEchoPorts].revents) return;
      // One wake-up tries each socket; those with nothing waiting return at once thanks to
      // MSG_DONTWAIT and are skipped.
      for (const auto& fd : fds) {
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd.get(), buf + 5, sizeof buf - 5, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (record) {
          char t[INET6_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET6, &from.sin6_addr, t, sizeof t);
          // Recorded before the answer is sent, so a test that has received its echo will find the
          // datagram in echoed().
          std::lock_guard lock(mutex);
          seen.push_back({t, ntohs(from.sin6_port), std::string(buf + 5, static_cast<std::size_t>(n))});
        }
        ::sendto(fd.get(), buf, static_cast<std::size_t>(n) + 5, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  const bool record;
  bool ok = false;
  UniqueFd stop;
  mutable std::mutex mutex;
  struct Seen {
    std::string address;
    std::uint16_t port;
    std::string payload;
  };
  std::vector<Seen> seen;
  // Declared last and so destroyed first, while the eventfd, the mutex and the list that run()
  // uses still exist.
  std::optional<sarn::testing::ScopedThread> thread;
};

std::string UdpWorld::unavailable() {
  if (auto why = bt::netns_unavailable(); !why.empty()) return why;
  if (bt::sh("command -v iptables-nft >/dev/null && command -v ip6tables-nft >/dev/null") != 0) return "needs iptables-nft";
  return {};
}

UdpWorld::UdpWorld(bool record) {
  static int serial = 0;
  // The process id separates test processes running side by side, the serial separates worlds
  // within one process.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  client_.emplace("sarn-udpc-" + tag);
  server_.emplace("sarn-udps-" + tag);
  if (!client_->ok() || !server_->ok()) {
    failure_ = "cannot make the namespaces";
    return;
  }
  const std::string c = "ip netns exec " + client_->name() + " ";
  const std::string s = "ip netns exec " + server_->name() + " ";
  // The same number as the take mark: 0x535250 is 5460560 in decimal. The table holds just a local
  // default route per family, which turns marked datagrams back into this namespace through lo.
  const std::string table = " table 5460560";
  // Order matters: addresses and routes need their link, and a route is refused while its device
  // is down. nodad skips duplicate address detection, so the IPv6 addresses can be used at once.
  for (const std::string& cmd : {
           "ip link add uc0 netns " + client_->name() + " type veth peer name us0 netns " + server_->name(),
           c + "ip link set lo up", s + "ip link set lo up",
           c + "ip addr add 10.9.0.1/24 dev uc0", s + "ip addr add 10.9.0.2/24 dev us0",
           c + "ip addr add 2001:db8:9::1/64 dev uc0 nodad", s + "ip addr add 2001:db8:9::2/64 dev us0 nodad",
           c + "ip link set uc0 up", s + "ip link set us0 up",
           c + "ip route add 100.64.0.0/10 dev uc0",
           c + "ip rule add fwmark 0x535250 lookup 5460560", c + "ip -6 rule add fwmark 0x535250 lookup 5460560",
           c + "ip route add local default dev lo" + table, c + "ip -6 route add local default dev lo" + table}) {
    if (bt::sh(cmd) != 0) {
      failure_ = "failed: " + cmd;
      return;
    }
  }
  echo_ = std::make_unique<Echo>(*server_, record);
  if (!echo_->ok) failure_ = "no echo server";
}

// Stops the echo thread before the namespaces go. The destructor has to be defined where Echo is
// complete, since unique_ptr deletes it here.
UdpWorld::~UdpWorld() { echo_.reset(); }

bool UdpWorld::enterClient() const { return client_ && client_->enter(); }
bool UdpWorld::leave() { return bt::enter_initial_netns(); }

std::string UdpWorld::sendTakenTo(std::uint16_t port) {
  const std::string c = "ip netns exec " + client_->name() + " ";
  // Marked datagrams come back in through lo and so pass PREROUTING, where TPROXY hands them to
  // the relay's socket with their destination unchanged. Rules are appended, not replaced, so an
  // earlier call's rules stay in front.
  for (const std::string& cmd :
       {c + "iptables-nft -t mangle -A PREROUTING -p udp -m mark --mark 0x535250 -j TPROXY --on-ip 127.0.0.1 --on-port " +
            std::to_string(port) + " --tproxy-mark 0x535250",
        c + "ip6tables-nft -t mangle -A PREROUTING -p udp -m mark --mark 0x535250 -j TPROXY --on-ip ::1 --on-port " +
            std::to_string(port) + " --tproxy-mark 0x535250"})
    if (bt::sh(cmd) != 0) return "failed: " + cmd;
  return {};
}

// The socket lands in the calling thread's namespace, so enterClient() comes first. Port 0 lets
// the kernel choose, and a refused mark or bind gives an empty descriptor.
UniqueFd UdpWorld::app(const std::string& address, bool taken) {
  const auto at = SocketAddress::of(address, 0);
  UniqueFd fd(::socket(at.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const std::uint32_t mark = kTakeMark;
  if (taken && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return {};
  if (::bind(fd.get(), at.get(), at.len) != 0) return {};
  return fd;
}

// Needs a world whose failure() is empty, because the echo server is created only after the
// network stands.
std::vector<std::string> UdpWorld::echoed(bool ports) const {
  std::lock_guard lock(echo_->mutex);
  std::vector<std::string> lines;
  for (const auto& s : echo_->seen)
    lines.push_back(s.address + (ports ? " " + std::to_string(s.port) : "") + " " + s.payload);
  return lines;
}

}  // namespace sarn::proxy::testing
