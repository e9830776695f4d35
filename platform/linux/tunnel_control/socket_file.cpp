/*
 * Puts a listening Unix socket at a name in a shared directory and takes it away again. Placement
 * first judges whatever already has the name by trying to connect to it, then binds a fresh socket
 * inside a private subdirectory, sets its group and mode there, starts listening and renames it to
 * the public name. The returned PlacedSocket carries the file's device and inode numbers, by which
 * removal later recognises its own file.
 */
#include "socket_file.hpp"

#include <runtime/errno_text.hpp>
#include <runtime/hex.hpp>
#include <runtime/log.hpp>

#include <platform/shared_file.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

using sarn::UniqueFd;

constexpr std::string_view kLog = "platform::tunnel_control";

ControlFailure failure(std::string message) {
  SARN_LOG_ERROR(kLog, "{}", message);
  return ControlFailure{std::string(tunnel_control::kFailed), std::move(message)};
}

// A name inside `dirfd`'s directory as a socket address. /proc resolves the descriptor, so the
// path cannot be redirected by renaming a parent.
bool fdAddress(int dirfd, const std::string& name, sockaddr_un& addr) {
  // Only the descriptor number and the name count towards the length limit, however deep the
  // directory lies: descriptor 7 and name s give 17 characters, so 18 bytes are copied with the
  // closing NUL. The test uses >= to keep room for that NUL.
  const std::string path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Placement goes on for absent and stale and stops for live and unknown, so in doubt the existing
// file is kept.
enum class Probe { absent, stale, live, unknown };

// Whether a socket file answers: connecting tells a live listener from a stale file.
Probe probe(int dirfd, const std::string& name, int& err) {
  sockaddr_un addr{};
  if (!fdAddress(dirfd, name, addr)) return Probe::unknown;
  // Non-blocking, so that a full backlog at the listener shows up at once as EAGAIN instead of
  // making connect wait.
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    err = errno;
    return Probe::unknown;
  }
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Probe::live;
  err = errno;
  if (err == ECONNREFUSED) return Probe::stale;
  if (err == ENOENT) return Probe::absent;
  if (err == EAGAIN) return Probe::live;  // listening, backlog full
  return Probe::unknown;
}

std::string randomSuffix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is all that matters here; mkdirat refuses a name that exists.
    const auto t = static_cast<unsigned long long>(::getpid()) ^ static_cast<unsigned long long>(std::time(nullptr));
    std::memcpy(bytes, &t, sizeof bytes);
  }
  return rt::hexText(bytes);
}

}  // namespace

ControlResult<PlacedSocket> placeListeningSocket(const std::filesystem::path& directory, const std::string& name) {
  if (!SharedFiles::isPlainName(name))
    return failure("socket name \"" + name + "\" is not a plain file name");
  const std::filesystem::path path = directory / name;
  // Opened once and checked as a shared directory; every name below is looked up through it.
  auto shared = SharedFiles::open(directory);
  if (!shared) return failure(shared.error);
  const int dirfd = shared.value->descriptor();
  const gid_t group = shared.value->group();

  struct stat existing {};
  // Links are not followed, so a symlink at the name is judged as itself and refused, wherever it
  // points.
  if (::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(existing.st_mode))
      return failure(path.string() + " exists and is not a socket; refusing to replace it");
    int err = 0;
    switch (probe(dirfd, name, err)) {
      case Probe::live:
        return failure("another process is listening on " + path.string());
      case Probe::unknown:
        return failure("cannot tell whether " + path.string() + " is in use: " + errnoText(err));
      case Probe::stale:
        SARN_LOG_INFO(kLog, "replacing the stale socket {}", path.string());
        break;
      case Probe::absent:
        break;
    }
  } else if (errno != ENOENT) {
    return failure("cannot inspect " + path.string() + ": " + errnoText(errno));
  }

  const std::string privateName = "." + name + "." + randomSuffix();
  if (::mkdirat(dirfd, privateName.c_str(), 0700) != 0)
    return failure("cannot create a private directory in " + directory.string() + ": " + errnoText(errno));
  struct Cleanup {
    int dirfd;
    const std::string& name;
    int privatefd = -1;
    ~Cleanup() {
      if (privatefd >= 0) (void)::unlinkat(privatefd, "s", 0);
      (void)::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    }
  } cleanup{dirfd, privateName};
  UniqueFd priv(::openat(dirfd, privateName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!priv) return failure("cannot open the private directory in " + directory.string() + ": " + errnoText(errno));
  cleanup.privatefd = priv.get();
  // Another user's directory put at the name has another owner. The mask covers the bits for group
  // and others: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is refused.
  struct stat privStat {};
  if (::fstat(priv.get(), &privStat) != 0 || privStat.st_uid != ::geteuid() || (privStat.st_mode & 077) != 0)
    return failure("the private directory in " + directory.string() + " was tampered with");

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return failure("cannot create a socket: " + errnoText(errno));
  sockaddr_un addr{};
  if (!fdAddress(priv.get(), "s", addr)) return failure("socket path too long");
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return failure("cannot bind a socket for " + path.string() + ": " + errnoText(errno));
  if (::fchownat(priv.get(), "s", ::geteuid(), group, AT_SYMLINK_NOFOLLOW) != 0) {
    if (::geteuid() == 0)
      return failure("cannot give " + path.string() + " the directory's group: " + errnoText(errno));
    // Without root the group may be out of reach: only this user can connect then.
    SARN_LOG_WARN(kLog, "cannot give {} the directory's group: {}", path.string(), errnoText(errno));
  }
  // bind creates the file with a mode cut by the umask; this sets 0660 whatever the umask is.
  if (::fchmodat(priv.get(), "s", 0660, 0) != 0) return failure("cannot set the mode of " + path.string() + ": " + errnoText(errno));
  // Asks by name, since fstat on the socket descriptor would describe the socket and not its file.
  // The rename below keeps the inode, so the numbers hold at the final name too.
  struct stat sockStat {};
  if (::fstatat(priv.get(), "s", &sockStat, AT_SYMLINK_NOFOLLOW) != 0)
    return failure("cannot inspect the new socket: " + errnoText(errno));
  // Listening has to start before the rename: a process probing a public name whose socket is
  // bound but not yet listening would get ECONNREFUSED and take it for stale.
  if (::listen(sock.get(), 64) != 0) return failure("cannot listen on " + path.string() + ": " + errnoText(errno));
  // Swaps a stale file for the new one in a single step, so clients do not meet a gap at the name.
  if (::renameat(priv.get(), "s", dirfd, name.c_str()) != 0)
    return failure("cannot move the socket to " + path.string() + ": " + errnoText(errno));
  return PlacedSocket{std::move(sock), path, group, sockStat.st_dev, sockStat.st_ino};
}

// Does nothing when the path is empty. Device and inode are compared so that a socket another
// process has since placed at the same path stays. The descriptor in placed is left open for its
// owner.
void removePlacedSocket(const PlacedSocket& placed) {
  if (placed.path.empty()) return;
  struct stat st {};
  if (::lstat(placed.path.c_str(), &st) == 0 && st.st_dev == placed.device && st.st_ino == placed.inode)
    (void)::unlink(placed.path.c_str());
}

}  // namespace sarn::platform::linux_impl
