/*
 * Posts notifications by writing them as files into a spool subdirectory of a shared directory,
 * and answers authorization queries from a lock and a status file in that same subdirectory. Both
 * paths open the subdirectory afresh through one helper, so no directory handle is kept between
 * calls. Completion handlers run synchronously, before the call that received them returns.
 */
#include <platform/linux/spool_notification_center.hpp>

#include <runtime/log.hpp>

#include <algorithm>
#include <chrono>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kCenterLog = "platform::spool_notification_center";

double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SpoolNotificationCenter::SpoolNotificationCenter(Options options) : options_(std::move(options)) {
  // An empty clock would throw when an entry is stamped, so the system clock, in seconds since the
  // epoch, fills in.
  if (!options_.now) options_.now = systemNow;
}

FileResult<SharedFiles> SpoolNotificationCenter::spool() const {
  using R = FileResult<SharedFiles>;
  const auto dir = options_.sharedDirectory ? options_.sharedDirectory() : std::nullopt;
  if (!dir) return R::failure("no usable shared directory");
  auto shared = SharedFiles::open(*dir);
  if (!shared) return R::failure(shared.error);
  return shared.value->subdirectory(NotificationSpool::directoryName);
}

// Yields denied only for a readable status whose server field is false; each failure on the way
// there gives notDetermined instead.
UserNotificationCenter::AuthorizationStatus SpoolNotificationCenter::status() const {
  auto dir = spool();
  if (!dir) {
    SARN_LOG_DEBUG(kCenterLog, "no relay: {}", dir.error);
    return AuthorizationStatus::notDetermined;
  }
  auto locked = dir.value->isLocked(NotificationSpool::lockName);
  if (!locked) {
    SARN_LOG_WARN(kCenterLog, "{}", locked.error);
    return AuthorizationStatus::notDetermined;
  }
  // The lock is tested before the status file is read, so a file left behind by a relay that no
  // longer holds its lock does not count as current.
  if (!*locked.value) return AuthorizationStatus::notDetermined;
  const FileRead read = dir.value->read(NotificationSpool::statusName, NotificationSpool::maxStatusBytes);
  if (read.status != FileRead::Status::ok) {
    // A relay between taking its lock and its first report.
    if (read.status == FileRead::Status::failed) SARN_LOG_WARN(kCenterLog, "{}", read.error);
    return AuthorizationStatus::notDetermined;
  }
  const auto status = parseRelayStatus(read.bytes);
  if (!status) {
    SARN_LOG_WARN(kCenterLog, "the relay's status file cannot be read");
    return AuthorizationStatus::notDetermined;
  }
  return status->server ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
}

void SpoolNotificationCenter::settings(SettingsHandler completion) {
  const auto now = status();
  if (completion) completion(now);
}

void SpoolNotificationCenter::add(const std::string& identifier, const NotificationContent& content,
                                  AddHandler completion) {
  // Each outcome ends here exactly once: an empty string means spooled, other text is the reason
  // it was not.
  auto finish = [&](const std::string& error) {
    if (!error.empty()) SARN_LOG_WARN(kCenterLog, "notification {} not spooled: {}", identifier, error);
    if (completion) completion(error);
  };
  auto text = encodeSpoolEntry(SpoolEntry{identifier, content, options_.now()});
  if (!text) return finish(text.error);
  auto dir = spool();
  if (!dir) return finish(dir.error);
  if (auto written = dir.value->write(NotificationSpool::newEntryName(), *text.value); !written)
    return finish(written.error);

  // Past the bound the oldest entries go (names sort by age).
  if (auto names = dir.value->names()) {
    std::vector<std::string> entries;
    for (auto& name : *names.value)
      if (NotificationSpool::isEntryName(name)) entries.push_back(std::move(name));
    if (entries.size() > NotificationSpool::maxEntries) {
      std::sort(entries.begin(), entries.end());
      // With a bound of 100 and 102 entries, excess is 2 and the two lowest names go. A failed
      // removal is only logged, because the new entry is already written.
      const auto excess = entries.size() - NotificationSpool::maxEntries;
      for (std::size_t i = 0; i < excess; ++i)
        if (auto why = dir.value->remove(entries[i]); !why.empty()) SARN_LOG_WARN(kCenterLog, "{}", why);
    }
  } else {
    SARN_LOG_WARN(kCenterLog, "{}", names.error);
  }
  finish({});
}

}  // namespace sarn::platform::linux_impl
