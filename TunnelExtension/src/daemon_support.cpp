/*
 * Collects the host names found in the tunnel configuration and the WireGuard-over-TCP profile,
 * holds the lock that keeps a second daemon off a directory, and tells systemd when the daemon is
 * ready or stopping. Both JSON texts go through the same filter, so the resulting list holds names
 * without literal addresses or repeats.
 */
#include "TunnelExtension/daemon_support.hpp"

#include <nlohmann/json.hpp>
#include <systemd/sd-daemon.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace sarn::tunnel {
namespace {

bool isAddress(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Keeps the order in which names were first seen. An empty host, as hostOf() gives for an unclosed
// bracket, is dropped here.
void add(std::vector<std::string>& names, std::string host) {
  if (host.empty() || isAddress(host)) return;
  if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(std::move(host));
}

// The host of "host:port", "[v6]:port" or a bare host.
std::string hostOf(const std::string& endpoint) {
  // "[2001:db8::1]:443" has its closing bracket at 12, so 11 characters from position 1 are the
  // address.
  if (endpoint.starts_with("[")) {
    const auto close = endpoint.find(']');
    return close == std::string::npos ? std::string() : endpoint.substr(1, close - 1);
  }
  const auto colon = endpoint.find(':');
  if (colon != std::string::npos && endpoint.find(':', colon + 1) != std::string::npos) return endpoint;  // bare IPv6
  return endpoint.substr(0, colon);
}

// Null in gives null out, so lookups can be chained without checks between them. The result points
// into the document, which must outlive it.
const nlohmann::json* member(const nlohmann::json* j, const char* key) {
  if (!j || !j->is_object()) return nullptr;
  const auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

}  // namespace

// Parsing does not throw: malformed text becomes a discarded value, which is no object, and so
// adds no names.
std::vector<std::string> exitNames(const std::optional<std::string>& config, const std::optional<std::string>& wgtcpProfile) {
  std::vector<std::string> names;
  if (config) {
    const auto doc = nlohmann::json::parse(*config, nullptr, false);
    const auto* entries = member(member(member(&doc, "transport"), "sarnsocket"), "entries");
    if (entries && entries->is_array())
      for (const auto& entry : *entries)
        if (const auto* host = member(&entry, "host"); host && host->is_string()) add(names, host->get<std::string>());
  }
  if (wgtcpProfile) {
    const auto doc = nlohmann::json::parse(*wgtcpProfile, nullptr, false);
    if (const auto* endpoint = member(&doc, "endpoint"); endpoint && endpoint->is_string())
      add(names, hostOf(endpoint->get<std::string>()));
    if (const auto* endpoints = member(&doc, "endpoints"); endpoints && endpoints->is_array())
      for (const auto& e : *endpoints)
        if (e.is_string()) add(names, hostOf(e.get<std::string>()));
  }
  return names;
}

// The lock lasts while the descriptor stays open and the kernel drops it when the process dies, so
// a leftover lock file blocks nobody.
std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& directory, std::string& error) {
  const auto path = directory / "lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = "cannot open " + path.string() + ": " + std::system_category().message(errno);
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another sarn-tunneld runs (" + path.string() + " is locked)"
                                 : "cannot lock " + path.string() + ": " + std::system_category().message(errno);
    return std::nullopt;
  }
  return InstanceLock(std::move(fd));
}

void notifyReady() { (void)::sd_notify(0, "READY=1"); }
void notifyStopping() { (void)::sd_notify(0, "STOPPING=1"); }

}  // namespace sarn::tunnel
