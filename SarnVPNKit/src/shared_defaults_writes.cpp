// Writes to the shared settings: under the files' cross-process lock, merged with what another
// process wrote since, and persisted atomically.
#include <SarnVPNKit/shared_defaults.hpp>

#include <platform/shared_file.hpp>
#include <runtime/log.hpp>

namespace sarn::kit {
namespace {

constexpr const char* kWritesLog = "SarnVPNKit::SharedDefaults";

}  // namespace

// Writes the whole cached dictionary, so the caller must hold the lock from lockFiles and have
// reloaded, or keys written by another process would be lost.
bool SharedDefaults::persist(const platform::SharedFiles& dir, Cached& file, platform::SharedFiles::Durability durability) {
  const auto bytes = plist::toBinary(plist::Value(file.values));
  if (!bytes) {
    SARN_LOG_WARN(kWritesLog, "cannot serialise the settings for {}", file.path.string());
    return false;
  }
  auto written = dir.write(file.path.filename().string(),
                           std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), durability);
  if (!written) {
    SARN_LOG_WARN(kWritesLog, "{}", written.error);
    return false;
  }
  // The stamp is the written file's own; a path lookup after the rename could see a later
  // replacement whose contents we never read.
  const auto& w = *written.value;
  // With the new stamp in the cache, the next reload does not read back our own write.
  file.stamp = Stamp{w.dev, w.ino, w.size, w.mtimeNs};
  return true;
}

// Overwrites the figures file in place instead of replacing it, so a reader could meet
// half-written contents. The lock taken here is the one reloadFile takes before reading.
bool SharedDefaults::persistFigures(const platform::SharedFiles& dir) {
  const auto bytes = plist::toBinary(plist::Value(figures_.values));
  if (!bytes) {
    SARN_LOG_WARN(kWritesLog, "cannot serialise the figures for {}", figures_.path.string());
    return false;
  }
  // Taken after serialising, so readers are kept out only during the write itself. It is released
  // when the function returns.
  const auto held = dir.lock(figures_.readLock.filename().string(), lockRetry_);
  if (!held) {
    SARN_LOG_WARN(kWritesLog, "{}", held.error);
    return false;
  }
  auto written = dir.overwrite(figures_.path.filename().string(),
                               std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!written) {
    SARN_LOG_WARN(kWritesLog, "{}", written.error);
    return false;
  }
  const auto& w = *written.value;
  figures_.stamp = Stamp{w.dev, w.ino, w.size, w.mtimeNs};
  return true;
}

// One lock, named after the settings file (.a.plist.lock for a.plist), covers writers of both
// files. dir is filled only on success, and the caller must keep the returned lock alive until its
// writes are done.
std::optional<platform::SharedFileLock> SharedDefaults::lockFiles(std::optional<platform::SharedFiles>& dir) {
  // Without the cross-process lock another writer's change could be lost: write nothing then.
  auto opened = platform::SharedFiles::open(file_.parent_path());
  std::optional<platform::SharedFileLock> held;
  std::string why;
  if (!opened) {
    why = opened.error;
  } else if (auto l = opened.value->lock("." + file_.filename().string() + ".lock", lockRetry_); !l) {
    why = l.error;
  } else {
    held = std::move(l.value);
    dir = std::move(opened.value);
  }
  if (!held) {
    if (!lockFailureLogged_)
      SARN_LOG_WARN(kWritesLog, "not saving settings to {} while its lock cannot be taken: {}", file_.string(), why);
    // Later failures stay quiet until the lock has been taken once again.
    lockFailureLogged_ = true;
    return std::nullopt;
  }
  lockFailureLogged_ = false;
  return held;
}

void SharedDefaults::change(std::string_view key, std::optional<plist::Value> value) {
  std::vector<std::pair<std::string, std::optional<plist::Value>>> values;
  values.emplace_back(std::string(key), std::move(value));
  change(std::move(values));
}

// The order matters: lock_, then the cross-process lock, then the reload, then the write. If
// another process stored b and we set a, the reload brings b into the cache, and the file written
// afterwards holds both.
void SharedDefaults::change(std::vector<std::pair<std::string, std::optional<plist::Value>>> values) {
  std::lock_guard guard(lock_);
  std::optional<platform::SharedFiles> dir;
  const auto held = lockFiles(dir);
  if (!held) return;
  reload(false);
  apply(*dir, std::move(values));
}

