#include <platform/linux/process_inspector.hpp>

#include <runtime/fd_io.hpp>
#include <runtime/retry_eintr.hpp>

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace sarn::platform {
namespace linux_impl {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

constexpr std::size_t kStatusBytes = 16384;

// A short file of /proc from its start, through a descriptor already open. Each read from the
// start makes the kernel write the text anew; a short read is its end (a second read from
// further on would write it once more).
std::optional<std::string> readFrom(int fd, std::size_t maxBytes) {
  std::string out(maxBytes, '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n =
        sarn::rt::retryEintr([&] { return ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used)); });
    if (n < 0) return std::nullopt;
    used += static_cast<std::size_t>(n);
    if (n == 0 || used < out.size()) break;
  }
  out.resize(used);
  return out;
}

// At most `maxBytes` of what `fd` holds; none when a read fails.
std::optional<std::string> readWhole(int fd, std::size_t maxBytes) {
  std::string out(maxBytes, '\0');
  int error = 0;
  out.resize(rt::readFull(fd, out.data(), out.size(), error));
  if (error) return std::nullopt;
  return out;
}

// A short file of /proc read through a descriptor of the process's directory.
std::optional<std::string> readSmall(int dirFd, const char* name, std::size_t maxBytes = 4096) {
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  return readWhole(fd.get(), maxBytes);
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot. The command name (field
// 2) may hold blanks and parentheses, so fields are counted from its last ")".
std::optional<std::uint64_t> startTimeOf(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3;; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::uint64_t value = 0;
      if (!parseNumber(rest.substr(0, end), value)) return std::nullopt;
      return value;
    }
    rest.remove_prefix(end);
  }
}

// The real and effective uid from the "Uid:" line of /proc/<pid>/status.
bool uidsOf(std::string_view status, uid_t& uid, uid_t& euid) {
  const auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return false;
  std::string_view line = status.substr(at + 5);
  line = line.substr(0, line.find('\n'));
  uid_t values[2] = {};
  for (auto& value : values) {
    const auto begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return false;
    line.remove_prefix(begin);
    const auto end = std::min(line.find_first_of(" \t"), line.size());
    if (!parseNumber(line.substr(0, end), value)) return false;
    line.remove_prefix(end);
  }
  uid = values[0];
  euid = values[1];
  return true;
}

