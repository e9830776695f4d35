/*
 * Relays redirected UDP datagrams, either straight out of a chosen interface or through a SOCKS5
 * UDP association, and writes the answers to the app as if the addressed host had sent them.
 * receive recovers each datagram's original destination, deliver finds or creates the Flow for the
 * app's endpoint, and Flow::send takes the route that lookup chose. Answers arrive in fromSocks or
 * fromDirect and leave through reply. Once started, the flows and their sockets are worked on one
 * strand, so the maps need no lock. The order of calls is open, listenAlso if wanted, then start.
 */
#include <ProxyExtension/udp_relay.hpp>

#include <ProxyExtension/socks_client.hpp>
#include <packet_bridge/socks5_wire.hpp>
#include <platform/own_socket.hpp>
#include <runtime/log.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <span>
#include <vector>

namespace sarn::proxy {
namespace {

namespace s5 = bridge::socks5;
using asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

// Bounds two kinds of queue: datagrams waiting for the SOCKS association, and those waiting for
// one name to resolve. Once 64 are queued, newer datagrams are dropped and the older ones keep
// their place.
constexpr std::size_t kPendingLimit = 64;

// A socket that sends from `from`, an address of another host, to the app.
UniqueFd transparentSender(const udp::endpoint& from) {
  const bool v4 = from.address().is_v4();
  // The result of socket() is not tested here: on a bad descriptor the setsockopt below fails and
  // the empty fd is returned.
  UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The transparent option has to come before bind, because the kernel otherwise refuses to bind
  // an address that is not local.
  if (::setsockopt(fd.get(), v4 ? SOL_IP : SOL_IPV6, v4 ? IP_TRANSPARENT : IPV6_TRANSPARENT, &on, sizeof on) != 0 ||
      ::bind(fd.get(), from.data(), static_cast<socklen_t>(from.size())) != 0)
    return {};
  return fd;
}

}  // namespace

struct UdpRelay::State : std::enable_shared_from_this<UdpRelay::State> {
  struct Flow;

  // Both listeners are built on the strand, so it must stay declared before them: members are
  // initialised in the order of declaration.
  State(const asio::any_io_executor& ex, UdpRelayOptions o, Lookup l)
      : strand(asio::make_strand(ex)), listener(strand), listener6(strand), options(std::move(o)), lookup(std::move(l)) {}

  Strand strand;
  udp::socket listener;
  udp::socket listener6;  // the second listener (the ::1 twin), when open
  UdpRelayOptions options;
  Lookup lookup;
  // Keyed by the app's own endpoint, so one app socket has one flow however many destinations it
  // sends to.
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  // Every flow's reply sockets, least recently used first (used on the strand only).
  struct SenderUse {
    // A plain pointer, valid because Flow::close takes the flow's entries out of this list before
    // the flow leaves the map.
    Flow* flow;
    udp::endpoint from;
  };
  std::list<SenderUse> senderUse;
  // Mirrors flows.size() for readers outside the strand, so each change to the map must update it
  // too.
  std::atomic<std::size_t> flowCount{0};
  bool stopped = false;

  asio::awaitable<void> receive(udp::socket& from);
  void deliver(const udp::endpoint& app, const udp::endpoint& dst, std::span<const std::uint8_t> data);
  // This can release the map's reference to the flow that is calling, so whoever calls Flow::close
  // must hold a shared_ptr of its own. The coroutines do so through self, and stop through its
  // copy of the map.
  void remove(const udp::endpoint& app) {
    flows.erase(app);
    flowCount = flows.size();
  }
};

// One app endpoint's traffic. The state owns the flow and the flow refers back weakly, so the two
// do not keep each other alive; running coroutines hold the flow through self. After each wait a
// coroutine must look at closed again, since close can run while it is suspended.
struct UdpRelay::State::Flow : std::enable_shared_from_this<Flow> {
  Flow(std::shared_ptr<State> s, udp::endpoint a, UdpTaken t)
      : state(s), app(std::move(a)), taken(std::move(t)), idle(s->strand), maxDirect(s->options.maxDirectSockets) {}

