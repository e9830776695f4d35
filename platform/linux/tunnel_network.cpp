/*
 * Applies a tunnel's addresses, routes, policy rules and DNS servers to the system and undoes such
 * changes again. apply opens the tunnel interface if there is none yet and works through the
 * settings; routes, rules, the sysctl and DNS changes are written to a journal in the state
 * directory before they are made. teardown walks that journal backwards, and recover does the same
 * for entries an earlier run left. apply, teardown and recover hold mutex_ throughout, so the
 * helpers they call run with it held.
 */
#include <platform/linux/tunnel_network.hpp>

#include <platform/linux/resolved.hpp>
#include <platform/linux/rtnetlink.hpp>
#include <runtime/errno_text.hpp>
#include <runtime/log.hpp>
#include <runtime/fd_io.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

using nlohmann::json;

constexpr const char* kNetworkLog = "platform::tunnel_network";
// resolv.conf is a few lines; a file beyond this is not rewritten.
constexpr std::size_t kMaxResolvConf = 64 * 1024;
constexpr const char* kResolvConfHeader =
    "# Written by sarn-tunneld while the tunnel is up; the previous content comes back when it stops.\n";

// Gives nothing when the file cannot be opened, a read fails or the content is longer than limit;
// exactly limit bytes still pass. The size is checked while reading, because files under /proc
// report a size of 0.
std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Replaces the content of an existing file without replacing the file: a bind mount or a link to it
// keeps pointing at the same file.
std::string rewriteInPlace(const std::filesystem::path& path, const std::string& text, bool sync = true) {
  // Without O_CREAT a missing file is an error. O_TRUNC empties the file before the new text goes
  // in, so a crash in between can leave it empty or cut short; undo allows for that with
  // resolv.conf.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path.string() + ": " + errnoText(errno);
  std::string error;
  if (const int failed = sarn::rt::writeAll(fd, text)) error = "cannot write " + path.string() + ": " + errnoText(failed);
  if (error.empty() && sync && ::fsync(fd) != 0) error = "cannot sync " + path.string() + ": " + errnoText(errno);
  ::close(fd);
  return error;
}

// Kernel settings under /proc/sys take no sync.
std::string writeSysctl(const std::filesystem::path& path, const std::string& text) { return rewriteInPlace(path, text, false); }

// A new file with `text`, replacing any old one by rename.
std::string writeReplacing(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // The temporary file lies beside the target, because rename works only within one file system. A
  // leftover from an interrupted run is removed first, since O_EXCL would refuse it.
  const std::filesystem::path temp = path.string() + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "cannot create " + temp.string() + ": " + errnoText(errno);
  // The umask reduces the mode given to open, so fchmod sets it exactly. fdatasync comes before
  // the rename, so that after a crash the final name does not point at content that was never
  // stored.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, mode) == 0 &&
                  ::fdatasync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = errnoText(ok ? errno : err);
    ::unlink(temp.c_str());
    return "cannot write " + path.string() + ": " + why;
  }
  return {};
}

// These codes say that the thing to remove is already gone, as when a crash came between the
// journal entry and the change, or when the interface took its routes with it.
bool ignorableOnUndo(const std::error_code& ec) {
  return !ec || ec.value() == ENOENT || ec.value() == ESRCH || ec.value() == ENODEV || ec.value() == EADDRNOTAVAIL;
}

// ruleOf reads this form back, possibly in a later run, so the keys of both must stay in step.
// Unset fields are left out, which keeps them apart from a stored 0: suppressPrefixLength 0 is a
// real setting here.
json ruleEntry(const RuleSpec& r) {
  json e{{"kind", "rule"}, {"family", r.family}, {"priority", r.priority}, {"table", r.table}};
  if (r.fwmark) e["fwmark"] = *r.fwmark;
  if (r.suppressPrefixLength) e["suppressPrefixLength"] = *r.suppressPrefixLength;
  return e;
}