// The kernel's own 32-bit form of a device number.
std::uint32_t compactDevice(dev_t dev) {
  const auto major = static_cast<std::uint32_t>(::major(dev));
  const auto minor = static_cast<std::uint32_t>(::minor(dev));
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// The fields of the process whose /proc directory is `dirFd`. A start time already read for it
// (it never changes) spares the read of "stat"; `status` is given when the caller has that file
// already open.
std::optional<ProcessToken::Fields> readFields(int dirFd, pid_t pid, std::uint64_t knownStartTime = 0,
                                               const std::optional<std::string>& status = std::nullopt) {
  ProcessToken::Fields f;
  f.pid = pid;
  if (knownStartTime) {
    f.startTime = knownStartTime;
  } else {
    const auto stat = readSmall(dirFd, "stat");
    const auto start = stat ? startTimeOf(*stat) : std::nullopt;
    if (!start) return std::nullopt;
    f.startTime = *start;
  }
  const auto text = status ? status : readSmall(dirFd, "status", kStatusBytes);
  if (!text || !uidsOf(*text, f.uid, f.euid)) return std::nullopt;
  // Kernel threads have no executable; other users' processes hide it from non-root readers.
  struct stat exe {};
  if (::fstatat(dirFd, "exe", &exe, 0) == 0) {
    f.exeInode = exe.st_ino;
    f.exeDevice = compactDevice(exe.st_dev);
  }
  return f;
}

std::string socketLink(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// The IPv6 form of an IPv4 address (::ffff:a.b.c.d), as a dual-stack socket holds it.
FlowEnd mapped(const FlowEnd& end) {
  FlowEnd out;
  out.address[10] = 0xff;
  out.address[11] = 0xff;
  std::memcpy(out.address.data() + 12, end.address.data(), 4);
  out.port = end.port;
  return out;
}

std::atomic<std::uint32_t> nextSequence{1};

}  // namespace

LinuxProcessInspector::LinuxProcessInspector(Options options) : options_(std::move(options)) {}

UniqueFd LinuxProcessInspector::takeDiagSocket() {
  {
    std::lock_guard lock(mutex_);
    if (!idleDiagSockets_.empty()) {
      UniqueFd fd = std::move(idleDiagSockets_.back());
      idleDiagSockets_.pop_back();
      return fd;
    }
  }
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return fd;
  // A lost reply must not hold a lookup for long.
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void LinuxProcessInspector::returnDiagSocket(UniqueFd fd) {
  std::lock_guard lock(mutex_);
  if (idleDiagSockets_.size() < 16) idleDiagSockets_.push_back(std::move(fd));
}

LinuxProcessInspector::DiagReply LinuxProcessInspector::querySocket(int fd, const FlowTuple& flow, int family,
                                                                   SocketOwner& owner) {
  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = nextSequence.fetch_add(1, std::memory_order_relaxed);
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = static_cast<std::uint8_t>(family);
  req->sdiag_protocol = static_cast<std::uint8_t>(flow.protocol);
  req->idiag_states = ~0u;
  FlowEnd local = flow.local, remote = flow.remote;
  if (family != flow.family) {
    local = mapped(local);
    remote = mapped(remote);
  }
  const std::size_t addressBytes = family == AF_INET ? 4 : 16;
  // The kernel reads a UDP request as an arriving datagram (source = the far end), a TCP request
  // as the local socket sees it (source = this end).
  const bool udp = flow.protocol == IPPROTO_UDP;
  const FlowEnd& source = udp ? remote : local;
  const FlowEnd& destination = udp ? local : remote;
  std::memcpy(req->id.idiag_src, source.address.data(), addressBytes);
  std::memcpy(req->id.idiag_dst, destination.address.data(), addressBytes);
  req->id.idiag_sport = htons(source.port);
  req->id.idiag_dport = htons(destination.port);
  // A socket bound to a device is found only by that device.
  req->id.idiag_if = static_cast<std::uint32_t>(flow.interfaceIndex);
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return DiagReply::broken;
  const std::uint32_t seq = nlh->nlmsg_seq;
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (n <= 0) return DiagReply::broken;
    int left = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); mnl_nlmsg_ok(msg, left); msg = mnl_nlmsg_next(msg, &left)) {
      if (msg->nlmsg_seq != seq) continue;  // a late reply to an earlier question
      if (msg->nlmsg_type == NLMSG_ERROR) return DiagReply::absent;
      if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY || mnl_nlmsg_get_payload_len(msg) < sizeof(inet_diag_msg))
        return DiagReply::broken;
      const auto* diag = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(msg));
      owner = SocketOwner{diag->idiag_inode, diag->idiag_uid};
      return DiagReply::found;
    }
  }
}

std::optional<SocketOwner> LinuxProcessInspector::findSocket(const FlowTuple& flow) {
  if ((flow.family != AF_INET && flow.family != AF_INET6) ||
      (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP))
    return std::nullopt;
  UniqueFd fd = takeDiagSocket();
  if (!fd) return std::nullopt;
  SocketOwner owner;
  auto reply = querySocket(fd.get(), flow, flow.family, owner);
  // An IPv4 flow may belong to a dual-stack IPv6 socket.
  if (reply == DiagReply::absent && flow.family == AF_INET) reply = querySocket(fd.get(), flow, AF_INET6, owner);
  // A socket that timed out may still get the late reply; it is not used again.
  if (reply != DiagReply::broken) returnDiagSocket(std::move(fd));
  if (reply != DiagReply::found) return std::nullopt;
  return owner;
}

LinuxProcessInspector::Holds LinuxProcessInspector::holdsSocket(int fds, const std::string& link, std::span<const int> hints,
                                                                int& number, bool hintsOnly, SeenSockets* seen) const {
  char target[64];
  bool listed = false;
  auto matches = [&](int n) {
    char name[16];
    const auto [end, ec] = std::to_chars(name, name + sizeof name - 1, n);
    *end = '\0';
    const ssize_t got = ::readlinkat(fds, name, target, sizeof target);
    if (got <= 0) return false;
    const std::string_view read(target, static_cast<std::size_t>(got));
    if (read == link) return true;
    constexpr std::string_view kSocket = "socket:[";
    std::uint64_t inode = 0;
    if (listed && seen && read.starts_with(kSocket) && read.ends_with(']') &&
        parseNumber(read.substr(kSocket.size(), read.size() - kSocket.size() - 1), inode))
      seen->emplace_back(inode, n);
    return false;
  };
  auto hinted = [&](int n) { return std::find(hints.begin(), hints.end(), n) != hints.end(); };
  // An app that opens one flow after another often gets the same descriptor number again.
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const int hint = hints[i];
    if (hint < 0 || std::find(hints.begin(), hints.begin() + static_cast<std::ptrdiff_t>(i), hint) != hints.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    if (matches(hint)) {
      number = hint;
      return Holds::yes;
    }
  }
  // An app that keeps its earlier sockets open gets the next number instead.
  for (const int hint : hints) {
    if (hint < 0 || hint == INT_MAX || hinted(hint + 1)) continue;
    if (matches(hint + 1)) {
      number = hint + 1;
      return Holds::yes;
    }
  }
  if (hintsOnly) return Holds::no;
  // A descriptor of its own: `fds` may be shared, and a listing moves its position.
  const int listing = ::openat(fds, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    return Holds::gone;
  }
  std::vector<int> numbers;
  while (const dirent* entry = ::readdir(d)) {
    int n = 0;
    if (parseNumber(std::string_view(entry->d_name), n) && !hinted(n)) numbers.push_back(n);
  }
  ::closedir(d);
  // The newest descriptors first: among many open ones, a new socket usually has a high number.
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  listed = true;
  for (const int n : numbers)
    if (matches(n)) {
      number = n;
      return Holds::yes;
    }
  return Holds::no;
}