  std::weak_ptr<State> state;
  udp::endpoint app;
  UdpTaken taken;
  asio::steady_timer idle;
  // Copied from the options so that send can check the limit without locking the state.
  const std::size_t maxDirect;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool closed = false;
  struct Sender {
    UniqueFd fd;
    // List iterators survive a splice, so this stays valid when reply moves the entry to the end
    // of the order.
    std::list<State::SenderUse>::iterator use;  // its place in the relay's order of use
  };
  std::map<udp::endpoint, Sender> senders;  // reply sources
  // Direct: one connected socket per destination ("host:port", the host being the flow's name for a
  // mapped address), with the destination the app addressed. A name is resolved first; what the app
  // sends meanwhile waits. A failed entry is replaced by the next datagram to its key.
  struct Direct {
    std::shared_ptr<udp::socket> socket;  // none while resolving
    udp::endpoint addressed;
    std::deque<std::vector<std::uint8_t>> waiting;
    bool failed = false;
    // Tells a coroutine that wakes late that its entry has left the table: resolveDirect then
    // opens no socket, and fromDirect ends without marking a failure.
    bool cancelled = false;
    void cancel() {
      cancelled = true;
      waiting.clear();
      std::error_code ec;
      if (socket) socket->close(ec);
    }
  };
  std::map<std::string, std::shared_ptr<Direct>> direct;
  std::shared_ptr<Direct> lastDirect;  // the entry the last datagram went by, sent to `lastAddressed`
  udp::endpoint lastAddressed;
  // SOCKS: the association.
  std::unique_ptr<asio::ip::tcp::socket> control;
  std::unique_ptr<udp::socket> relay;
  bool associated = false;
  // Datagrams here already carry their SOCKS header, so associate can send them unchanged.
  std::deque<std::vector<std::uint8_t>> pending;
  std::map<std::string, udp::endpoint> byName;  // "name:port" -> the destination sent to

  void touch() { last = std::chrono::steady_clock::now(); }

  // Sends through a socket bound to the answer's source, kept for reuse because opening one per
  // datagram would be costly. With maxReplySockets at 2 and sockets for A then B, an answer from C
  // closes A's socket first; had A been used again after B, B's would go. A limit of 0 counts as
  // 1.
  void reply(const udp::endpoint& from, std::span<const std::uint8_t> data) {
    auto s = state.lock();
    if (!s) return;
    auto it = senders.find(from);
    if (it != senders.end()) {
      // Moves the entry to the end, marking it the most recently used without allocating or
      // invalidating the stored iterator.
      s->senderUse.splice(s->senderUse.end(), s->senderUse, it->second.use);
    } else {
      if (senders.size() >= std::max<std::size_t>(1, s->options.maxReplySockets)) {
        // The flow's least recently used: the first of its own in the relay's order.
        const auto oldest = std::find_if(s->senderUse.begin(), s->senderUse.end(), [this](const auto& u) { return u.flow == this; });
        if (oldest != s->senderUse.end()) dropSender(*s, oldest->from);
      }
      while (!s->senderUse.empty() && s->senderUse.size() >= std::max<std::size_t>(1, s->options.maxReplySocketsInAll)) {
        // The entry is copied because dropSender erases the list node it came from. The oldest
        // entry may belong to another flow, so the drop goes through its own flow pointer.
        const auto oldest = s->senderUse.front();
        oldest.flow->dropSender(*s, oldest.from);
      }
      UniqueFd fd = transparentSender(from);
      if (!fd) return;
      const auto use = s->senderUse.insert(s->senderUse.end(), State::SenderUse{this, from});
      it = senders.emplace(from, Sender{std::move(fd), use}).first;
    }
    ::sendto(it->second.fd.get(), data.data(), data.size(), MSG_DONTWAIT, app.data(), static_cast<socklen_t>(app.size()));
    // The result of sendto is not looked at: a datagram the kernel will not take at once is lost,
    // as UDP allows, and still counts as activity.
    touch();
  }

  // The caller may pass a `from` that lives inside the list node erased here, so it is used for
  // the lookup and not read after that.
  void dropSender(State& s, const udp::endpoint& from) {
    const auto it = senders.find(from);
    if (it == senders.end()) return;
    s.senderUse.erase(it->second.use);
    senders.erase(it);
  }

  void dropSenders() {
    if (auto s = state.lock())
      for (auto& [from, sender] : senders) s->senderUse.erase(sender.use);
    senders.clear();
  }

