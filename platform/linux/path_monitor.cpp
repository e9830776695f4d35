/*
 * Reads the machine's links and default routes over rtnetlink and turns them into an ordered
 * network path, then watches for changes on a thread. Kernel notifications serve only as a
 * trigger: their contents are discarded and the whole state is dumped again over a separate
 * socket. The handler hears of a change only when the new path differs from the last. Starting and
 * cancelling share a mutex, and an eventfd wakes the thread so that it can be joined.
 */
#include <platform/linux/path_monitor.hpp>

#include <runtime/retry_eintr.hpp>

#include <libmnl/libmnl.h>

#include <net/if_arp.h>
#include <net/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace sarn::platform::linux_impl {
namespace {

// `up` needs both the administrative and the running flag. `kind` stays empty for a link that
// reports none, as hardware usually does.
struct Link {
  std::string name;
  unsigned index = 0;
  unsigned short type = 0;
  bool up = false;
  std::string kind;
};

// An `oif` of zero means the route named no single interface; the metric is zero when the kernel
// sends no priority.
struct DefaultRoute {
  unsigned oif = 0;
  std::uint32_t metric = 0;
  int family = 0;
};

// libmnl's attribute loops are C macros that assign void pointers; these are their typed forms.
template <typename F>
void forEachAttr(const nlmsghdr* nlh, std::size_t offset, F fn) {
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
    fn(a);
}
template <typename F>
void forEachNested(const nlattr* nest, F fn) {
  const auto* tail = static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
  for (auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a))
    fn(a);
}

// Reads the type from sysfs: the line "DEVTYPE=wlan" gives "wlan". A missing file or line gives an
// empty string.
std::string devtypeOf(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  return {};
}

// Sends one dump request and hands every answer to `cb`; false on a socket error.
bool dump(mnl_socket* nl, std::uint16_t type, int family, mnl_cb_t cb, void* data) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Kept outside the header because replies overwrite the request in `buf`. A fixed number is
  // enough, as each dump is read to its end before the next begins on the socket.
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
  g->rtgen_family = static_cast<unsigned char>(family);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return false;
  const unsigned port = mnl_socket_get_portid(nl);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return false;
    const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, port, cb, data);
    if (r < 0) return false;
    // A dump arrives in several parts; the stop comes from its closing message, and until then the
    // loop reads on.
    if (r == MNL_CB_STOP) return true;
  }
}

int onLink(const nlmsghdr* nlh, void* data) {
  auto& links = *static_cast<std::vector<Link>*>(data);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Link link;
  link.index = static_cast<unsigned>(ifi->ifi_index);
  link.type = ifi->ifi_type;
  link.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
  forEachAttr(nlh, sizeof(*ifi), [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) {
      link.name = mnl_attr_get_str(attr);
    } else if (mnl_attr_get_type(attr) == IFLA_LINKINFO) {
      forEachNested(attr, [&](const nlattr* inner) {
        if (mnl_attr_get_type(inner) == IFLA_INFO_KIND && mnl_attr_validate(inner, MNL_TYPE_STRING) >= 0)
          link.kind = mnl_attr_get_str(inner);
      });
    }
  });
  links.push_back(std::move(link));
  return MNL_CB_OK;
}

int onRoute(const nlmsghdr* nlh, void* data) {
  auto& routes = *static_cast<std::vector<DefaultRoute>*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // A destination length of zero marks a default route. The type test leaves out defaults such as
  // blackhole or unreachable, which lead nowhere.
  if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  // This header field has only eight bits, so a table such as 1000 does not fit; the RTA_TABLE
  // attribute carries the full number and overrides it.
  std::uint32_t table = rtm->rtm_table;
  DefaultRoute r;
  r.family = rtm->rtm_family;
  forEachAttr(nlh, sizeof(*rtm), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE: table = mnl_attr_get_u32(attr); break;
      case RTA_OIF: r.oif = mnl_attr_get_u32(attr); break;
      case RTA_PRIORITY: r.metric = mnl_attr_get_u32(attr); break;
      default: break;
    }
  });
  // Only the main table: the tunnel's and the proxy's own tables are not the machine's path.
  if (table == RT_TABLE_MAIN && r.oif != 0) routes.push_back(r);
  return MNL_CB_OK;
}

}  // namespace

