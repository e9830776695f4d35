/*
 * Gives typed access to a shared settings store and emits a change signal when inotify reports its
 * file touched. Without a store, reads give nothing and writes do nothing; without inotify, only
 * the signal is missing.
 */
#include "shell/settings.hpp"

#include <runtime/log.hpp>

#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarn::app {
namespace {
constexpr const char* kSettingsLog = "sarnvpn::settings";
}

Settings::Settings(std::shared_ptr<kit::SharedDefaults> store, QObject* parent) : QObject(parent), store_(std::move(store)) {
  if (!store_) return;
  fileName_ = store_->file().filename().string();
  // Non-blocking mode is needed because readEvents reads until nothing is left, and a blocking
  // read would then stall the event loop.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    SARN_LOG_WARN(kSettingsLog, "no inotify ({}); settings changed by others show at the next read", std::strerror(errno));
    return;
  }
  // The store is replaced by rename, so the folder is watched, not the file.
  const auto dir = store_->file().parent_path();
  if (::inotify_add_watch(inotify_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE) < 0) {
    SARN_LOG_WARN(kSettingsLog, "cannot watch {}: {}", dir.string(), std::strerror(errno));
    ::close(inotify_);
    inotify_ = -1;
    return;
  }
  notifier_ = new QSocketNotifier(inotify_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &Settings::readEvents);
}

Settings::~Settings() {
  // The notifier goes first because it still watches the descriptor closed next.
  delete notifier_;
  if (inotify_ >= 0) ::close(inotify_);
}

void Settings::readEvents() {
  alignas(inotify_event) char buf[4096];
  bool relevant = false;
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len && fileName_ == ev->name) relevant = true;
      // An overflow means events were lost, perhaps one for this file, so it counts as a change.
      if (ev->mask & IN_Q_OVERFLOW) relevant = true;
      // Records vary in length: a 16-byte header with a name padded to 16 bytes moves on by 32.
      at += ssize_t(sizeof(inotify_event) + ev->len);
    }
  }
  if (relevant) Q_EMIT changed();
}

std::optional<std::string> Settings::string(std::string_view key) const {
  if (!store_) return std::nullopt;
  return store_->stringForKey(key);
}

std::optional<bool> Settings::boolean(std::string_view key) const {
  if (!store_) return std::nullopt;
  const auto v = store_->objectForKey(key);
  // A value of another type counts as absent and is not converted.
  if (!v || !v->is<bool>()) return std::nullopt;
  return *v->get<bool>();
}

void Settings::setString(std::string_view key, const std::string& value) {
  if (store_) store_->setObject(kit::Object(value), key);
}

void Settings::setStrings(std::string_view key, const std::vector<std::string>& values) {
  if (!store_) return;
  kit::Object::Array array;
  for (const auto& v : values) array.emplace_back(v);
  store_->setObject(kit::Object(std::move(array)), key);
}

}  // namespace sarn::app