  // Can be reached from the idle timer, a failed association or stop; the flag makes later calls
  // do nothing. It is set before the timer and sockets are cancelled, so the coroutines they wake
  // find it set. Leaving the relay's map comes last.
  void close() {
    if (closed) return;
    closed = true;
    idle.cancel();
    std::error_code ec;
    for (auto& [k, d] : direct) d->cancel();
    direct.clear();
    lastDirect.reset();
    if (control) control->close(ec);
    if (relay) relay->close(ec);
    dropSenders();
    if (auto s = state.lock()) s->remove(app);
  }

  void start() {
    auto self = shared_from_this();
    // The lambda keeps self for as long as the coroutine runs, so the flow outlives its removal
    // from the map until its last coroutine ends.
    asio::co_spawn(idle.get_executor(), [self] { return self->watchIdle(); }, asio::detached);
    if (taken.via.kind == Via::Kind::socks)
      asio::co_spawn(idle.get_executor(), [self] { return self->associate(); }, asio::detached);
  }

  asio::awaitable<void> watchIdle() {
    auto s = state.lock();
    if (!s) co_return;
    const auto limit = s->options.idle;
    // Released before waiting, so that a sleeping flow does not keep the whole relay state alive.
    s.reset();
    while (!closed) {
      // touch only moves `last` and leaves the timer alone, which keeps the per-datagram cost low.
      // With a limit of 60 s and a datagram at 50 s, the timer wakes at 60 s, finds the deadline
      // is now 110 s and sleeps again.
      idle.expires_at(last + limit);
      std::error_code ec;
      co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed) co_return;
      if (std::chrono::steady_clock::now() >= last + limit) close();
    }
  }