// The order matters: Wi-Fi devices usually report the Ethernet hardware type as well, so the
// device type is tested before it. An Ethernet link of kind "bridge" ends as other, one with no
// kind as wired.
PathInterface::Type classifyLink(unsigned short arphrd, std::string_view kind, std::string_view devtype) {
  if (arphrd == ARPHRD_LOOPBACK) return PathInterface::Type::loopback;
  if (devtype == "wlan") return PathInterface::Type::wifi;
  if (devtype == "wwan") return PathInterface::Type::cellular;
  if (arphrd == ARPHRD_ETHER && (kind.empty() || kind == "veth")) return PathInterface::Type::wired;
  return PathInterface::Type::other;
}

NetworkPath readNetworkPath(std::error_code& error) {
  NetworkPath path;
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Taken before the close, which may change errno.
    error = {errno, std::system_category()};
    if (nl) mnl_socket_close(nl);
    return path;
  }
  std::vector<Link> links;
  std::vector<DefaultRoute> routes;
  // Stops at the first dump that fails. What was gathered up to then is still built into the
  // returned path, so callers must look at `error` to know it is incomplete.
  const bool ok = dump(nl, RTM_GETLINK, AF_UNSPEC, onLink, &links) && dump(nl, RTM_GETROUTE, AF_INET, onRoute, &routes) &&
                  dump(nl, RTM_GETROUTE, AF_INET6, onRoute, &routes);
  if (!ok) error = {errno ? errno : EIO, std::system_category()};
  mnl_socket_close(nl);

  std::map<unsigned, const Link*> byIndex;
  // These point into `links`, which must not grow or move from here on.
  for (const auto& l : links) byIndex[l.index] = &l;
  std::stable_sort(routes.begin(), routes.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
    // False sorts before true, so IPv4 wins at equal metrics: IPv6 at 100, IPv4 at 100 and IPv6 at
    // 50 become IPv6 50, IPv4 100, IPv6 100. Full ties keep the kernel's order.
    return std::tuple(a.metric, a.family != AF_INET) < std::tuple(b.metric, b.family != AF_INET);
  });
  std::vector<unsigned> order;
  for (const auto& r : routes) {
    const auto it = byIndex.find(r.oif);
    if (it == byIndex.end() || !it->second->up) continue;
    // Only a default route over a running link satisfies the path; the links appended further down
    // do not change the status.
    path.status = NetworkPath::Status::satisfied;
    if (std::find(order.begin(), order.end(), r.oif) == order.end()) order.push_back(r.oif);
  }
  // Running links without a default route follow, in dump order, loopback included.
  for (const auto& l : links)
    if (l.up && std::find(order.begin(), order.end(), l.index) == order.end()) order.push_back(l.index);
  for (const unsigned index : order) {
    // `order` holds only indexes found in `links`, so the lookup cannot insert a null pointer.
    const Link& l = *byIndex[index];
    path.interfaces.push_back({l.name, l.index, classifyLink(l.type, l.kind, devtypeOf(l.name))});
  }
  return path;
}

LinuxPathMonitor::~LinuxPathMonitor() { cancel(); }

void LinuxPathMonitor::start(Handler handler) {
  std::lock_guard lock(mutex_);
  // A second start while the thread exists does nothing, and its handler is dropped.
  if (thread_.joinable()) return;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  // Failures here are silent: no thread starts and the handler is never called.
  if (fd < 0) return;
  socket_.reset(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    socket_.reset();
    return;
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

void LinuxPathMonitor::run(Handler handler) {
  // Read after the socket joined its groups, so a change during this read still wakes the poll.
  // This first path is only the baseline and is not reported.
  NetworkPath last = currentPath();
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (sarn::rt::retryEintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
    // Tested before the socket, so a cancel wins over pending changes.
    if (fds[1].revents) return;
    // Any change: read the whole path again (ENOBUFS too: the messages lost say nothing more).
    while (::recv(socket_.get(), buf, sizeof buf, 0) > 0 || errno == ENOBUFS) {
    }
    NetworkPath now = currentPath();
    if (now == last) continue;
    last = now;
    // Runs on the monitor's own thread without the mutex. It must not call cancel(), which joins
    // this thread.
    handler(now);
  }
}

void LinuxPathMonitor::cancel() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // The descriptors are closed only after the join, because the thread polls them until it ends.
  // Holding the mutex meanwhile cannot deadlock with run(), which does not take it.
  thread_.join();
  socket_.reset();
  wake_.reset();
}

NetworkPath LinuxPathMonitor::currentPath() {
  std::error_code ec;
  return readNetworkPath(ec);
}

}  // namespace sarn::platform::linux_impl
