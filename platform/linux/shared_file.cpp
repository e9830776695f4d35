#include <platform/shared_file.hpp>

#include <platform/linux/shared_directory.hpp>
#include <runtime/errno_text.hpp>
#include <runtime/fd_io.hpp>
#include <runtime/hex.hpp>
#include <runtime/unique_fd.hpp>
#include <runtime/retry_eintr.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>

namespace sarn::platform {
namespace {

using Fd = UniqueFd;

// `out` failed for `why`, with no bytes.
FileRead& failed(FileRead& out, std::string why) {
  out.status = FileRead::Status::failed;
  out.error = std::move(why);
  out.bytes.clear();
  return out;
}

// Opens `name` below `dir` to read it, never following a link, and checks it is a regular file:
// the descriptor, or none with `out` failed (left missing when there is no such file). `described`
// is the name as messages give it.
Fd openForRead(int dir, std::string_view name, const std::string& described, struct stat& st, FileRead& out) {
  std::string why;
  Fd fd;
  if (!SharedFiles::isPlainName(name)) {
    why = "\"" + std::string(name) + "\" is not a plain file name";
  } else if (fd.reset(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)); !fd) {
    const int error = errno;
    if (error == ENOENT) return fd;  // missing
    why = error == ELOOP ? described + " is a symbolic link; not following it" : "cannot open " + described + ": " + errnoText(error);
  } else if (::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    why = "cannot inspect " + described + ": " + errnoText(error);
  } else if (!S_ISREG(st.st_mode)) {
    why = described + " is not a regular file";
  } else {
    return fd;
  }
  failed(out, std::move(why));
  return Fd();
}

FileStamp stampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string writeAll(int fd, std::string_view bytes) {
  const int error = rt::writeAll(fd, bytes);
  return error ? errnoText(error) : std::string();
}

std::string randomSuffix() {
  unsigned char raw[8];
  if (sarn::rt::fillRandom(raw, sizeof raw) != 0) {
    // Only uniqueness matters here: O_EXCL catches a collision and the caller tries again.
    static std::atomic<unsigned> counter{0};
    const auto mixed = static_cast<std::uint64_t>(::getpid()) << 32 ^ counter.fetch_add(1) ^
                       static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  return rt::hexText(raw);
}

constexpr std::string_view kLockSuffix = ".lock";
// How many plain waits a lock wait may last in all while other holders keep taking their turns:
// enough for a queue of writers on a loaded machine.
constexpr int kLockWaitTimesInAll = 10;

// A polled lock is no queue: a waiter can lose many turns in a row to writers that let go and take
// it again at once. So a wait ends `wait` after it began or after the last sign that the lock
// changed hands (the file it guards was written), and in all never later than `inAll` after it
// began, so that a group member who writes without end cannot keep a writer out for good.
class LockDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // `guarded` gives a stamp of the guarded file that differs after each write; none when there is
  // no such file to watch.
  LockDeadline(std::chrono::milliseconds wait, std::chrono::milliseconds inAll,
               std::function<std::array<std::int64_t, 5>()> guarded = {})
      : wait_(wait), start_(Clock::now()), latest_(start_ + std::max(wait, inAll)), until_(start_ + wait),
        guarded_(std::move(guarded)) {
    if (guarded_) seen_ = guarded_();
  }

  // Looks at the guarded file before the clock, so a waiter that was not scheduled for a while
  // still counts the turns taken meanwhile.
  bool over() {
    const auto now = Clock::now();
    if (guarded_ && now < latest_) {
      if (auto stamp = guarded_(); stamp != seen_) {
        seen_ = stamp;
        until_ = std::min(now + wait_, latest_);
      }
    }
    return now >= until_;
  }
  Clock::duration left() const { return std::max(until_ - Clock::now(), Clock::duration::zero()); }
  std::chrono::milliseconds waited() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  }

 private:
  std::chrono::milliseconds wait_;
  Clock::time_point start_;
  Clock::time_point latest_;
  Clock::time_point until_;
  std::function<std::array<std::int64_t, 5>()> guarded_;
  std::array<std::int64_t, 5> seen_{};
};