  asio::awaitable<void> associate() {
    auto s = state.lock();
    if (!s) co_return;
    std::error_code ec;
    control = std::make_unique<asio::ip::tcp::socket>(idle.get_executor());
    const asio::ip::tcp::endpoint front(asio::ip::make_address(s->options.socksHost, ec), taken.via.port);
    if (ec) co_return close();
    s.reset();
    co_await control->async_connect(front, asio::redirect_error(asio::use_awaitable, ec));
    if (closed) co_return;
    std::optional<SocksBound> bound;
    // The zero address and port tell the server that the client does not state where its datagrams
    // will come from, as SOCKS5 permits.
    if (!ec) bound = co_await socksHandshake(*control, s5::kCmdUdpAssociate, "0.0.0.0", 0);
    if (closed) co_return;
    if (!bound || bound->port == 0 || bound->isName) {
      SARN_LOG_INFO("proxy", "udp associate refused");
      co_return close();
    }
    const std::string host = bound->host == "0.0.0.0" || bound->host == "::" ? "127.0.0.1" : bound->host;
    const udp::endpoint to(asio::ip::make_address(host, ec), bound->port);
    if (ec) co_return close();
    relay = std::make_unique<udp::socket>(idle.get_executor());
    relay->open(to.protocol(), ec);
    if (!ec) relay->connect(to, ec);
    if (ec) co_return close();
    // Nothing suspends between here and the end of the flush, so send cannot slip a newer datagram
    // in ahead of the queued ones.
    associated = true;
    for (auto& d : pending) relay->send(asio::buffer(d), 0, ec);
    pending.clear();
    auto self = shared_from_this();
    asio::co_spawn(idle.get_executor(), [self] { return self->fromSocks(); }, asio::detached);
    // The association lives as long as its control connection.
    std::uint8_t sink[256];
    // What the server writes is discarded; the read is there to notice the connection ending,
    // which closes the flow.
    for (;;) {
      co_await control->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed) break;
    }
    close();
  }

  asio::awaitable<void> fromSocks() {
    std::vector<std::uint8_t> buf(65536);
    std::error_code ec;
    for (;;) {
      const std::size_t n = co_await relay->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (closed) co_return;
      if (ec) co_return close();
      s5::Target from;
      std::size_t off = 0;
      // A bad header or a fragment: dropped.
      if (n < 5 || !s5::parse_udp_datagram({buf.data(), n}, from, off)) continue;
      udp::endpoint source;
      if (from.ep.addr.family == AF_UNSPEC) {
        // A name stands for the destination the app sent to by that name.
        const auto it = byName.find(from.domain + ":" + std::to_string(from.ep.port));
        if (it == byName.end()) continue;
        source = it->second;
      } else {
        source = udp::endpoint(asio::ip::make_address(from.ep.addr.str(), ec), from.ep.port);
        if (ec) continue;
      }
      // parse_udp_datagram leaves the payload's start in off. With an IPv4 source the header takes
      // 10 bytes, so 110 received bytes give 100 for the app.
      reply(source, {buf.data() + off, n - off});
    }
  }

  void send(const udp::endpoint& dst, std::span<const std::uint8_t> data) {
    touch();
    std::error_code ec;
    if (taken.via.kind == Via::Kind::socks) {
      s5::Target target;
      if (!taken.hostName.empty()) {
        target.domain = taken.hostName;
        target.ep.port = dst.port();
        // Remembers which address the app used for this name, as an answer may carry only the
        // name. The key has the form fromSocks looks up, such as example.com:443, and a later
        // destination with the same name and port replaces the earlier one.
        byName[taken.hostName.substr(0, s5::kMaxName) + ":" + std::to_string(dst.port())] = dst;
      } else {
        target = s5::target_for_host(dst.address().to_string(), dst.port());
      }
      std::vector<std::uint8_t> out;
      s5::udp_datagram(target, data, out);
      if (associated) relay->send(asio::buffer(out), 0, ec);
      else if (pending.size() < kPendingLimit) pending.push_back(std::move(out));
      return;
    }
    // Direct. A full table is emptied by the next datagram, whatever its destination.
    if (direct.size() >= maxDirect) {
      // With maxDirect at 2 and entries for A and B, the next datagram cancels both even if it
      // goes to A, which then gets a new socket. lastDirect has to be cleared too, or the shortcut
      // below would hold on to a cancelled entry.
      for (auto& [dk, d] : direct) d->cancel();
      direct.clear();
      lastDirect.reset();
    }
    // Most flows talk to one destination: its entry is at hand without building the key.
    if (lastDirect && lastAddressed == dst && lastDirect->socket && !lastDirect->failed && !lastDirect->cancelled) {
      lastDirect->socket->send(asio::buffer(data.data(), data.size()), 0, ec);
      return;
    }
    // A mapped address means nothing outside the tunnel: only its name can be used there.
    std::string host = dst.address().to_string();
    // From here on this flag hides the member map of the same name.
    const bool byName = isMappedAddress(host);
    if (byName) {
      if (taken.hostName.empty()) return;
      host = taken.hostName;
    }
    const std::string k = host + ":" + std::to_string(dst.port());
    auto it = direct.find(k);
    if (it != direct.end() && it->second->failed) {
      direct.erase(it);
      it = direct.end();
    }
    if (it == direct.end()) {
      auto s = state.lock();
      if (!s) return;
      auto entry = std::make_shared<Direct>();
      // Answers are sent from this address, not from the resolved one, because the app knows only
      // the address it sent to.
      entry->addressed = dst;
      it = direct.emplace(k, entry).first;
      if (byName) {
        auto self = shared_from_this();
        asio::co_spawn(idle.get_executor(), [self, entry, host, port = dst.port()] {
          return self->resolveDirect(entry, host, port);
        }, asio::detached);
      } else {
        openDirect(*s, entry, dst);
      }
    }
    Direct& d = *it->second;
    // openDirect has set the socket by now if it succeeded, so the first datagram to a plain
    // address leaves at once. For a name still being resolved it waits, and for a failed entry it
    // is dropped.
    if (d.socket) d.socket->send(asio::buffer(data.data(), data.size()), 0, ec);
    else if (!d.failed && d.waiting.size() < kPendingLimit) d.waiting.emplace_back(data.begin(), data.end());
    lastDirect = it->second;
    lastAddressed = dst;
  }

  // A connected socket to `to` on the physical interface, its replies written to the app as coming
  // from the address it addressed. Marks the entry failed when it cannot be had.
  void openDirect(const State& s, const std::shared_ptr<Direct>& entry, const udp::endpoint& to) {
    std::error_code ec;
    auto sock = std::make_shared<udp::socket>(idle.get_executor());
    sock->open(to.protocol(), ec);
    // Unbound to the interface or unmarked, the datagram could leave by the tunnel against its route.
    const auto& name = taken.via.interface.name;
    if (ec || (s.options.mark && platform::net::mark_own_socket(sock->native_handle(), s.options.mark)) ||
        ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                     static_cast<socklen_t>(name.size())) != 0) {
      entry->failed = true;
      return;
    }
    // Connecting comes after the mark and the interface binding because it makes the kernel choose
    // the route. It also limits what the socket receives to this one peer.
    sock->connect(to, ec);
    if (ec) {
      entry->failed = true;
      return;
    }
    entry->socket = sock;
    auto self = shared_from_this();
    asio::co_spawn(idle.get_executor(), [self, entry] { return self->fromDirect(entry); }, asio::detached);
  }

  asio::awaitable<void> resolveDirect(std::shared_ptr<Direct> entry, std::string name, std::uint16_t port) {
    std::optional<asio::ip::address> found;
    DirectResolver resolve;
    if (auto s = state.lock()) resolve = s->options.resolve;
    if (resolve) found = co_await resolve(name, taken.via.interface);
    // The flow may have closed or the table been emptied during the lookup; opening a socket now
    // would leave one that no entry refers to.
    if (closed || entry->cancelled) co_return;
    auto s = state.lock();
    if (!found || !s) {
      entry->failed = true;
      entry->waiting.clear();
      co_return;
    }
    openDirect(*s, entry, udp::endpoint(*found, port));
    std::error_code ec;
    // The queue is sent in order of arrival, and without a suspension since the socket was opened,
    // so later datagrams stay behind it. If openDirect failed, the queue is just discarded.
    if (entry->socket)
      for (auto& d : entry->waiting) entry->socket->send(asio::buffer(d), 0, ec);
    entry->waiting.clear();
  }

  asio::awaitable<void> fromDirect(std::shared_ptr<Direct> entry) {
    std::vector<std::uint8_t> buf(65536);
    std::error_code ec;
    const auto sock = entry->socket;
    for (;;) {
      co_await sock->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (closed || entry->cancelled) co_return;
      // Every datagram that is there, then wait again.
      for (int i = 0; !ec && i < 64; ++i) {
        const ssize_t n = ::recv(sock->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A connected UDP socket reports network errors here, for instance a refused port. A
        // result of 0 is no error but an empty datagram, and is passed on.
        if (n < 0) ec = {errno, std::system_category()};
        else reply(entry->addressed, {buf.data(), static_cast<std::size_t>(n)});
      }
      if (ec) {
        // Only this destination's socket ends; the next datagram to it opens another.
        entry->failed = true;
        sock->close(ec);
        co_return;
      }
    }
  }
};

