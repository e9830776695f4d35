/*
 * Calls a refresh callback on its own thread: once at the start, then after a poke, after a change
 * to either settings file, or when the interval runs out. Pokes and the stop request arrive
 * through one eventfd, file changes through inotify, and run() polls both. Without a store or a
 * working inotify watch, the interval and pokes still drive it.
 */
#include <SarnVPNKit/shared_defaults_watch.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <runtime/errno_text.hpp>
#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sarn::kit {
namespace {

constexpr const char* kWatchLog = "SarnVPNKit::SharedDefaults";
// An eventfd adds up what is written to it. Three pokes followed by a stop read as 2^40 + 3, which
// is still at least kStop, so pending pokes cannot hide a stop.
constexpr std::uint64_t kStop = std::uint64_t{1} << 40;

// Empties the inotify queue; whether an event named one of `names`.
bool drainEvents(int fd, const std::string& a, const std::string& b) {
  alignas(inotify_event) char buffer[8192];
  bool named = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop here with an error instead
    // of waiting.
    if (n <= 0) return named;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      // After an overflow events were dropped, and one of them may have named our files, so it
      // counts as a change.
      named = named || name == a || name == b || (e->mask & IN_Q_OVERFLOW) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

SharedDefaultsWatch::SharedDefaultsWatch(const SharedDefaults* defaults, std::function<void()> refresh,
                                         std::chrono::milliseconds interval)
    : refresh_(std::move(refresh)), interval_(interval), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (defaults) {
    settingsName_ = defaults->file().filename().string();
    // Must match the figures name built in the SharedDefaults constructor: a.plist gives
    // a.figures.plist.
    figuresName_ = defaults->file().stem().string() + ".figures.plist";
    inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const auto directory = defaults->file().parent_path();
    // The directory is watched because a watch on the file would stay with the old inode once a
    // new file is renamed over it.
    if (!inotify_ ||
        ::inotify_add_watch(inotify_.get(), directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
      SARN_LOG_WARN(kWatchLog, "cannot watch {} for changes ({}); reading it every {} ms", directory.string(),
                    errnoText(errno), interval_.count());
      inotify_.reset();
    }
  }
  // Started last, when the names and descriptors that run() uses are set.
  thread_ = std::thread([this] { run(); });
}

// Waits for a refresh in progress to finish. It must not run on the watch thread itself, which
// cannot join itself.
SharedDefaultsWatch::~SharedDefaultsWatch() {
  const std::uint64_t stop = kStop;
  (void)!::write(wake_.get(), &stop, sizeof stop);
  if (thread_.joinable()) thread_.join();
}

void SharedDefaultsWatch::poke() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void SharedDefaultsWatch::run() {
  for (;;) {
    refresh_();
    // poll skips a negative descriptor, so without inotify only the eventfd is waited on.
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_ ? inotify_.get() : -1, POLLIN, 0}};
    // Set once per refresh: with 1000 ms, an unrelated file event at 400 ms leaves 600 ms to wait.
    const auto until = std::chrono::steady_clock::now() + interval_;
    for (;;) {
      const int n = rt::pollUntil(fds, 2, until);
      if (n <= 0) break;
      bool changed = false;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        if (::read(wake_.get(), &count, sizeof count) == sizeof count && count >= kStop) return;
        changed = true;
      }
      if (fds[1].revents & POLLIN) changed = drainEvents(inotify_.get(), settingsName_, figuresName_) || changed;
      if (changed) {
        // A burst of writes is read once, after it settles a little.
        std::this_thread::sleep_for(kSettle);
        // Drops events that the coming refresh covers anyway. Pokes made meanwhile stay in the
        // eventfd and cause another round.
        if (inotify_) (void)drainEvents(inotify_.get(), settingsName_, figuresName_);
        break;
      }
    }
  }
}

}  // namespace sarn::kit