// Takes the flock `op` on `fd`, waiting while another holder keeps it until `deadline` is over.
// 0, or the errno (EWOULDBLOCK: still held at the deadline). Polled: a blocking flock cannot be
// given a bound.
int flockWithin(int fd, int op, LockDeadline& deadline) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (sarn::rt::retryEintr([&] { return ::flock(fd, op | LOCK_NB); }) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    if (deadline.over()) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<LockDeadline::Clock::duration>(pause, deadline.left()));
    pause = std::min(pause * 2, std::chrono::milliseconds(4));  // often enough not to lose every turn to other waiters
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------

std::string AppendFile::append(std::string_view bytes) {
  if (!fd_) return "the file is not open";
  return writeAll(fd_.get(), bytes);
}

// ------------------------------------------------------------------------------------------------

FileResult<SharedFiles> SharedFiles::open(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0)
        if (auto why = linux_impl::checkSharedDirectory(st, dir); !why.empty()) return FileResult<SharedFiles>::failure(why);
    }
    return FileResult<SharedFiles>::failure("cannot open shared directory " + dir.string() + ": " + errnoText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return FileResult<SharedFiles>::failure("cannot inspect shared directory " + dir.string() + ": " + errnoText(errno));
  // Checked on the descriptor itself, so what passes is what every later name is looked up in.
  if (auto why = linux_impl::checkSharedDirectory(st, dir); !why.empty()) return FileResult<SharedFiles>::failure(why);
  return FileResult<SharedFiles>{SharedFiles(std::move(fd), dir, st.st_gid), {}};
}

FileResult<SharedFiles> SharedFiles::openPrivate(const std::filesystem::path& dir) {
  using R = FileResult<SharedFiles>;
  if (!dir.is_absolute()) return R::failure("private folder " + dir.string() + " is not an absolute path");
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST && errno != EISDIR)
      return R::failure("cannot create " + partial.string() + ": " + errnoText(errno));
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return R::failure("cannot open private folder " + dir.string() + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return R::failure("cannot inspect private folder " + dir.string() + ": " + errnoText(errno));
  if (st.st_uid != ::geteuid())
    return R::failure("private folder " + dir.string() + " is owned by uid " + std::to_string(st.st_uid) + "; refusing it");
  // mkdir under a wide umask, or an older folder, may let others in.
  if ((st.st_mode & 07777) != kPrivateDirectoryMode && ::fchmod(fd.get(), kPrivateDirectoryMode) != 0)
    return R::failure("cannot make " + dir.string() + " private: " + errnoText(errno));
  return R{SharedFiles(std::move(fd), dir, st.st_gid, true), {}};
}

std::string SharedFiles::adopt(int fd, const struct stat& st) const {
  // Another member's file in a shared folder: its owner made it shared.
  if (st.st_uid != ::geteuid()) return {};
  // The umask must not narrow a shared file, and a non-setgid directory must not leave it in the
  // writer's own group; a private file keeps the writer's group.
  if (!private_ && st.st_gid != gid_ && ::fchown(fd, static_cast<uid_t>(-1), gid_) != 0)
    return "cannot give it group " + std::to_string(gid_) + ": " + errnoText(errno);
  if ((st.st_mode & 07777) != fileMode() && ::fchmod(fd, fileMode()) != 0) return "cannot set its mode: " + errnoText(errno);
  return {};
}

