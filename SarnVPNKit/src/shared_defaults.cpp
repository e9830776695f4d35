// The shared settings store: its cached values, reread when a file's stamp moves, and the typed reads.
#include <SarnVPNKit/shared_defaults.hpp>

#include <platform/shared_file.hpp>
#include <runtime/errno_text.hpp>
#include <runtime/fd_io.hpp>
#include <runtime/log.hpp>
#include <runtime/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sarn::kit {
namespace {

// The text handed as the first argument to the log calls below.
constexpr const char* kDefaultsLog = "SarnVPNKit::SharedDefaults";

// Device and inode tell one file from another put in its place, size and time tell an edit of the
// same file. The time is whole nanoseconds, so 5 s and 7 ns become 5'000'000'007.
std::optional<SharedDefaults::Stamp> stampOf(const struct stat& st) {
  return SharedDefaults::Stamp{st.st_dev, st.st_ino, st.st_size,
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// lstat stamps a symbolic link itself and not its target, in line with the O_NOFOLLOW open in
// reloadFile. Any lstat failure gives an empty stamp, which reloadFile treats as an absent file.
std::optional<SharedDefaults::Stamp> stampOfPath(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

}  // namespace

// Returns null for a name that would not stay a single file name inside the directory. The first
// read is forced, so the values are loaded before the caller sees the store.
std::unique_ptr<SharedDefaults> SharedDefaults::create(const std::filesystem::path& directory, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return nullptr;
  std::unique_ptr<SharedDefaults> store(new SharedDefaults(directory / (std::string(name) + ".plist"), std::string(name)));
  // reload works on the caches without locking, so its callers hold lock_ first.
  std::lock_guard guard(store->lock_);
  store->reload(true);
  return store;
}

// For the name "a" the files are a.plist, a.figures.plist and .a.figures.plist.lock.
// settings_.readLock stays empty, which tells reloadFile that this file is read without a lock.
SharedDefaults::SharedDefaults(std::filesystem::path file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {
  settings_.path = file_;
  figures_.path = file_.parent_path() / (name_ + ".figures.plist");
  figures_.readLock = file_.parent_path() / ("." + name_ + ".figures.plist.lock");
}

void SharedDefaults::reload(bool force) {
  reloadFile(settings_, force);
  reloadFile(figures_, force);
}

// The values change in two cases only: the file is gone, or it was read and parsed completely.
// Every other way out keeps the previous dictionary.
void SharedDefaults::reloadFile(Cached& file, bool force) {
  const std::optional<Stamp> now = stampOfPath(file.path);
  // Two empty stamps compare equal, so a file that stays absent costs one lstat per read.
  if (!force && now == file.stamp) return;
  // Recorded before the contents are read, so a file that fails below is not tried and logged
  // again on every lookup, only once its stamp moves or a reload is forced.
  file.stamp = now;
  if (!now) {
    file.values.clear();
    return;
  }
  // A file written in place is read under its lock; the stamp taken before it is never newer
  // than what is read, so a write in between is read again next time. Without the lock file no
  // one has written in place yet.
  std::optional<UniqueFd> readLock(std::in_place);
  // With no lock path the optional keeps its empty descriptor, which still counts as permission to
  // read. Only a refused lock leaves it without a value.
  if (!file.readLock.empty()) readLock = platform::SharedFiles::readLock(file.readLock);
  if (!readLock) {
    // Held by someone else past the deadline: the last values stay in force until the file changes.
    if (!file.lockMissLogged)
      SARN_LOG_WARN(kDefaultsLog, "{} stays locked by another process; keeping its last values", file.path.string());
    // One warning per run of misses; the next lock obtained clears the flag.
    file.lockMissLogged = true;
    return;
  }
  file.lockMissLogged = false;
  // A file we cannot read or parse leaves the previous contents in force until it changes.
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; it is refused below.
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    SARN_LOG_WARN(kDefaultsLog, "cannot open {}: {}", file.path.string(), errnoText(errno));
    return;
  }
  struct stat st {};
  const plist::Limits limits;
  // The check is made on the open descriptor, since the name may point to another file than the
  // one stamped above. The size limit also bounds the buffer allocated next.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limits.maxInputBytes) {
    SARN_LOG_WARN(kDefaultsLog, "{} is not a settings file of a sensible size", file.path.string());
    return;
  }
  plist::Bytes bytes(static_cast<std::size_t>(st.st_size));
  int error = 0;
  // The buffer shrinks to the bytes really read, in case the file became shorter after fstat.
  bytes.resize(rt::readFull(fd.get(), bytes.data(), bytes.size(), error));
  if (error) {
    SARN_LOG_WARN(kDefaultsLog, "cannot read {}: {}", file.path.string(), errnoText(error));
    return;
  }
  plist::ParseResult parsed = plist::parse(bytes, limits);
  if (!parsed.value) {
    SARN_LOG_WARN(kDefaultsLog, "ignoring {}: {}", file.path.string(), parsed.error);
    return;
  }
  auto* root = parsed.value->get<plist::Dictionary>();
  if (!root) {
    SARN_LOG_WARN(kDefaultsLog, "ignoring {}: its root is not a dictionary", file.path.string());
    return;
  }
  // The dictionary is replaced as a whole, so keys no longer in the file disappear from the cache
  // too.
  file.values = std::move(*root);
}

// Needs lock_ held. Both files' stamps are checked first, so another process's write shows up in
// the next read.
std::optional<plist::Value> SharedDefaults::lookup(std::string_view key) {
  reload(false);
  return cached(key);
}

// A figure hides a setting of the same key: with 5 in settings_ and 7 in figures_ the result is 7.
// The caller gets a copy.
std::optional<plist::Value> SharedDefaults::cached(std::string_view key) const {
  if (const auto it = figures_.values.find(key); it != figures_.values.end()) return it->second;
  const auto it = settings_.values.find(key);
  if (it == settings_.values.end()) return std::nullopt;
  return it->second;
}

std::optional<plist::Value> SharedDefaults::objectForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  return lookup(key);
}

std::optional<std::string> SharedDefaults::stringForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  return v ? conversions::string(*v) : std::nullopt;
}

