/*
 * Gives the process its own view of the hosts file and writes fixed addresses for chosen names
 * into it. isolateMountNamespace has to run first, because the bind mount that HostsPinning makes
 * would otherwise show in the namespace shared with other processes. pin mounts on its first call,
 * resets the file to its original text, resolves the names and writes the original plus the new
 * lines. One mutex guards the saved text, the mount state and the list of pins.
 */
#include <platform/linux/hosts_pinning.hpp>

#include <runtime/errno_text.hpp>
#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kHostsLog = "platform::hosts_pinning";
constexpr std::size_t kMaxHosts = 1 << 20;

std::optional<std::string> readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0 || (text.size() + static_cast<std::size_t>(n)) > kMaxHosts) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Rewrites the content of the existing (bind-mounted) file; the mount keeps pointing at it.
std::string rewrite(const std::filesystem::path& path, const std::string& text, bool create) {
  // O_TRUNC keeps the same inode, which the bind mount is tied to; a new file renamed into place
  // would not show through the mount. O_NOFOLLOW refuses a symbolic link as the last part of the
  // path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return "cannot open " + path.string() + ": " + errnoText(errno);
  std::string error;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    error = "cannot write " + path.string() + ": " + errnoText(errno);
  ::close(fd);
  return error;
}

bool isAddressLiteral(const std::string& name) {
  // 16 bytes hold the longer of the two forms, an IPv6 address.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

std::string isolateMountNamespace() {
  // unshare changes the calling thread, and threads started later inherit its namespace, so this
  // belongs before they start.
  if (::unshare(CLONE_NEWNS) != 0) return "cannot unshare the mount namespace: " + errnoText(errno);
  // A new namespace copies the propagation settings of the old one. Without MS_PRIVATE on the
  // whole tree, a mount made here could still spread to the outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private: " + errnoText(errno);
  return {};
}

// Tests length and characters, not the structure of the labels. Blanks, line breaks and '#' are
// refused since they would change the meaning of a hosts line that holds the name.
bool plainHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

std::vector<std::string> HostsPinning::systemResolve(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address once per type; the search below
  // drops the repeats that remain. A failed lookup gives an empty list.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return out;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(result, ::freeaddrinfo);
  for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ::inet_ntop(ai->ai_family, bytes, text, sizeof text) &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  return out;
}

HostsPinning::HostsPinning(Options options) : options_(std::move(options)) {}

// The caller holds mutex_. A failure leaves mounted_ false, so the next pin starts over.
std::string HostsPinning::mountLocked() {
  if (mounted_) return {};
  // Has to be read before the mount: afterwards this path shows the pinned file, and earlier pins
  // would be taken for original text.
  original_ = readFile(options_.hostsFile);
  if (!original_) original_ = std::string();
  if (auto error = rewrite(options_.pinnedFile, *original_, true); !error.empty()) return error;
  if (::mount(options_.pinnedFile.c_str(), options_.hostsFile.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind-mount " + options_.pinnedFile.string() + " over " + options_.hostsFile.string() + ": " +
           errnoText(errno);
  mounted_ = true;
  return {};
}

std::string HostsPinning::pin(const std::vector<std::string>& names) {
  // Held during the lookups as well, so pinned() waits until a running round is over.
  std::lock_guard lock(mutex_);
  if (auto error = mountLocked(); !error.empty()) return error;
  // Earlier pins must not answer this round's lookups.
  if (auto error = rewrite(options_.pinnedFile, *original_, false); !error.empty()) return error;
  std::vector<std::string> lines;
  for (const auto& name : names) {
    // A literal address needs no lookup, so there is nothing to pin.
    if (isAddressLiteral(name)) continue;
    if (!plainHostName(name)) {
      SARN_LOG_WARN(kHostsLog, "not pinning a name that is no plain host name");
      continue;
    }
    const auto addresses = options_.resolver(name);
    if (addresses.empty()) SARN_LOG_WARN(kHostsLog, "{} does not resolve; not pinned", name);
    for (const auto& address : addresses) {
      std::string line = address + " " + name;
      // A name with two addresses gives two lines; a name listed twice adds none the second time.
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
  }
  std::string text = *original_;
  // Without the line break, the text added next would join the last original line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!lines.empty()) text += "# pinned by sarn-tunneld for its own lookups\n";
  for (const auto& line : lines) text += line + "\n";
  if (auto error = rewrite(options_.pinnedFile, text, false); !error.empty()) return error;
  // Replaced only after the write succeeded; a failed round leaves the previous list here.
  pinned_ = std::move(lines);
  return {};
}

std::vector<std::string> HostsPinning::pinned() const {
  std::lock_guard lock(mutex_);
  return pinned_;
}

}  // namespace sarn::platform::linux_impl