bool SharedFiles::isPlainName(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string SharedFiles::describe(std::string_view name) const { return (path_ / std::string(name)).string(); }

int SharedFiles::openShared(std::string_view name, int flags, std::string& error) const {
  const std::string n(name);
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; it is refused below.
  Fd fd(::openat(fd_.get(), n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, fileMode()));
  if (!fd) {
    const int err = errno;
    error = err == ELOOP ? describe(name) + " is a symbolic link; not following it"
                         : "cannot open " + describe(name) + ": " + errnoText(err);
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = "cannot inspect " + describe(name) + ": " + errnoText(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = describe(name) + " is not a regular file";
    errno = EINVAL;
    return -1;
  }
  if (std::string why = adopt(fd.get(), st); !why.empty()) {
    error = describe(name) + ": " + why;
    return -1;
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd.release();
}

FileRead SharedFiles::read(std::string_view name, std::size_t maxBytes) const {
  FileRead out;
  struct stat st {};
  const Fd fd = openForRead(fd_.get(), name, describe(name), st, out);
  if (!fd) return out;
  auto fail = [&](std::string why) -> FileRead { return failed(out, std::move(why)); };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    out.tooLarge = true;
    return fail(describe(name) + " holds " + std::to_string(st.st_size) + " bytes, more than " +
                std::to_string(maxBytes));
  }
  // One byte more than allowed tells a file that grew since fstat from one that did not.
  out.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      if (got > maxBytes) {
        out.tooLarge = true;
        return fail(describe(name) + " is larger than " + std::to_string(maxBytes) + " bytes");
      }
      out.bytes.resize(std::min(maxBytes + 1, got * 2 + 1));
    }
    int error = 0;
    const std::size_t n = rt::readFull(fd.get(), out.bytes.data() + got, out.bytes.size() - got, error);
    if (error) return fail("cannot read " + describe(name) + ": " + errnoText(error));
    got += n;
    if (got < out.bytes.size()) break;  // the end of the file
  }
  if (got > maxBytes) {
    out.tooLarge = true;
    return fail(describe(name) + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  out.bytes.resize(got);
  out.status = FileRead::Status::ok;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.stamp = stampOf(st);
  out.stamp.size = static_cast<off_t>(got);
  return out;
}

FileRead SharedFiles::readTail(std::string_view name, std::size_t maxBytes) const {
  FileRead out;
  struct stat st {};
  const Fd fd = openForRead(fd_.get(), name, describe(name), st, out);
  if (!fd) return out;
  auto fail = [&](std::string why) -> FileRead { return failed(out, std::move(why)); };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > maxBytes ? size - maxBytes : 0;
  // A file that grows meanwhile adds nothing past maxBytes; one that shrank ends the read early.
  out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, maxBytes)));
  int error = 0;
  const std::size_t got = rt::readFull(fd.get(), out.bytes.data(), out.bytes.size(), error, static_cast<off_t>(start));
  if (error) return fail("cannot read " + describe(name) + ": " + errnoText(error));
  out.bytes.resize(got);
  out.status = FileRead::Status::ok;
  out.stamp = stampOf(st);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.skipped = start;
  return out;
}

