#include <ProxyExtension/direct_resolver.hpp>

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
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

std::vector<std::string> directDnsServers(const std::filesystem::path& upstreamDns, const std::filesystem::path& resolvConf,
                                          std::string_view tunnelDns) {
  std::vector<std::string> servers;
  for (auto& line : linesOf(upstreamDns)) {
    line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); }), line.end());
    if (isAddress(line) && line != tunnelDns) servers.push_back(line);
  }
  if (!servers.empty()) return servers;
  for (const auto& line : linesOf(resolvConf)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (words >> keyword >> address && keyword == "nameserver" && isAddress(address) && address != tunnelDns)
      servers.push_back(address);
  }
  return servers;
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