// Gives nothing for an entry with a missing key or a wrong type; undo then skips it and carries
// on.
std::optional<RuleSpec> ruleOf(const json& e) {
  try {
    RuleSpec r;
    r.family = e.at("family").get<int>();
    r.priority = e.at("priority").get<std::uint32_t>();
    r.table = e.at("table").get<std::uint32_t>();
    if (e.contains("fwmark")) r.fwmark = e.at("fwmark").get<std::uint32_t>();
    if (e.contains("suppressPrefixLength")) r.suppressPrefixLength = e.at("suppressPrefixLength").get<std::uint32_t>();
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The interface index is left out, as it may mean another interface in a later run. The metric and
// the unreachable flag are kept when set, because they tell a route from its unreachable twin.
json routeEntry(const RouteSpec& r) {
  json e{{"kind", "route"}, {"family", r.family}, {"destination", r.destination}, {"prefixLength", r.prefixLength},
         {"table", r.table}};
  if (r.unreachable) e["unreachable"] = true;
  if (r.metric) e["metric"] = r.metric;
  return e;
}

std::optional<RouteSpec> routeOf(const json& e) {
  try {
    RouteSpec r;
    r.family = e.at("family").get<int>();
    r.destination = e.at("destination").get<std::string>();
    r.prefixLength = e.at("prefixLength").get<int>();
    r.table = e.at("table").get<std::uint32_t>();
    r.unreachable = e.value("unreachable", false);
    r.metric = e.value("metric", std::uint32_t{0});
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string text(const json& e, const char* key) {
  const auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> prefixLengthOfMask(const std::string& mask) {
  in_addr addr{};
  if (::inet_pton(AF_INET, mask.c_str(), &addr) != 1) return std::nullopt;
  const std::uint32_t bits = ntohl(addr.s_addr);
  int length = 0;
  while (length < 32 && (bits & (0x80000000U >> length))) ++length;
  // Shifting a 32-bit value by 32 is undefined, so length 0 gets its own case.
  const std::uint32_t expected = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  if (bits != expected) return std::nullopt;
  return length;
}

// Compares the first word of each line and takes the second, so leading blanks and trailing words
// do not matter, and a commented line fails the keyword test.
std::vector<std::string> resolvConfNameservers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, address;
    if (words >> keyword >> address && keyword == "nameserver") out.push_back(address);
  }
  return out;
}

LinuxTunnelNetwork::LinuxTunnelNetwork(Options options)
    : options_(std::move(options)), journal_(options_.stateDirectory / kJournalFile) {}

LinuxTunnelNetwork::~LinuxTunnelNetwork() = default;

std::optional<std::string> LinuxTunnelNetwork::interface() const {
  std::lock_guard lock(mutex_);
  if (!tun_) return std::nullopt;
  return tun_->name();
}

std::optional<std::string> LinuxTunnelNetwork::interfaceName(int fd) const { return tunInterfaceName(fd); }

// Callers make their change only after this returns an empty string. A crash in between leaves an
// entry without a change, which undo copes with; the other order could leave a change with no
// record of it.
std::string LinuxTunnelNetwork::journalThen(const json& entry) {
  if (std::string error = journal_.record(entry); !error.empty()) return "cannot journal a change: " + error;
  return {};
}

std::string LinuxTunnelNetwork::apply(const PacketTunnelNetworkSettings& settings) {
  std::lock_guard lock(mutex_);
  return applyLocked(settings);
}

// Returns an empty string on success. An error stops at the failing step and leaves the earlier
// ones in place; their journal entries stay for teardown or recover.
std::string LinuxTunnelNetwork::applyLocked(const PacketTunnelNetworkSettings& settings) {
  // The journal lies in this directory, so it has to exist before the first change is recorded.
  if (::mkdir(options_.stateDirectory.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create the state directory " + options_.stateDirectory.string() + ": " + errnoText(errno);
  if (!tun_) {
    std::error_code ec;
    tun_ = TunDevice::open(options_.interfacePattern, options_.offloadHeader, ec);
    if (!tun_) return "cannot create the tunnel interface " + options_.interfacePattern + ": " + ec.message();
  }
  const int ifindex = tun_->ifindex();
  const std::string& ifname = tun_->name();
  std::error_code ec;
  auto netlink = Rtnetlink::open(ec);
  if (!netlink) return "cannot open rtnetlink: " + ec.message();

  if (settings.mtu && *settings.mtu <= 0) return "invalid MTU " + std::to_string(*settings.mtu);
  std::optional<std::uint32_t> mtu;
  if (settings.mtu) mtu = static_cast<std::uint32_t>(*settings.mtu);
  if ((ec = netlink->setLinkUp(ifindex, mtu))) return "cannot bring " + ifname + " up: " + ec.message();

  // IPv6 switched off in the kernel (globally or on this interface): its steps are skipped.
  const auto v6Flag = readFile(options_.procSys / "net/ipv6/conf" / ifname / "disable_ipv6", 16);
  // An unreadable flag counts as IPv6 being off, as when the kernel has no IPv6 and the file does
  // not exist.
  const bool ipv6 = v6Flag && !v6Flag->empty() && (*v6Flag)[0] == '0';
  if (!ipv6) SARN_LOG_INFO(kNetworkLog, "IPv6 is off on {}; its addresses, routes and rules are skipped", ifname);

  bool anyRoute = false;
  // Installs one family's routes and then the rules that send lookups to them, so the table is
  // filled before a rule points at it. Undo goes backwards and takes the rules away first. A
  // family without routes gets no rules.
  const auto addRoutes = [&](int family, const std::vector<RouteSpec>& routes) -> std::string {
    for (const auto& route : routes) {
      // Each route has an unreachable twin behind it: when the device goes (a daemon that died),
      // its routes go with it and lookups stop at the twin instead of falling through to the main
      // table, so the traffic the tunnel carried never leaves around it.
      RouteSpec twin = route;
      twin.ifindex = 0;
      twin.unreachable = true;
      // Among routes with the same prefix the kernel takes the lowest metric, so this value has to
      // be higher than the one the device route ends up with.
      twin.metric = options_.failClosedMetric;
      for (const auto& r : {route, twin}) {
        if (auto error = journalThen(routeEntry(r)); !error.empty()) return error;
        if ((ec = netlink->addRoute(r)))
          return "cannot add the " + std::string(r.unreachable ? "unreachable " : "") + "route " + r.destination + "/" +
                 std::to_string(r.prefixLength) + (r.unreachable ? "" : " via " + ifname) + ": " + ec.message();
      }
    }
    if (routes.empty()) return {};
    anyRoute = true;
    const RuleSpec rules[] = {
        {family, options_.ownMarkPriority, RT_TABLE_MAIN, options_.ownMark, std::nullopt},
        {family, options_.suppressPriority, RT_TABLE_MAIN, std::nullopt, 0},
        {family, options_.tablePriority, options_.table, std::nullopt, std::nullopt},
    };
    for (const auto& rule : rules) {
      if (auto error = journalThen(ruleEntry(rule)); !error.empty()) return error;
      ec = netlink->addRule(rule);
      // An existing rule is accepted, so settings can be applied again while the earlier rules
      // still stand.
      if (ec && ec.value() != EEXIST)
        return "cannot add the policy rule " + std::to_string(rule.priority) + ": " + ec.message();
    }
    return {};
  };

  if (const auto& v4 = settings.ipv4Settings) {
    if (v4->addresses.size() != v4->subnetMasks.size()) return "IPv4 addresses and subnet masks do not pair up";
    for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
      const auto prefix = prefixLengthOfMask(v4->subnetMasks[i]);
      if (!prefix) return "invalid IPv4 subnet mask " + v4->subnetMasks[i];
      if ((ec = netlink->addAddress(ifindex, AF_INET, v4->addresses[i], *prefix, false)))
        return "cannot add the address " + v4->addresses[i] + " to " + ifname + ": " + ec.message();
    }
    std::vector<RouteSpec> routes;
    for (const auto& r : v4->includedRoutes.value_or(std::vector<IPv4Route>{})) {
      const auto prefix = prefixLengthOfMask(r.destinationSubnetMask);
      if (!prefix) return "invalid IPv4 route mask " + r.destinationSubnetMask;
      routes.push_back({AF_INET, r.destinationAddress, *prefix, ifindex, options_.table});
    }
    if (auto error = addRoutes(AF_INET, routes); !error.empty()) return error;
  }
  if (const auto& v6 = settings.ipv6Settings; v6 && ipv6) {
    if (v6->addresses.size() != v6->networkPrefixLengths.size()) return "IPv6 addresses and prefix lengths do not pair up";
    for (std::size_t i = 0; i < v6->addresses.size(); ++i) {
      if ((ec = netlink->addAddress(ifindex, AF_INET6, v6->addresses[i], v6->networkPrefixLengths[i], true)))
        return "cannot add the address " + v6->addresses[i] + " to " + ifname + ": " + ec.message();
    }
    std::vector<RouteSpec> routes;
    for (const auto& r : v6->includedRoutes.value_or(std::vector<IPv6Route>{}))
      routes.push_back({AF_INET6, r.destinationAddress, r.destinationNetworkPrefixLength, ifindex, options_.table});
    if (auto error = addRoutes(AF_INET6, routes); !error.empty()) return error;
  }

  // Replies to the tunnel's own marked sockets pass the reverse-path check only when it honours marks.
  if (anyRoute) {
    const auto path = options_.procSys / "net/ipv4/conf/all/src_valid_mark";
    const auto previous = readFile(path, 16);
    if (!previous) return "cannot read " + path.string() + ": " + errnoText(errno);
    if (auto error = journalThen({{"kind", "sysctl"}, {"path", path.string()}, {"previous", *previous}}); !error.empty())
      return error;
    if (auto error = writeSysctl(path, "1\n"); !error.empty()) return error;
  }

  if (settings.dnsSettings && !settings.dnsSettings->servers.empty()) return applyDns(settings.dnsSettings->servers);
  return {};
}

// Mode resolvConf goes straight to the file, mode resolved insists on the service, and otherwise
// the file is the fallback when the service is not running. Once the service is found running, a
// failure is returned and does not lead to the fallback, so one call does not change both.
std::string LinuxTunnelNetwork::applyDns(const std::vector<std::string>& servers) {
  if (options_.dns != DnsMode::resolvConf) {
    std::string why;
    auto resolved = ResolvedClient::connect(why);
    if (resolved && resolved->running()) {
      const int ifindex = tun_->ifindex();
      // The servers are read and saved before setLinkDNS below brings in the tunnel's own.
      if (auto error = writeUpstream(resolved->dnsServers(ifindex)); !error.empty()) return error;
      if (auto error = journalThen({{"kind", "resolved"}, {"ifindex", ifindex}}); !error.empty()) return error;
      if (auto error = resolved->setLinkDNS(ifindex, servers); !error.empty()) return "systemd-resolved: " + error;
      if (auto error = resolved->setLinkRoutingAllDomains(ifindex); !error.empty()) return "systemd-resolved: " + error;
      if (auto error = resolved->setLinkDefaultRoute(ifindex, true); !error.empty())
        SARN_LOG_INFO(kNetworkLog, "systemd-resolved has no default-route setting: {}", error);
      return {};
    }
    if (options_.dns == DnsMode::resolved) return "systemd-resolved does not run" + (why.empty() ? "" : ": " + why);
  }
  return applyResolvConf(servers);
}

// The whole original goes into the journal, which is why a file beyond the size limit is refused.
// Both texts are recorded: written lets undo recognise the tunnel's own text, and original is what
// it then puts back.
std::string LinuxTunnelNetwork::applyResolvConf(const std::vector<std::string>& servers) {
  const auto& path = options_.resolvConf;
  const auto original = readFile(path, kMaxResolvConf);
  if (!original) return "cannot read " + path.string() + " (missing, unreadable or larger than 64 KiB)";
  std::string written = kResolvConfHeader;
  for (const auto& server : servers) written += "nameserver " + server + "\n";
  if (auto error = writeUpstream(resolvConfNameservers(*original)); !error.empty()) return error;
  if (auto error = journalThen({{"kind", "resolv.conf"}, {"path", path.string()}, {"original", *original}, {"written", written}});
      !error.empty())
    return error;
  return rewriteInPlace(path, written);
}

// Saves the given servers one per line in the state directory. Repeats are dropped and the first
// place is kept: a, b, a becomes a, b.
std::string LinuxTunnelNetwork::writeUpstream(const std::vector<std::string>& servers) {
  if (auto error = journalThen({{"kind", "upstream-dns"}}); !error.empty()) return error;
  std::vector<std::string> unique;
  std::string text;
  for (const auto& s : servers) {
    if (std::find(unique.begin(), unique.end(), s) != unique.end()) continue;
    unique.push_back(s);
    text += s + "\n";
  }
  return writeReplacing(options_.stateDirectory / kUpstreamDnsFile, text, 0600);
}

// The journal is cleared only after undo has run, so a crash midway leaves the entries for
// recover. The interface goes last, because undo still addresses it by index in systemd-resolved.
void LinuxTunnelNetwork::teardown(bool keepInterface) {
  std::lock_guard lock(mutex_);
  undo(journal_.entries());
  journal_.clear();
  if (!keepInterface) tun_.reset();
}

// Belongs before the first apply: the journal does not tell runs apart here, so entries of the
// current run would be undone as well.
void LinuxTunnelNetwork::recover() {
  std::lock_guard lock(mutex_);
  const auto entries = journal_.entries();
  if (!entries.empty()) SARN_LOG_INFO(kNetworkLog, "undoing {} change(s) an earlier run left behind", entries.size());
  undo(entries);
  journal_.clear();
}

// Walks from the last entry to the first, so that repeated applies unwind in order: if the sysctl
// was journaled with previous value 0 and then 1, the 1 is written first and the 0 last, which
// leaves the original. A failure is logged and the walk goes on.
void LinuxTunnelNetwork::undo(const std::vector<json>& entries) {
  std::error_code ec;
  std::unique_ptr<Rtnetlink> netlink;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const json& e = *it;
    const std::string kind = text(e, "kind");
    if (kind == "rule" || kind == "route") {
      // Opened at the first rule or route and shared by later ones; after a failed open the next
      // such entry tries again.
      if (!netlink && !(netlink = Rtnetlink::open(ec))) {
        SARN_LOG_ERROR(kNetworkLog, "cannot open rtnetlink to undo a {}: {}", kind, ec.message());
        continue;
      }
      if (kind == "rule") {
        if (auto rule = ruleOf(e); rule && !ignorableOnUndo(ec = netlink->deleteRule(*rule)))
          SARN_LOG_ERROR(kNetworkLog, "cannot remove the policy rule {}: {}", rule->priority, ec.message());
      } else if (auto route = routeOf(e); route && !ignorableOnUndo(ec = netlink->deleteRoute(*route))) {
        SARN_LOG_ERROR(kNetworkLog, "cannot remove the route {}/{}: {}", route->destination, route->prefixLength, ec.message());
      }
    } else if (kind == "sysctl") {
      const std::string path = text(e, "path");
      if (!path.empty())
        if (auto error = writeSysctl(path, text(e, "previous")); !error.empty()) SARN_LOG_ERROR(kNetworkLog, "{}", error);
    } else if (kind == "resolv.conf") {
      const std::string path = text(e, "path"), written = text(e, "written");
      // Someone else may have written the file since; only our own text (whole, or cut short by a
      // crash while writing it) is replaced by the original.
      const auto current = readFile(path, kMaxResolvConf);
      // An empty file passes the starts_with test too; that is the state between truncation and
      // the first write.
      if (current && (*current == written || written.starts_with(*current))) {
        if (auto error = rewriteInPlace(path, text(e, "original")); !error.empty()) SARN_LOG_ERROR(kNetworkLog, "{}", error);
      } else if (current) {
        SARN_LOG_WARN(kNetworkLog, "{} changed since the tunnel wrote it; left as it is", path);
      }
    } else if (kind == "resolved") {
      std::string why;
      if (auto resolved = ResolvedClient::connect(why); resolved && e.value("ifindex", 0) > 0) {
        // A link that is already gone took its settings with it.
        if (auto error = resolved->revertLink(e.value("ifindex", 0)); !error.empty())
          SARN_LOG_DEBUG(kNetworkLog, "systemd-resolved: {}", error);
      }
    } else if (kind == "upstream-dns") {
      ::unlink((options_.stateDirectory / kUpstreamDnsFile).c_str());
    }
  }
}

}  // namespace sarn::platform::linux_impl
