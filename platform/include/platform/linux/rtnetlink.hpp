// Addresses, links, routes and policy rules over rtnetlink (libmnl). Every call waits for the
// kernel's acknowledgement and returns its error; nothing is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

struct mnl_socket;

namespace sarn::platform::linux_impl {

// A policy rule sending a family's lookups to `table`: every packet, or only those carrying
// `fwmark`; with `suppressPrefixLength` the table's answers of that prefix length or shorter are
// ignored (0: the table's default routes).
struct RuleSpec {
  int family = 0;  // AF_INET or AF_INET6
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::uint32_t> suppressPrefixLength;
  friend bool operator==(const RuleSpec&, const RuleSpec&) = default;
};

struct RouteSpec {
  int family = 0;
  std::string destination;  // address text; "0.0.0.0" or "::" with prefix 0 is the default route
  int prefixLength = 0;
  int ifindex = 0;  // 0 on deletion: any interface
  std::uint32_t table = 0;
  // A local route: matching packets are delivered to this host (a transparent proxy's table).
  bool local = false;
  // An unreachable route: no device, lookups that end here fail (EHOSTUNREACH) instead of going on
  // to later rules.
  bool unreachable = false;
  // The route's metric (0: the kernel's default); on deletion, 0 matches any.
  std::uint32_t metric = 0;
  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

class Rtnetlink {
 public:
  // A bound NETLINK_ROUTE socket; none (and `error` set) when it cannot be opened.
  static std::unique_ptr<Rtnetlink> open(std::error_code& error);
  ~Rtnetlink();
  Rtnetlink(const Rtnetlink&) = delete;
  Rtnetlink& operator=(const Rtnetlink&) = delete;

  // Sets the link up, with `mtu` when given.
  std::error_code setLinkUp(int ifindex, std::optional<std::uint32_t> mtu);
  // IPv6 addresses may skip duplicate-address detection (`nodad`), so they are usable at once.
  std::error_code addAddress(int ifindex, int family, const std::string& address, int prefixLength, bool nodad);
  std::error_code addRoute(const RouteSpec& route);
  std::error_code deleteRoute(const RouteSpec& route);
  std::error_code addRule(const RuleSpec& rule);
  std::error_code deleteRule(const RuleSpec& rule);

 private:
  explicit Rtnetlink(mnl_socket* socket);
  std::error_code transact(void* message);

  mnl_socket* socket_;
  unsigned portId_;
  unsigned sequence_;
};

}  // namespace sarn::platform::linux_impl
