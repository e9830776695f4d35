/*
 * Relays notifications from a spool in a shared directory to the desktop notifier. While running,
 * the relay either holds the spool's consumer or waits on a single-shot timer to try for it again;
 * a set `consumer_` is what marks it active. Once active, inotify events on the directory lead to
 * a drain, which hands each entry to the notifier. Losing the directory releases everything and
 * goes back to the timer.
 */
#include <platform/qt/notification_relay.hpp>

#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sarn::platform::qt {
namespace {

constexpr const char* kRelayLog = "platform::notification_relay";
using linux_impl::SpoolConsumer;

}  // namespace

NotificationRelay::NotificationRelay(DesktopNotifier& notifier, Options options, QObject* parent)
    : QObject(parent), notifier_(notifier), options_(std::move(options)) {
  retry_.setSingleShot(true);
  connect(&retry_, &QTimer::timeout, this, &NotificationRelay::attempt);
  connect(&notifier_, &DesktopNotifier::serverChanged, this, [this] { publish(); });
}

NotificationRelay::~NotificationRelay() { stop(); }

void NotificationRelay::start() {
  if (running_) return;
  running_ = true;
  attempt();
}

void NotificationRelay::stop() {
  running_ = false;
  retry_.stop();
  release();
}

void NotificationRelay::attempt() {
  if (!running_ || consumer_) return;
  const auto dir = options_.sharedDirectory ? options_.sharedDirectory() : std::nullopt;
  SpoolConsumer::Taken taken;
  if (dir) taken = SpoolConsumer::take(*dir);
  else taken.why = "no usable shared directory";
  if (taken.outcome != SpoolConsumer::Outcome::taken) {
    // Said once per change: a relay may wait a whole session for the spool or the lock.
    if (taken.outcome != lastOutcome_) SARN_LOG_INFO(kRelayLog, "waiting for the notification spool: {}", taken.why);
    lastOutcome_ = taken.outcome;
    retry_.start(options_.retryInterval);
    return;
  }
  lastOutcome_ = taken.outcome;

  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The directory this relay holds open, not whatever its path names later.
  const std::string held = "/proc/self/fd/" + std::to_string(taken.consumer->directory().descriptor());
  // The watch is in place before the first drain, so an entry landing between the two still raises
  // an event. Files renamed into the directory and files written there directly both count.
  if (!inotify || ::inotify_add_watch(inotify.get(), held.c_str(),
                                      IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    SARN_LOG_WARN(kRelayLog, "cannot watch {}: {}", taken.consumer->directory().path().string(), std::strerror(errno));
    // The consumer is still in the local `taken`, so returning gives it up and the next attempt
    // must take the spool afresh.
    retry_.start(options_.retryInterval);
    return;
  }
  consumer_ = std::move(taken.consumer);
  inotify_ = std::move(inotify);
  watch_ = new QSocketNotifier(inotify_.get(), QSocketNotifier::Read, this);
  connect(watch_, &QSocketNotifier::activated, this, &NotificationRelay::onSpoolEvent);
  SARN_LOG_INFO(kRelayLog, "relaying notifications from {}", consumer_->directory().path().string());
  publish();
  Q_EMIT activeChanged(true);
  // Entries spooled before the watch existed raise no event, so they are fetched here.
  drain();
}

void NotificationRelay::release() {
  if (!consumer_) return;
  // The socket notifier goes before the descriptor it polls is closed, and the status is withdrawn
  // while the consumer still exists to do it.
  delete watch_;
  watch_ = nullptr;
  inotify_.reset();
  consumer_->withdraw();
  consumer_.reset();
  Q_EMIT activeChanged(false);
}

// Runs on activation and again at each serverChanged. Changes seen while the spool is not held
// need no record, since attempt() publishes the current state.
void NotificationRelay::publish() {
  if (!consumer_) return;
  linux_impl::RelayStatus status;
  status.server = notifier_.serverPresent();
  status.pid = ::getpid();
  if (auto why = consumer_->publish(status); !why.empty()) SARN_LOG_WARN(kRelayLog, "cannot publish the relay status: {}", why);
}

void NotificationRelay::onSpoolEvent() {
  alignas(inotify_event) char buffer[4096];
  bool gone = false;
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::read(inotify_.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
      // Records vary in size: `len` bytes of name follow the fixed header, so a constant step
      // would land inside a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (gone) {
    SARN_LOG_WARN(kRelayLog, "the notification spool {} was removed or moved", consumer_->directory().path().string());
    release();
    if (running_) retry_.start(options_.retryInterval);
    return;
  }
  drain();
}

void NotificationRelay::drain() {
  if (!consumer_) return;
  for (auto& entry : consumer_->drain()) {
    DesktopNotifier::Post post;
    post.requestId = QString::fromStdString(entry.id);
    post.content = std::move(entry.content);
    // The callback owns a copy of the id, because `entry` is gone once the loop ends.
    notifier_.notify(std::move(post), [id = entry.id](const QString& error) {
      if (!error.isEmpty()) SARN_LOG_WARN(kRelayLog, "notification {} lost: {}", id, error.toStdString());
      else SARN_LOG_DEBUG(kRelayLog, "notification {} posted", id);
    });
  }
}

}  // namespace sarn::platform::qt
