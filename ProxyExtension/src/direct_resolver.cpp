#include <ProxyExtension/direct_resolver.hpp>

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace sarn::proxy {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  std::size_t total = 0;
  while (in && std::getline(in, line) && (total += line.size()) < kMaxFileBytes) out.push_back(line);
  return out;
}

bool isAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool isIpv4(const std::string& text) {
  unsigned char buf[4];
  return inet_pton(AF_INET, text.c_str(), buf) == 1;
}

struct Server {
  std::string address;
  unsigned port = 53;
};

// A server as resolved writes it: "address", "address:port" or "[IPv6]:port", each perhaps with
// "%ifindex" (the link of a link-local address) and "#name" (the name its TLS certificate carries).
// The link is the one the questions leave by anyway, and the name plays no part in plain DNS.
std::optional<Server> parseServer(std::string_view entry) {
  std::string written(entry.substr(0, entry.find('#')));
  // The link may stand after the port ("[fe80::1]:53%2") or inside the brackets ("[fe80::1%2]:53").
  if (const auto percent = written.find('%'); percent != std::string::npos) {
    const auto close = written.find(']', percent);
    written.erase(percent, close == std::string::npos ? std::string::npos : close - percent);
  }
  const std::string_view text = written;
  Server server;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    server.address = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    port = rest.substr(1);
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    server.address = std::string(text.substr(0, colon));
    if (!isIpv4(server.address)) return std::nullopt;
    port = text.substr(colon + 1);
  } else {
    server.address = std::string(text);
  }
  if (!isAddress(server.address)) return std::nullopt;
  if (port) {
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), server.port);
    if (error != std::errc() || port->empty() || end != port->data() + port->size() || server.port < 1 || server.port > 65535)
      return std::nullopt;
  }
  return server;
}

// The form c-ares takes: the address alone for port 53.
std::string serverText(const Server& server) {
  if (server.port == 53) return server.address;
  if (isIpv4(server.address)) return server.address + ":" + std::to_string(server.port);
  return "[" + server.address + "]:" + std::to_string(server.port);
}

// The nameservers of a resolv.conf, in their order.
std::vector<std::string> nameservers(const std::filesystem::path& resolvConf) {
  std::vector<std::string> out;
  for (const auto& line : linesOf(resolvConf)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (words >> keyword >> address && keyword == "nameserver") out.push_back(address);
  }
  return out;
}

// The "SERVERS=" entries of a link's state as resolved keeps it.
std::vector<std::string> linkServers(const std::filesystem::path& resolvedState, unsigned ifindex) {
  std::vector<std::string> out;
  if (ifindex == 0) return out;
  for (const auto& line : linesOf(resolvedState / "netif" / std::to_string(ifindex))) {
    if (!line.starts_with("SERVERS=")) continue;
    std::istringstream words(line.substr(8));
    for (std::string entry; words >> entry;) out.push_back(entry);
  }
  return out;
}

struct Result {
  std::optional<asio::ip::address> address;
  bool done = false;
};

void onHost(void* arg, int status, int, hostent* host) {
  auto& r = *static_cast<Result*>(arg);
  r.done = true;
  if (status != ARES_SUCCESS || !host || !host->h_addr_list || !host->h_addr_list[0]) return;
  if (host->h_addrtype == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), host->h_addr_list[0], 4);
    r.address = asio::ip::address_v4(b);
  } else if (host->h_addrtype == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), host->h_addr_list[0], 16);
    r.address = asio::ip::address_v6(b);
  }
}

struct SocketSetup {
  std::uint32_t mark;
  std::string interface;
};

// c-ares ignores a failed binding to its link; a question that cannot be held to the link must not
// leave by another one (the tunnel's), so the socket is refused instead.
int setUpSocket(ares_socket_t fd, int, void* arg) {
  const auto& setup = *static_cast<const SocketSetup*>(arg);
  if (setup.mark && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &setup.mark, sizeof setup.mark) != 0) return -1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, setup.interface.data(),
                   static_cast<socklen_t>(setup.interface.size())) != 0)
    return -1;
  return ARES_SUCCESS;
}

}  // namespace

std::vector<std::string> directDnsServers(const DnsServerFiles& files, unsigned ifindex, std::string_view tunnelDns) {
  // Servers that could be asked on the physical link: never the tunnel's, never the stub (it
  // would hand the question to the tunnel).
  const auto usable = [tunnelDns](const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
      const auto server = parseServer(entry);
      if (server && server->address != tunnelDns && server->address != kResolvedStub) out.push_back(serverText(*server));
    }
    return out;
  };
  const auto configured = nameservers(files.resolvConf);
  const bool stub = std::find(configured.begin(), configured.end(), kResolvedStub) != configured.end();
  if (stub)
    if (auto servers = usable(linkServers(files.resolvedState, ifindex)); !servers.empty()) return servers;
  std::vector<std::string> recorded;
  for (auto& line : linesOf(files.upstreamDns)) {
    line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); }), line.end());
    if (isAddress(line)) recorded.push_back(line);
  }
  if (auto servers = usable(recorded); !servers.empty()) return servers;
  return usable(stub ? nameservers(files.resolvedState / "resolv.conf") : configured);
}

std::optional<asio::ip::address> resolveDirect(const DirectLookup& lookup) {
  static std::once_flag init;
  std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  if (lookup.servers.empty() || lookup.name.empty() || lookup.interface.empty()) return std::nullopt;
  ares_options options{};
  options.timeout = static_cast<int>(std::max<long long>(lookup.limit.count() / 2, 1));
  options.tries = 2;
  ares_channel channel = nullptr;
  // No search domains, no hosts file: the name as the app saw it, from the servers only.
  options.lookups = const_cast<char*>("b");
  options.ndomains = 0;
  if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS) !=
      ARES_SUCCESS)
    return std::nullopt;
  std::string csv;
  for (const auto& s : lookup.servers) csv += (csv.empty() ? "" : ",") + s;
  std::optional<asio::ip::address> found;
  if (ares_set_servers_ports_csv(channel, csv.c_str()) == ARES_SUCCESS) {
    ares_set_local_dev(channel, lookup.interface.c_str());
    SocketSetup setup{lookup.mark, lookup.interface};
    ares_set_socket_callback(channel, setUpSocket, &setup);
    const auto end = std::chrono::steady_clock::now() + lookup.limit;
    for (const int family : {AF_INET, AF_INET6}) {
      Result result;
      ares_gethostbyname(channel, lookup.name.c_str(), family, onHost, &result);
      while (!result.done) {
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        const int n = ares_fds(channel, &readers, &writers);
        if (n == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeval max{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        timeval tv{};
        timeval* wait = ares_timeout(channel, &max, &tv);
        ::select(n, &readers, &writers, nullptr, wait);
        ares_process(channel, &readers, &writers);
      }
      if (!result.done) ares_cancel(channel);
      if (result.address) {
        found = result.address;
        break;
      }
    }
  }
  ares_destroy(channel);
  return found;
}

}  // namespace sarn::proxy