// Waits for readability and then calls recvmsg itself, because the original destination arrives as
// a control message, which asio's own receive calls do not hand over. At most 64 datagrams are
// read per wake, and a read error, including an empty queue, leads back to the wait.
asio::awaitable<void> UdpRelay::State::receive(udp::socket& from) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::error_code ec;
    co_await from.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped) co_return;
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage src{};
      char control[256];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &src;
      msg.msg_namelen = sizeof src;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      // recvmsg overwrites the lengths in msg, so the header is built anew for each datagram.
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(from.native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) break;
      std::optional<udp::endpoint> dst;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
          sockaddr_in a{};
          // Copied out rather than cast, since control data need not be aligned for the address
          // type. The IPv4 constructor takes host byte order, hence ntohl, while IPv6 bytes are
          // used as they stand.
          std::memcpy(&a, CMSG_DATA(c), sizeof a);
          dst = udp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
        } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR) {
          sockaddr_in6 a{};
          std::memcpy(&a, CMSG_DATA(c), sizeof a);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &a.sin6_addr, 16);
          dst = udp::endpoint(asio::ip::address_v6(b), ntohs(a.sin6_port));
        }
      }
      // Without the original destination there is nowhere to relay the datagram, so it is dropped.
      if (!dst) continue;
      udp::endpoint app;
      if (src.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(src);
        app = udp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
      } else if (src.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(src);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &a.sin6_addr, 16);
        app = udp::endpoint(asio::ip::address_v6(b), ntohs(a.sin6_port));
      } else {
        continue;
      }
      deliver(app, *dst, {buf.data(), static_cast<std::size_t>(n)});
    }
  }
}