std::shared_ptr<LinuxProcessInspector::Known> LinuxProcessInspector::known(pid_t pid) {
  std::lock_guard lock(mutex_);
  for (const auto& k : recent_)
    if (k->pid == pid) return k;
  return nullptr;
}

void LinuxProcessInspector::touch(const std::shared_ptr<Known>& known, int number) {
  // A number already among the hints stays where it is.
  const bool hinted = std::any_of(known->hints.begin(), known->hints.end(),
                                  [&](const std::atomic<int>& h) { return h.load(std::memory_order_relaxed) == number; });
  if (!hinted)
    known->hints[known->nextHint.fetch_add(1, std::memory_order_relaxed) % Known::kHints].store(number, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  const auto it = std::find(recent_.begin(), recent_.end(), known);
  if (it == recent_.end() || it == recent_.begin()) return;
  std::rotate(recent_.begin(), it, it + 1);
}

void LinuxProcessInspector::forget(const std::shared_ptr<Known>& known) {
  std::lock_guard lock(mutex_);
  std::erase(recent_, known);
}

void LinuxProcessInspector::remember(pid_t pid, UniqueFd dir, UniqueFd fds, int number, const SeenSockets& seen) {
  auto k = std::make_shared<Known>();
  index(*k, seen);
  k->pid = pid;
  k->dir = std::move(dir);
  k->fds = std::move(fds);
  k->status = UniqueFd(::openat(k->dir.get(), "status", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  for (auto& h : k->hints) h.store(-1, std::memory_order_relaxed);
  k->hints[0].store(number, std::memory_order_relaxed);
  k->nextHint.store(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  std::erase_if(recent_, [&](const std::shared_ptr<Known>& r) { return r->pid == pid; });
  recent_.push_front(std::move(k));
  while (recent_.size() > options_.recentPids) recent_.pop_back();
}

std::array<int, LinuxProcessInspector::Known::kHints + 1> LinuxProcessInspector::hintsOf(Known& known, std::uint64_t inode) {
  std::array<int, Known::kHints + 1> hints;
  {
    std::lock_guard lock(known.indexMutex);
    const auto it = known.socketNumbers.find(inode);
    hints[0] = it == known.socketNumbers.end() ? -1 : it->second;
  }
  const std::size_t next = known.nextHint.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < Known::kHints; ++i)
    hints[i + 1] = known.hints[(next + Known::kHints - 1 - i) % Known::kHints].load(std::memory_order_relaxed);
  return hints;
}

void LinuxProcessInspector::index(Known& known, const SeenSockets& seen) {
  if (seen.empty()) return;
  std::lock_guard lock(known.indexMutex);
  // Bounded: a process that cycles through sockets starts its index afresh.
  if (known.socketNumbers.size() + seen.size() > Known::kIndexLimit) known.socketNumbers.clear();
  for (const auto& [inode, number] : seen) known.socketNumbers.insert_or_assign(inode, number);
}

std::optional<pid_t> LinuxProcessInspector::recentProcessOfSocket(std::uint64_t inode, uid_t uid) {
  // The few processes that opened flows last: an app connecting again is at the front.
  constexpr std::size_t kProcesses = 4;
  std::vector<std::shared_ptr<Known>> recent;
  {
    std::lock_guard lock(mutex_);
    for (const auto& k : recent_) {
      if (recent.size() == kProcesses) break;
      recent.push_back(k);
    }
  }
  (void)uid;  // like the search's first pass: a recent holder counts whoever owns the socket
  const std::string link = socketLink(inode);
  for (const auto& r : recent) {
    int number = -1;
    const auto hints = hintsOf(*r, inode);
    if (holdsSocket(r->fds.get(), link, hints, number, true) == Holds::yes) {
      touch(r, number);
      return r->pid;
    }
  }
  return std::nullopt;
}

std::optional<pid_t> LinuxProcessInspector::processOfSocket(std::uint64_t inode, uid_t uid) {
  const std::string link = socketLink(inode);
  std::vector<std::shared_ptr<Known>> recent;
  {
    std::lock_guard lock(mutex_);
    recent.assign(recent_.begin(), recent_.end());
  }
  // An app that just opened a flow usually opens the next one too. One that has ended is let go.
  std::vector<pid_t> tried;
  for (const auto& r : recent) {
    int number = -1;
    const auto hints = hintsOf(*r, inode);
    SeenSockets seen;
    const auto holds = holdsSocket(r->fds.get(), link, hints, number, false, &seen);
    index(*r, seen);
    switch (holds) {
      case Holds::yes:
        touch(r, number);
        return r->pid;
      case Holds::gone:
        forget(r);
        break;
      case Holds::no:
        tried.push_back(r->pid);
        break;
    }
  }
  auto wasTried = [&](pid_t pid) { return std::find(tried.begin(), tried.end(), pid) != tried.end(); };

  UniqueFd procFd(::open(options_.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return std::nullopt;
  auto ownedBy = [&](pid_t pid, uid_t owner) {
    struct stat st {};
    const std::string name = std::to_string(pid);
    return ::fstatat(procFd.get(), name.c_str(), &st, 0) == 0 && st.st_uid == owner;
  };
  // Whether `pid` holds the socket; kept as a known process when it does. The descriptors are
  // opened through its directory, so what is kept is the process that matched.
  auto open = [&](pid_t pid, UniqueFd& dir, UniqueFd& fds) {
    const std::string name = std::to_string(pid);
    dir = UniqueFd(::openat(procFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fds = UniqueFd(::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && fds;
  };
  auto check = [&](pid_t pid) -> bool {
    UniqueFd dir, fds;
    int number = -1;
    SeenSockets seen;
    if (!open(pid, dir, fds) || holdsSocket(fds.get(), link, {}, number, false, &seen) != Holds::yes) return false;
    remember(pid, std::move(dir), std::move(fds), number, seen);
    return true;
  };

  // A process that has just started is among the last pids handed out: those are tried before
  // the whole list of processes is read. A pid found this way may be one of a process's threads.
  if (const auto last = lastPid()) {
    for (pid_t pid = *last; pid > 0 && pid > *last - static_cast<pid_t>(options_.newPidWindow); --pid) {
      if (wasTried(pid) || !ownedBy(pid, uid)) continue;
      UniqueFd dir, fds;
      int number = -1;
      SeenSockets seen;
      if (!open(pid, dir, fds) || holdsSocket(fds.get(), link, {}, number, false, &seen) != Holds::yes) continue;
      const pid_t process = processOfThread(pid).value_or(pid);
      // The process is kept by its own directory; its threads share its descriptors.
      if (process != pid && !open(process, dir, fds)) return process;
      remember(process, std::move(dir), std::move(fds), number, seen);
      return process;
    }
  }

  DIR* d = ::fdopendir(::openat(procFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return std::nullopt;
  std::vector<pid_t> candidates;
  while (const dirent* entry = ::readdir(d)) {
    pid_t pid = 0;
    if (parseNumber(std::string_view(entry->d_name), pid) && pid > 0) candidates.push_back(pid);
  }
  ::closedir(d);
  // The newest processes first. The owner is looked at only on the way.
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  // A process that is not dumpable (a set-id program, or one that asked not to be) shows root as
  // the owner of its /proc directory: those are looked at after the user's own.
  std::vector<pid_t> rootOwned;
  for (pid_t pid : candidates) {
    if (wasTried(pid)) continue;
    if (!ownedBy(pid, uid)) {
      if (uid != 0 && ownedBy(pid, 0)) rootOwned.push_back(pid);
      continue;
    }
    if (check(pid)) return pid;
  }
  for (pid_t pid : rootOwned)
    if (check(pid)) return pid;
  return std::nullopt;
}

std::optional<pid_t> LinuxProcessInspector::lastPid() const {
  UniqueFd fd(::open((options_.proc / "loadavg").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  // "0.50 0.40 0.30 2/345 6789": the last field is the pid handed out last.
  std::string_view line(text, static_cast<std::size_t>(n));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  pid_t pid = 0;
  if (!parseNumber(line.substr(line.rfind(' ') + 1), pid) || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<pid_t> LinuxProcessInspector::processOfThread(pid_t tid) const {
  const auto dir = options_.proc / std::to_string(tid);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto status = readSmall(fd.get(), "status", 16384);
  if (!status) return std::nullopt;
  const auto at = status->find("\nTgid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + 6);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  rest = rest.substr(0, rest.find('\n'));
  pid_t tgid = 0;
  if (!parseNumber(rest, tgid) || tgid <= 0) return std::nullopt;
  return tgid;
}

std::optional<ProcessToken::Fields> LinuxProcessInspector::fieldsOf(Known& known) const {
  const auto status = readFrom(known.status.get(), kStatusBytes);
  if (!status) return std::nullopt;
  auto fields = readFields(known.dir.get(), known.pid, known.startTime.load(std::memory_order_relaxed), status);
  if (fields) known.startTime.store(fields->startTime, std::memory_order_relaxed);
  return fields;
}

std::optional<ProcessToken> LinuxProcessInspector::token(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  if (const auto k = known(pid)) {
    if (const auto fields = fieldsOf(*k)) return ProcessToken(*fields);
    // Ended: whatever has its pid now is another process, read afresh below.
    forget(k);
  }
  const auto dir = options_.proc / std::to_string(pid);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto fields = readFields(fd.get(), pid);
  if (!fields) return std::nullopt;
  return ProcessToken(*fields);
}

UniqueFd LinuxProcessInspector::openProcess(const ProcessToken& token) {
  const auto expected = token.fields();
  if (expected.pid <= 0) return {};
  // A known process whose start time is the token's is the token's process while it runs.
  if (const auto k = known(expected.pid); k && k->startTime.load(std::memory_order_relaxed) == expected.startTime) {
    UniqueFd fd(::dup(k->dir.get()));
    const auto now = fd ? fieldsOf(*k) : std::nullopt;
    if (!now) return {};
    if (ProcessToken(*now) != token) return {};
    return fd;
  }
  const auto dir = options_.proc / std::to_string(expected.pid);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  const auto now = readFields(fd.get(), expected.pid);
  if (!now || ProcessToken(*now) != token) return {};
  return fd;
}

std::optional<ProcessImage> LinuxProcessInspector::image(const ProcessToken& token) {
  UniqueFd fd = openProcess(token);
  if (!fd) return std::nullopt;
  char target[4096];
  const ssize_t n = ::readlinkat(fd.get(), "exe", target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  struct stat exe {};
  if (::fstatat(fd.get(), "exe", &exe, 0) != 0) return std::nullopt;
  ProcessImage image;
  image.path.assign(target, static_cast<std::size_t>(n));
  if (image.path.ends_with(kDeletedSuffix)) {
    image.deleted = true;
    image.path.resize(image.path.size() - kDeletedSuffix.size());
  }
  image.inode = exe.st_ino;
  image.device = exe.st_dev;
  // The reads above went through the directory of the process the token names; a process that
  // ended meanwhile makes them fail rather than describe a successor.
  if (!openProcess(token)) return std::nullopt;
  return image;
}

bool LinuxProcessInspector::isRootProtected(const std::string& path, const ProcessImage& image) {
  if (path.empty() || path.front() != '/' || image.deleted) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_ino != image.inode || st.st_dev != image.device) return false;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  // Every directory above: root's, and no one else may rename entries in it. A sticky directory
  // (/tmp) lets others add names but not replace root's.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  for (;;) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) return false;
    if (dir == dir.root_path()) return true;
    dir = dir.parent_path();
  }
}

std::optional<std::string> LinuxProcessInspector::flatpakInfo(const ProcessToken& token, std::size_t maxBytes) {
  UniqueFd dir = openProcess(token);
  if (!dir) return std::nullopt;
  // The process chooses what its root holds: no link is followed at the last step, and a FIFO
  // or device there must not block or be read.
  UniqueFd fd(::openat(dir.get(), "root/.flatpak-info", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) return std::nullopt;
  // One byte more than allowed tells a file that grew since fstat from one that did not.
  auto out = readWhole(fd.get(), maxBytes + 1);
  if (out && out->size() > maxBytes) return std::nullopt;
  return out;
}

}  // namespace linux_impl
}  // namespace sarn::platform
