/*
 * Changes links, addresses, routes and policy rules through a route netlink socket built on
 * libmnl. Each public operation fills a message in a local buffer and hands it to transact(),
 * which sends it and blocks until the kernel acknowledges or rejects it. The port id and running
 * sequence number kept in the object tie replies to requests. An empty error code means the kernel
 * accepted the change.
 */
#include <platform/linux/rtnetlink.hpp>

#include <libmnl/libmnl.h>

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace sarn::platform::linux_impl {
namespace {

// Falls back to EIO when errno is 0, because a zero code would read as success.
std::error_code lastError() { return {errno ? errno : EIO, std::system_category()}; }

// The address bytes of `text` in `family`; false when the text is no such address.
bool parseAddress(int family, const std::string& text, std::array<unsigned char, 16>& out, std::size_t& length) {
  length = family == AF_INET ? 4 : 16;
  return ::inet_pton(family, text.c_str(), out.data()) == 1;
}

// Tables above 255 only fit the attribute; the header's byte then says "look at the attribute".
unsigned char headerTable(std::uint32_t table) { return table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC); }

}  // namespace

std::unique_ptr<Rtnetlink> Rtnetlink::open(std::error_code& error) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!socket) {
    error = lastError();
    return nullptr;
  }
  // Binding lets the kernel assign the port id that the constructor then reads, so it has to
  // happen first.
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    error = lastError();
    mnl_socket_close(socket);
    return nullptr;
  }
  error.clear();
  return std::unique_ptr<Rtnetlink>(new Rtnetlink(socket));
}

Rtnetlink::Rtnetlink(mnl_socket* socket)
    : socket_(socket), portId_(mnl_socket_get_portid(socket)), sequence_(static_cast<unsigned>(::time(nullptr))) {}

Rtnetlink::~Rtnetlink() { mnl_socket_close(socket_); }

// Takes a complete message apart from its sequence number and the request flags. Those flags are
// OR-ed in, so create or replace flags set by the caller survive.
std::error_code Rtnetlink::transact(void* message) {
  auto* header = static_cast<nlmsghdr*>(message);
  // NLM_F_ACK makes the kernel answer on success too; without it the receive loop would wait for a
  // reply that never comes.
  header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = ++sequence_;
  if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return lastError();
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (n < 0) return lastError();
    // Cleared so that lastError() below reports what mnl_cb_run set, not a leftover value. For a
    // rejected request that is the kernel's own error.
    errno = 0;
    const int rc = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), header->nlmsg_seq, portId_, nullptr, nullptr);
    if (rc == MNL_CB_ERROR) return lastError();
    if (rc == MNL_CB_STOP) return {};
    // MNL_CB_OK: a message that was not the acknowledgement yet; keep reading.
  }
}

std::error_code Rtnetlink::setLinkUp(int ifindex, std::optional<std::uint32_t> mtu) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWLINK;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = ifindex;
  link->ifi_flags = IFF_UP;
  // ifi_change masks which flags to alter, so only IFF_UP changes and the link's other flags stay
  // as they are.
  link->ifi_change = IFF_UP;
  if (mtu) mnl_attr_put_u32(header, IFLA_MTU, *mtu);
  return transact(header);
}

std::error_code Rtnetlink::addAddress(int ifindex, int family, const std::string& address, int prefixLength, bool nodad) {
  std::array<unsigned char, 16> bytes{};
  std::size_t length = 0;
  if (!parseAddress(family, address, bytes, length)) return std::make_error_code(std::errc::invalid_argument);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWADDR;
  // Create plus replace lets the same address be set again without an "already exists" error.
  header->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<unsigned char>(family);
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefixLength);
  ifa->ifa_index = static_cast<unsigned>(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // Duplicate address detection belongs to IPv6, so nodad has no effect for IPv4.
  if (nodad && family == AF_INET6) {
    ifa->ifa_flags = IFA_F_NODAD;
    mnl_attr_put_u32(header, IFA_FLAGS, IFA_F_NODAD);
  }
  // The same bytes go in both attributes, meaning there is no separate peer address.
  mnl_attr_put(header, IFA_LOCAL, length, bytes.data());
  mnl_attr_put(header, IFA_ADDRESS, length, bytes.data());
  return transact(header);
}