FileResult<FileStamp> SharedFiles::write(std::string_view name, std::string_view bytes, Durability durability) const {
  using R = FileResult<FileStamp>;
  if (!isPlainName(name)) return R::failure("\"" + std::string(name) + "\" is not a plain file name");
  // A hidden temporary beside the target, so the rename stays within one file system.
  Fd fd;
  std::string temp;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = "." + std::string(name.substr(0, NAME_MAX - 32)) + ".tmp-" + randomSuffix();
    fd.reset(::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode()));
    if (!fd && errno != EEXIST) return R::failure("cannot create a temporary file in " + path_.string() + ": " + errnoText(errno));
  }
  if (!fd) return R::failure("cannot create a temporary file in " + path_.string() + ": every name was taken");
  auto discard = [&](std::string why) {
    (void)::unlinkat(fd_.get(), temp.c_str(), 0);
    return R::failure(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return discard("cannot inspect " + describe(temp) + ": " + errnoText(errno));
  if (std::string why = adopt(fd.get(), st); !why.empty()) return discard(describe(name) + ": " + why);
  if (std::string why = writeAll(fd.get(), bytes); !why.empty()) return discard("cannot write " + describe(name) + ": " + why);
  // The data must be on disk before the rename makes it the file's contents.
  if (durability == Durability::flushed && ::fdatasync(fd.get()) != 0) return discard("cannot flush " + describe(name) + ": " + errnoText(errno));
  if (::fstat(fd.get(), &st) != 0) return discard("cannot inspect " + describe(temp) + ": " + errnoText(errno));
  if (::renameat(fd_.get(), temp.c_str(), fd_.get(), std::string(name).c_str()) != 0)
    return discard("cannot replace " + describe(name) + ": " + errnoText(errno));
  return R{stampOf(st), {}};
}

FileResult<FileStamp> SharedFiles::overwrite(std::string_view name, std::string_view bytes) const {
  using R = FileResult<FileStamp>;
  if (!isPlainName(name)) return R::failure("\"" + std::string(name) + "\" is not a plain file name");
  std::string error;
  Fd fd(openShared(name, O_RDWR | O_CREAT, error));
  if (!fd) return R::failure(error);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return R::failure("cannot inspect " + describe(name) + ": " + errnoText(errno));
  if (const int error = rt::writeAll(fd.get(), bytes, 0))
    return R::failure("cannot write " + describe(name) + ": " + errnoText(error));
  if (static_cast<std::uint64_t>(before.st_size) > bytes.size() && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    return R::failure("cannot shorten " + describe(name) + ": " + errnoText(errno));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return R::failure("cannot inspect " + describe(name) + ": " + errnoText(errno));
  // The kernel stamps writes with a coarse clock: two writes within one tick would look alike.
  const auto nanos = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  if (nanos(after.st_mtim) <= nanos(before.st_mtim)) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t next = std::max(nanos(now), nanos(before.st_mtim) + 1);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)}};
    if (::futimens(fd.get(), times) != 0 || ::fstat(fd.get(), &after) != 0)
      return R::failure("cannot stamp " + describe(name) + ": " + errnoText(errno));
  }
  return R{stampOf(after), {}};
}

std::optional<UniqueFd> SharedFiles::readLock(const std::filesystem::path& lockFile, std::chrono::milliseconds wait) {
  Fd fd(::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return UniqueFd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  LockDeadline deadline(wait, wait);
  const int rc = flockWithin(fd.get(), LOCK_SH, deadline);
  if (rc == EWOULDBLOCK) return std::nullopt;
  if (rc != 0) return UniqueFd();
  return std::optional<UniqueFd>(std::move(fd));
}

FileResult<SharedFileLock> SharedFiles::lock(std::string_view lockName, LockRetry retry) const {
  using R = FileResult<SharedFileLock>;
  if (!isPlainName(lockName)) return R::failure("\"" + std::string(lockName) + "\" is not a plain file name");
  const std::string n(lockName);
  // "<name>.lock" and ".<name>.lock" guard <name>. A replacement of it is a new inode made at a
  // new time, an overwrite moves its modification time: either changes this stamp (zeros while
  // the file is missing, as for a lock named otherwise).
  std::string_view guarded = lockName;
  if (guarded.ends_with(kLockSuffix)) guarded.remove_suffix(kLockSuffix.size());
  if (guarded.starts_with('.')) guarded.remove_prefix(1);
  std::function<std::array<std::int64_t, 5>()> stamp;
  if (guarded != lockName && isPlainName(guarded))
    stamp = [dir = fd_.get(), name = std::string(guarded)] {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::array<std::int64_t, 5>{};
      const auto nanos = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
      return std::array<std::int64_t, 5>{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                         static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
    };
  std::string error;
  auto delay = retry.firstDelay;
  LockDeadline deadline(retry.wait, kLockWaitTimesInAll * retry.wait, std::move(stamp));
  for (int attempt = 0; attempt < std::max(1, retry.attempts); ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(delay);
      delay *= 2;
    }
    Fd fd(openShared(lockName, O_RDONLY | O_CREAT, error));
    if (!fd) continue;
    if (const int rc = flockWithin(fd.get(), LOCK_EX, deadline); rc != 0) {
      if (rc == EWOULDBLOCK)
        return R::failure(describe(lockName) + " is held by another process; gave up after " +
                          std::to_string(deadline.waited().count()) + " ms");
      error = "cannot lock " + describe(lockName) + ": " + errnoText(rc);
      continue;
    }
    // The lock file is never replaced by us; if the name no longer leads to what we locked, the
    // lock excludes nobody, so take the file the name leads to now.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::fstatat(fd_.get(), n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return R{SharedFileLock(std::move(fd)), {}};
    error = describe(lockName) + " was replaced while waiting for its lock";
  }
  return R::failure(error);
}

FileResult<std::optional<SharedFileLock>> SharedFiles::tryLock(std::string_view lockName) const {
  using R = FileResult<std::optional<SharedFileLock>>;
  if (!isPlainName(lockName)) return R::failure("\"" + std::string(lockName) + "\" is not a plain file name");
  std::string error;
  Fd fd(openShared(lockName, O_RDONLY | O_CREAT, error));
  if (!fd) return R::failure(error);
  const int rc = sarn::rt::retryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); });
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return R{std::optional<SharedFileLock>(), {}};
    return R::failure("cannot lock " + describe(lockName) + ": " + errnoText(errno));
  }
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0 ||
      ::fstatat(fd_.get(), std::string(lockName).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return R::failure(describe(lockName) + " was replaced while taking its lock");
  return R{std::optional<SharedFileLock>(SharedFileLock(std::move(fd))), {}};
}