// A missing key and a stored false give the same result; objectForKey tells them apart.
bool SharedDefaults::boolForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  return v ? conversions::boolean(*v) : false;
}

// 0 stands for a missing key as well as for a value that conversions::integer cannot turn into a
// number.
std::int64_t SharedDefaults::integerForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  return v ? conversions::integer(*v) : 0;
}

double SharedDefaults::doubleForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  return v ? conversions::real(*v) : 0;
}

// Takes no lock itself, because doubleForKey does.
float SharedDefaults::floatForKey(std::string_view key) { return static_cast<float>(doubleForKey(key)); }

// No conversion here: a text under the key gives no data. The bytes are moved out of the copy that
// lookup returned, so the cache keeps its own.
std::optional<plist::Bytes> SharedDefaults::dataForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  if (!v || !v->is<plist::Bytes>()) return std::nullopt;
  return std::move(*v->get<plist::Bytes>());
}

std::optional<plist::Array> SharedDefaults::arrayForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  if (!v || !v->is<plist::Array>()) return std::nullopt;
  return std::move(*v->get<plist::Array>());
}

// All or nothing: ["a", 1] gives no result, while an empty array gives an empty vector.
std::optional<std::vector<std::string>> SharedDefaults::stringArrayForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  if (!v || !v->is<plist::Array>()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& item : *v->get<plist::Array>()) {
    if (!item.is<std::string>()) return std::nullopt;
    out.push_back(std::move(*item.get<std::string>()));
  }
  return out;
}

std::optional<plist::Dictionary> SharedDefaults::dictionaryForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  if (!v || !v->is<plist::Dictionary>()) return std::nullopt;
  return std::move(*v->get<plist::Dictionary>());
}

std::optional<Url> SharedDefaults::URLForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  return v ? conversions::url(*v) : std::nullopt;
}

// Reloads once and then reads only the cache, so all the results come from the same load of the
// files. Result i belongs to key i, and a missing key keeps its place as an empty entry.
std::vector<std::optional<plist::Value>> SharedDefaults::objectsForKeys(std::initializer_list<std::string_view> keys) {
  std::lock_guard guard(lock_);
  std::vector<std::optional<plist::Value>> out;
  out.reserve(keys.size());
  reload(false);
  for (const auto key : keys) out.push_back(cached(key));
  return out;
}

plist::Dictionary SharedDefaults::dictionaryRepresentation() {
  std::lock_guard guard(lock_);
  reload(false);
  plist::Dictionary out = settings_.values;
  // Figures overwrite settings of the same key, the same precedence as in cached().
  for (const auto& [key, value] : figures_.values) out.insert_or_assign(key, value);
  return out;
}

}  // namespace sarn::kit