// lookup is asked only when a flow begins, with the first datagram's destination; its answer holds
// until the flow closes. A refusal stores nothing, so the next datagram from that app asks again.
void UdpRelay::State::deliver(const udp::endpoint& app, const udp::endpoint& dst, std::span<const std::uint8_t> data) {
  auto it = flows.find(app);
  if (it == flows.end()) {
    auto taken = lookup ? lookup(app.address().to_string(), app.port(), dst.address().to_string(), dst.port())
                        : std::nullopt;
    if (!taken) return;
    auto flow = std::make_shared<Flow>(shared_from_this(), app, std::move(*taken));
    it = flows.emplace(app, flow).first;
    flowCount = flows.size();
    flow->start();
  }
  it->second->send(dst, data);
}

namespace {

// A transparent socket that tells each datagram's original destination, bound to `at`.
std::error_code bindTransparent(udp::socket& socket, const udp::endpoint& at) {
  std::error_code error;
  socket.open(at.protocol(), error);
  if (error) return error;
  const int on = 1;
  const bool v4 = at.address().is_v4();
  // Keeps the IPv6 socket off IPv4, so that an IPv4 listener can hold the same port number.
  if (!v4) ::setsockopt(socket.native_handle(), SOL_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::setsockopt(socket.native_handle(), v4 ? SOL_IP : SOL_IPV6, v4 ? IP_TRANSPARENT : IPV6_TRANSPARENT, &on,
                   sizeof on) != 0 ||
      ::setsockopt(socket.native_handle(), v4 ? SOL_IP : SOL_IPV6, v4 ? IP_RECVORIGDSTADDR : IPV6_RECVORIGDSTADDR, &on,
                   sizeof on) != 0)
    error = {errno, std::system_category()};
  if (!error) socket.bind(at, error);
  std::error_code ignored;
  // On failure the socket is closed again, so is_open tells listenAlso and start whether there is
  // a usable listener.
  if (error) socket.close(ignored);
  return error;
}

}  // namespace

std::unique_ptr<UdpRelay> UdpRelay::open(const asio::any_io_executor& ex, const std::string& address,
                                         std::uint16_t port, UdpRelayOptions options, Lookup lookup,
                                         std::error_code& error) {
  auto state = std::make_shared<State>(ex, std::move(options), std::move(lookup));
  const auto addr = asio::ip::make_address(address, error);
  if (error) return nullptr;
  if ((error = bindTransparent(state->listener, udp::endpoint(addr, port)))) return nullptr;
  return std::unique_ptr<UdpRelay>(new UdpRelay(std::move(state)));
}

// Call this before start, which begins receiving on the second listener only if it is already
// open.
std::error_code UdpRelay::listenAlso(const std::string& address, std::uint16_t port) {
  std::error_code error;
  const auto addr = asio::ip::make_address(address, error);
  if (error) return error;
  if (state_->listener6.is_open()) return std::make_error_code(std::errc::already_connected);
  return bindTransparent(state_->listener6, udp::endpoint(addr, port));
}

UdpRelay::UdpRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}
UdpRelay::~UdpRelay() { stop(); }

// With port 0 given to open, this is the port the kernel picked.
std::uint16_t UdpRelay::port() const { return state_->listener.local_endpoint().port(); }

void UdpRelay::start() {
  asio::co_spawn(state_->strand, [s = state_] { return s->receive(s->listener); }, asio::detached);
  if (state_->listener6.is_open())
    asio::co_spawn(state_->strand, [s = state_] { return s->receive(s->listener6); }, asio::detached);
}

// Only posts the work and returns, so flows may still be open afterwards. The posted handler holds
// the state, which lets the destructor call this too; a second run finds stopped set and does
// nothing.
void UdpRelay::stop() {
  asio::post(state_->strand, [s = state_] {
    if (s->stopped) return;
    s->stopped = true;
    std::error_code ec;
    s->listener.close(ec);
    s->listener6.close(ec);
    // Iterates over a copy, because close removes each flow from the map being walked; the copy
    // also keeps each flow alive through its own close.
    auto flows = s->flows;
    for (auto& [k, f] : flows) f->close();
  });
}

std::size_t UdpRelay::flows() const { return state_->flowCount.load(); }

}  // namespace sarn::proxy