FileResult<bool> SharedFiles::isLocked(std::string_view lockName) const {
  using R = FileResult<bool>;
  if (!isPlainName(lockName)) return R::failure("\"" + std::string(lockName) + "\" is not a plain file name");
  Fd fd(::openat(fd_.get(), std::string(lockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return R{false, {}};
    if (errno == ELOOP) return R::failure(describe(lockName) + " is a symbolic link; not following it");
    return R::failure("cannot open " + describe(lockName) + ": " + errnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return R::failure("cannot inspect " + describe(lockName) + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return R::failure(describe(lockName) + " is not a regular file");
  const int rc = sarn::rt::retryEintr([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); });
  if (rc == 0) return R{false, {}};  // closing the descriptor lets the probe go
  if (errno == EWOULDBLOCK) return R{true, {}};
  return R::failure("cannot probe the lock " + describe(lockName) + ": " + errnoText(errno));
}

FileResult<bool> SharedFiles::update(std::string_view name, std::size_t maxBytes,
                                     const std::function<std::optional<std::string>(const FileRead&)>& change,
                                     LockRetry retry) const {
  using R = FileResult<bool>;
  if (!isPlainName(name) || name.size() + 5 > NAME_MAX)
    return R::failure("\"" + std::string(name) + "\" is not a plain file name");
  auto held = lock(std::string(name) + std::string(kLockSuffix), retry);
  if (!held) return R::failure("not written, no lock: " + held.error);
  const FileRead current = read(name, maxBytes);
  std::optional<std::string> next = change(current);
  if (!next) return R{false, {}};
  auto written = write(name, *next);
  if (!written) return R::failure(written.error);
  return R{true, {}};
}

FileResult<SharedFiles> SharedFiles::subdirectory(std::string_view name) const {
  using R = FileResult<SharedFiles>;
  if (!isPlainName(name)) return R::failure("\"" + std::string(name) + "\" is not a plain directory name");
  if (::mkdirat(fd_.get(), std::string(name).c_str(), kSharedSubdirectoryMode) != 0 && errno != EEXIST)
    return R::failure("cannot create " + describe(name) + ": " + errnoText(errno));
  return openSubdirectory(name);
}

FileResult<SharedFiles> SharedFiles::existingSubdirectory(std::string_view name) const {
  using R = FileResult<SharedFiles>;
  if (!isPlainName(name)) return R::failure("\"" + std::string(name) + "\" is not a plain directory name");
  return openSubdirectory(name);
}

FileResult<SharedFiles> SharedFiles::openSubdirectory(std::string_view name) const {
  using R = FileResult<SharedFiles>;
  // Subfolders follow the shared rules; a private folder holds files only.
  if (private_) return R::failure(describe(name) + ": a private folder has no shared subfolders");
  const std::string n(name);
  Fd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        if (auto why = linux_impl::checkSharedDirectory(st, path_ / n); !why.empty()) return R::failure(why);
    }
    return R::failure("cannot open " + describe(name) + ": " + errnoText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return R::failure("cannot inspect " + describe(name) + ": " + errnoText(errno));
  if (auto why = linux_impl::checkSharedDirectory(st, path_ / n); !why.empty()) return R::failure(why);
  if (st.st_uid == ::geteuid()) {
    // mkdir leaves out the setgid bit and the umask takes others; a directory made by a member
    // of the group starts in that member's own group.
    if (st.st_gid != gid_ && ::fchown(fd.get(), static_cast<uid_t>(-1), gid_) != 0)
      return R::failure("cannot give " + describe(name) + " group " + std::to_string(gid_) + ": " + errnoText(errno));
    if ((st.st_mode & 07777) != kSharedSubdirectoryMode) (void)::fchmod(fd.get(), kSharedSubdirectoryMode);
    st.st_gid = gid_;
  }
  return R{SharedFiles(std::move(fd), path_ / n, st.st_gid), {}};
}

FileResult<AppendFile> SharedFiles::openAppend(std::string_view name, bool truncate) const {
  using R = FileResult<AppendFile>;
  if (!isPlainName(name)) return R::failure("\"" + std::string(name) + "\" is not a plain file name");
  std::string error;
  Fd fd(openShared(name, O_WRONLY | O_APPEND | O_CREAT, error));
  if (!fd) return R::failure(error);
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return R::failure("cannot empty " + describe(name) + ": " + errnoText(errno));
  return R{AppendFile(std::move(fd)), {}};
}

std::string SharedFiles::touch(std::string_view name) const {
  if (!isPlainName(name)) return "\"" + std::string(name) + "\" is not a plain file name";
  std::string error;
  Fd fd(openShared(name, O_WRONLY | O_CREAT, error));
  return fd ? std::string() : error;
}

FileResult<std::string> SharedFiles::keepAside(std::string_view name) const {
  using R = FileResult<std::string>;
  if (!isPlainName(name) || name.size() + 40 > NAME_MAX) return R::failure("\"" + std::string(name) + "\" is not a plain file name");
  const std::time_t now = std::time(nullptr);
  std::tm utc {};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string from(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string to = from + ".unreadable-" + stamp + (attempt ? "-" + std::to_string(attempt) : std::string());
    if (::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0) return R{to, {}};
    if (errno != EEXIST) return R::failure("cannot rename " + describe(name) + ": " + errnoText(errno));
  }
  return R::failure("cannot rename " + describe(name) + ": every name was taken");
}

std::string SharedFiles::remove(std::string_view name) const {
  if (!isPlainName(name)) return "\"" + std::string(name) + "\" is not a plain file name";
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return "cannot remove " + describe(name) + ": " + errnoText(errno);
  return {};
}

FileResult<std::vector<std::string>> SharedFiles::names() const { return list(true); }

FileResult<std::vector<std::string>> SharedFiles::nonDirectoryNames() const { return list(false); }

FileResult<std::vector<std::string>> SharedFiles::list(bool regularOnly) const {
  using R = FileResult<std::vector<std::string>>;
  // A descriptor of its own: readdir moves the offset of the one it reads.
  Fd fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return R::failure("cannot list " + path_.string() + ": " + errnoText(errno));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return R::failure("cannot list " + path_.string() + ": " + errnoText(errno));
  (void)fd.release();  // the DIR owns it now
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;  // DT_LNK: any other kind
    }
    if (type == DT_REG || (!regularOnly && type != DT_DIR)) out.emplace_back(name);
  }
  ::closedir(dir);
  return R{std::move(out), {}};
}

}  // namespace sarn::platform