namespace {

// Fills buffer and points header into it, so the buffer must outlive the header. On a bad
// destination header is left unset and must not be used.
std::error_code putRoute(std::vector<char>& buffer, nlmsghdr*& header, int type, const RouteSpec& route) {
  std::array<unsigned char, 16> bytes{};
  std::size_t length = 0;
  if (!parseAddress(route.family, route.destination, bytes, length)) return std::make_error_code(std::errc::invalid_argument);
  header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = static_cast<std::uint16_t>(type);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(route.family);
  rtm->rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
  // Table 254 fits the byte as it is; table 1000 becomes RT_TABLE_UNSPEC here and is carried by
  // RTA_TABLE below.
  rtm->rtm_table = headerTable(route.table);
  rtm->rtm_protocol = RTPROT_STATIC;
  // For a delete, RT_SCOPE_NOWHERE acts as a wildcard, so the scope need not match. For an add,
  // unreachable wins over local, and a plain route gets link scope because no gateway is given.
  rtm->rtm_scope = type != RTM_NEWROUTE ? RT_SCOPE_NOWHERE
                   : route.unreachable   ? RT_SCOPE_UNIVERSE
                   : route.local         ? RT_SCOPE_HOST
                                         : RT_SCOPE_LINK;
  rtm->rtm_type = route.unreachable ? RTN_UNREACHABLE : route.local ? RTN_LOCAL : RTN_UNICAST;
  if (route.prefixLength > 0) mnl_attr_put(header, RTA_DST, length, bytes.data());
  mnl_attr_put_u32(header, RTA_TABLE, route.table);
  // A metric of 0 is left out, which leaves the choice to the kernel.
  if (route.metric > 0) mnl_attr_put_u32(header, RTA_PRIORITY, route.metric);
  if (route.ifindex > 0 && !route.unreachable) mnl_attr_put_u32(header, RTA_OIF, static_cast<std::uint32_t>(route.ifindex));
  return {};
}

// Shared by add and delete so both describe a rule identically. The caller must already have put
// the netlink header and set its type.
void putRule(nlmsghdr* header, const RuleSpec& rule) {
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)));
  frh->family = static_cast<unsigned char>(rule.family);
  frh->action = FR_ACT_TO_TBL;
  frh->table = headerTable(rule.table);
  mnl_attr_put_u32(header, FRA_TABLE, rule.table);
  mnl_attr_put_u32(header, FRA_PRIORITY, rule.priority);
  if (rule.fwmark) {
    mnl_attr_put_u32(header, FRA_FWMARK, *rule.fwmark);
    // A full mask compares all 32 bits: mark 0x10 matches only 0x10, not 0x11. Without fwmark the
    // rule ignores marks.
    mnl_attr_put_u32(header, FRA_FWMASK, 0xffffffffU);
  }
  // Discards a lookup result whose prefix length is at or below this value; 0 makes the rule skip
  // default routes only.
  if (rule.suppressPrefixLength) mnl_attr_put_u32(header, FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
}

}  // namespace

std::error_code Rtnetlink::addRoute(const RouteSpec& route) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = nullptr;
  if (auto ec = putRoute(buffer, header, RTM_NEWROUTE, route)) return ec;
  // Set after putRoute, because putting the header zeroes it.
  header->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  return transact(header);
}

// Pass the spec used for adding, since table, type, metric and interface also help select the
// route. Deleting an absent route returns the kernel's error.
std::error_code Rtnetlink::deleteRoute(const RouteSpec& route) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = nullptr;
  if (auto ec = putRoute(buffer, header, RTM_DELROUTE, route)) return ec;
  return transact(header);
}

std::error_code Rtnetlink::addRule(const RuleSpec& rule) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWRULE;
  // NLM_F_EXCL makes an identical rule fail with EEXIST instead of being added twice, unlike
  // addRoute, which replaces.
  header->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  putRule(header, rule);
  return transact(header);
}

// The kernel removes a rule matching the attributes sent, so priority, table and mark should equal
// those given to addRule.
std::error_code Rtnetlink::deleteRule(const RuleSpec& rule) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_DELRULE;
  putRule(header, rule);
  return transact(header);
}

}  // namespace sarn::platform::linux_impl