// Writes only the figures file and leaves the settings file alone. Keys not listed keep their
// figures, as the new values are merged into the reloaded ones.
void SharedDefaults::setFigures(const std::vector<std::pair<std::string, Object>>& values) {
  std::lock_guard guard(lock_);
  std::optional<platform::SharedFiles> dir;
  const auto held = lockFiles(dir);
  if (!held) return;
  reload(false);
  for (const auto& [key, value] : values) {
    // A value without a property-list form is skipped, so the key's earlier figure stays.
    if (auto stored = propertyListValue(value)) figures_.values.insert_or_assign(key, std::move(*stored));
  }
  persistFigures(*dir);
}

// An empty value removes the key, and so does an object that has no property-list form.
void SharedDefaults::setObject(std::optional<Object> value, std::string_view key) {
  change(key, value ? propertyListValue(*value) : std::nullopt);
}

// Stored as plain text; URLForKey parses it again when it is read.
void SharedDefaults::setURL(std::optional<Url> value, std::string_view key) {
  change(key, value ? std::optional<plist::Value>(value->absoluteString()) : std::nullopt);
}

void SharedDefaults::setObjects(const std::vector<std::pair<std::string, std::optional<Object>>>& values) {
  std::vector<std::pair<std::string, std::optional<plist::Value>>> converted;
  converted.reserve(values.size());
  for (const auto& [key, value] : values) converted.emplace_back(key, value ? propertyListValue(*value) : std::nullopt);
  change(std::move(converted));
}

// Needs both locks held and fresh caches. Pairs are applied in order, so for a repeated key the
// last one counts; an empty value removes the key.
bool SharedDefaults::apply(const platform::SharedFiles& dir,
                           std::vector<std::pair<std::string, std::optional<plist::Value>>> values) {
  bool figuresChanged = false;
  for (auto& [key, value] : values) {
    if (value) {
      settings_.values.insert_or_assign(key, std::move(*value));
    } else if (auto it = settings_.values.find(key); it != settings_.values.end()) {
      settings_.values.erase(it);
    }
    // A figure left behind would hide the new setting: with an old figure 7, a setting of 5 would
    // still read as 7. The erase stands left of the || so that it runs for every key, even after
    // figuresChanged is true.
    figuresChanged = figures_.values.erase(key) > 0 || figuresChanged;
  }
  // The durable value first: a crash in between leaves a figure a little older, never lost.
  if (!persist(dir, settings_, platform::SharedFiles::Durability::flushed)) return false;
  if (figuresChanged) persistFigures(dir);
  return true;
}

// Reads, decides and writes as one step: the callback runs with lock_ and the cross-process lock
// held, so it should be short. False means the lock was not obtained or the settings were not
// written.
bool SharedDefaults::update(const std::vector<std::string>& keys,
                            const std::function<std::optional<Changes>(const Current&)>& change) {
  std::lock_guard guard(lock_);
  std::optional<platform::SharedFiles> dir;
  const auto held = lockFiles(dir);
  if (!held) return false;
  // Forced: the file's stamp may not have moved within the clock's granularity since another
  // writer replaced it, and a stale read here would drop that writer's change.
  reload(true);
  Current current;
  // Every requested key gets an entry, empty when nothing is stored, so the callback can tell a
  // missing key from one it did not ask for.
  for (const auto& key : keys) current.insert_or_assign(key, lookup(key));
  const auto changes = change(current);
  // No changes is a valid outcome and counts as success, with nothing written.
  if (!changes) return true;
  std::vector<std::pair<std::string, std::optional<plist::Value>>> converted;
  converted.reserve(changes->size());
  for (const auto& [key, value] : *changes) converted.emplace_back(key, value ? propertyListValue(*value) : std::nullopt);
  return apply(*dir, std::move(converted));
}

// The key goes from both files, because apply() also erases its figure.
void SharedDefaults::removeObjectForKey(std::string_view key) { change(key, std::nullopt); }

}  // namespace sarn::kit
