/*
 * Carries named notifications as files in a shared directory that inotify watches. post() touches
 * a file with the notification's name; the delivery thread sleeps in poll(), and dispatch() turns
 * the waiting events into names for the observers. When events were dropped or the watch was gone,
 * names cannot be known, so all observers are told instead. mutex_ guards watch_ and is released
 * before observers are called.
 */
#include <platform/linux/inotify_notify_center.hpp>

#include <runtime/errno_text.hpp>
#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kLog = "platform::notify";
// A finished write or a rename into the directory counts as a post; the two SELF events report
// that the directory itself went away.
constexpr std::uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// While the notify directory cannot be watched, the delivery thread tries again this often.
constexpr int kRewatchPeriodMs = 1000;

}  // namespace

FileResult<std::unique_ptr<InotifyNotifyCenter>> InotifyNotifyCenter::create(const std::filesystem::path& sharedDirectory) {
  using R = FileResult<std::unique_ptr<InotifyNotifyCenter>>;
  auto shared = SharedFiles::open(sharedDirectory);
  if (!shared) return R::failure(shared.error);
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return R::failure("cannot start watching for notifications: " + errnoText(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return R::failure("cannot make the notification thread's wake-up: " + errnoText(errno));
  std::unique_ptr<InotifyNotifyCenter> center(
      new InotifyNotifyCenter(std::move(*shared.value), std::move(inotify), std::move(wake)));
  // rewatch() expects mutex_ to be held. The guard is declared after center, so it unlocks before
  // a failed return destroys the center.
  std::lock_guard guard(center->mutex_);
  if (std::string why = center->rewatch(); !why.empty()) return R::failure(why);
  return R{std::move(center), {}};
}

InotifyNotifyCenter::InotifyNotifyCenter(SharedFiles shared, UniqueFd inotify, UniqueFd wake)
    : shared_(std::move(shared)), inotify_(std::move(inotify)), wake_(std::move(wake)) {}

// The eventfd write ends the thread's poll(), which may have no timeout; without it join() could
// wait forever.
InotifyNotifyCenter::~InotifyNotifyCenter() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

// Returns an empty string on success, otherwise the reason. watch_ is set to -1 first, so a failed
// return leaves the state that makes threadMain() poll with a timeout and try again.
std::string InotifyNotifyCenter::rewatch() {
  // A directory that was moved away keeps its watch, so the old one is removed explicitly. That
  // queues an IN_IGNORED for the old number, which dispatch() tells apart by comparing it with
  // watch_.
  if (watch_ >= 0) (void)::inotify_rm_watch(inotify_.get(), watch_);
  watch_ = -1;
  auto dir = shared_.subdirectory(kDirectoryName);
  if (!dir) return dir.error;
  const int wd = ::inotify_add_watch(inotify_.get(), dir.value->path().c_str(), kWatchMask);
  if (wd < 0) return "cannot watch " + dir.value->path().string() + ": " + errnoText(errno);
  // The watch goes by path: make sure it watches the directory that was checked.
  struct stat opened {}, watched {};
  if (::fstat(dir.value->descriptor(), &opened) != 0 || ::stat(dir.value->path().c_str(), &watched) != 0 ||
      opened.st_dev != watched.st_dev || opened.st_ino != watched.st_ino) {
    (void)::inotify_rm_watch(inotify_.get(), wd);
    return dir.value->path().string() + " was replaced while it was being watched";
  }
  watch_ = wd;
  lostWatchLogged_ = false;
  return {};
}

bool InotifyNotifyCenter::post(std::string_view name) {
  if (!isValidName(name)) {
    SARN_LOG_WARN(kLog, "not posting \"{}\": a name is made of letters, digits, \".\", \"_\" and \"-\"", name);
    return false;
  }
  // Looked up at every post, so a post goes into the directory that is there now (made again
  // when it was removed).
  auto dir = shared_.subdirectory(kDirectoryName);
  std::string why = dir ? dir.value->touch(name) : dir.error;
  if (why.empty()) return true;
  SARN_LOG_WARN(kLog, "cannot post {}: {}", name, why);
  return false;
}

// An invalid name gets an empty observation, matching post(), which refuses the same names.
NotifyObservation InotifyNotifyCenter::observe(std::string_view name, Handler handler) {
  if (!isValidName(name)) {
    SARN_LOG_WARN(kLog, "not observing \"{}\": a name is made of letters, digits, \".\", \"_\" and \"-\"", name);
    return {};
  }
  return observers_->add(std::string(name), std::move(handler));
}

void InotifyNotifyCenter::dispatch() {
  // A set, so several posts of one name read in the same pass are delivered once.
  std::set<std::string, std::less<>> names;
  bool all = false, lost = false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::read(inotify_.get(), buffer, sizeof buffer); });
    if (n <= 0) break;  // EAGAIN: nothing more waits
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in size: a 16-byte header plus len bytes of padded name. With len 16 the next
      // event starts 32 bytes on; with no name, 16.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) all = true;
      std::lock_guard guard(mutex_);
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        // Posts made while no directory was watched are lost: everyone hears everything.
        all = true;
        // After a rewatch from 1 to 2, the late IN_IGNORED for 1 must not count as a new loss, or
        // each rewatch would cause another.
        if (ev->wd == watch_) lost = true;
      } else if (ev->wd == watch_ && ev->len > 0 && (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) {
        names.emplace(ev->name);  // NUL-padded to len
      }
    }
  }
  {
    std::lock_guard guard(mutex_);
    // The second condition serves the timed retry, where dispatch() runs with no event to read.
    if (lost || watch_ < 0) {
      if (std::string why = rewatch(); !why.empty()) {
        // Retries come about once a second, so the warning is given once until a rewatch succeeds.
        if (!lostWatchLogged_) SARN_LOG_WARN(kLog, "notifications stopped: {}", why);
        lostWatchLogged_ = true;
      } else {
        all = true;
      }
    }
  }
  if (all) {
    observers_->deliverAll();
    return;
  }
  for (const auto& name : names) observers_->deliver(name);
}

void InotifyNotifyCenter::startThread() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { threadMain(); });
}

void InotifyNotifyCenter::threadMain() {
  for (;;) {
    bool watching;
    {
      std::lock_guard guard(mutex_);
      watching = watch_ >= 0;
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, watching ? -1 : kRewatchPeriodMs);
    // After EINTR both revents are zero, so the checks below do nothing and the loop polls again.
    if (rc < 0 && errno != EINTR) {
      SARN_LOG_ERROR(kLog, "notifications stopped: {}", errnoText(errno));
      return;
    }
    // A stop is looked at before pending events, which then stay undelivered.
    if (fds[1].revents) return;
    if (rc == 0 || fds[0].revents) dispatch();
  }
}

}  // namespace sarn::platform::linux_impl
