#include <SarnVPNKit/shared_defaults.hpp>

#include <platform/shared_file.hpp>
#include <runtime/errno_text.hpp>
#include <runtime/fd_io.hpp>
#include <runtime/log.hpp>
#include <runtime/unique_fd.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace sarn::kit {
namespace {

constexpr const char* kLog = "SarnVPNKit::SharedDefaults";

std::optional<SharedDefaults::Stamp> stampOf(const struct stat& st) {
  return SharedDefaults::Stamp{st.st_dev, st.st_ino, st.st_size,
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<SharedDefaults::Stamp> stampOfPath(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

bool isURLChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int hashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return std::nullopt;
      i += 2;
      continue;
    }
    if (!isURLChar(c)) return std::nullopt;
    if (c == '#' && ++hashes > 1) return std::nullopt;
  }
  // A colon before the first "/", "?" or "#" ends a scheme, which must be well formed.
  const std::size_t colon = text.find(':');
  const std::size_t stop = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    if (colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
  }
  return Url(std::string(text));
}

Object::Object(const plist::Value& v) {
  struct Visitor {
    Object operator()(const std::string& s) const { return Object(s); }
    Object operator()(std::int64_t i) const { return Object(i); }
    Object operator()(double d) const { return Object(d); }
    Object operator()(bool b) const { return Object(b); }
    Object operator()(const plist::Bytes& b) const { return Object(b); }
    Object operator()(Date d) const { return Object(d); }
    Object operator()(const plist::Array& a) const {
      Array out;
      for (const auto& item : a) out.emplace_back(item);
      return Object(std::move(out));
    }
    Object operator()(const plist::Dictionary& d) const {
      Dictionary out;
      for (const auto& [k, item] : d) out.emplace(k, Object(item));
      return Object(std::move(out));
    }
  };
  *this = std::visit(Visitor{}, v.data);
}

namespace {

// Writes the storage form into `out`; false when there is none.
bool storageForm(const Object& object, plist::Value& out) {
  if (const auto* s = std::get_if<std::string>(&object.data)) {
    out.data = *s;
  } else if (const auto* i = std::get_if<std::int64_t>(&object.data)) {
    out.data = *i;
  } else if (const auto* d = std::get_if<double>(&object.data)) {
    out.data = *d;
  } else if (const auto* f = std::get_if<float>(&object.data)) {
    out.data = static_cast<double>(*f);
  } else if (const auto* b = std::get_if<bool>(&object.data)) {
    out.data = *b;
  } else if (const auto* bytes = std::get_if<plist::Bytes>(&object.data)) {
    out.data = *bytes;
  } else if (const auto* date = std::get_if<Date>(&object.data)) {
    out.data = *date;
  } else if (const auto* u = std::get_if<Url>(&object.data)) {
    out.data = u->absoluteString();
  } else if (const auto* a = std::get_if<Object::Array>(&object.data)) {
    plist::Array items;
    for (const auto& item : *a) {
      plist::Value v;
      if (storageForm(item, v)) items.push_back(std::move(v));
    }
    out.data = std::move(items);
  } else if (const auto* dict = std::get_if<Object::Dictionary>(&object.data)) {
    plist::Dictionary entries;
    for (const auto& [k, item] : *dict) {
      plist::Value v;
      if (storageForm(item, v)) entries.emplace(k, std::move(v));
    }
    out.data = std::move(entries);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<plist::Value> propertyListValue(const Object& object) {
  std::optional<plist::Value> out(std::in_place);
  if (!storageForm(object, *out)) out.reset();
  return out;
}

// ------------------------------------------------------------------------------------------------

namespace conversions {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseDouble(std::string_view text) {
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double d = ::strtod_l(s.c_str(), &end, cLocale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

std::optional<std::string> string(const plist::Value& v) {
  if (const auto* s = v.get<std::string>()) return *s;
  if (const auto* i = v.get<std::int64_t>()) return std::to_string(*i);
  if (const auto* d = v.get<double>()) return fmt::format("{}", *d);
  if (const auto* b = v.get<bool>()) return *b ? "1" : "0";
  return std::nullopt;
}

bool boolean(const plist::Value& v) {
  if (const auto* b = v.get<bool>()) return *b;
  if (const auto* i = v.get<std::int64_t>()) return *i != 0;
  if (const auto* d = v.get<double>()) return *d != 0;
  if (const auto* s = v.get<std::string>()) {
    const std::string lower = toLowerASCII(*s);
    return lower == "1" || lower == "true" || lower == "yes";
  }
  return false;
}

std::int64_t integer(const plist::Value& v) {
  if (const auto* i = v.get<std::int64_t>()) return *i;
  if (const auto* b = v.get<bool>()) return *b ? 1 : 0;
  if (const auto* d = v.get<double>()) {
    if (std::isnan(*d)) return 0;
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const auto* s = v.get<std::string>()) return parseInteger(*s).value_or(0);
  return 0;
}

double real(const plist::Value& v) {
  if (const auto* d = v.get<double>()) return *d;
  if (const auto* i = v.get<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* b = v.get<bool>()) return *b ? 1 : 0;
  if (const auto* s = v.get<std::string>()) return parseDouble(*s).value_or(0);
  return 0;
}

std::optional<Url> url(const plist::Value& v) {
  if (v.is<std::string>() || v.is<std::int64_t>() || v.is<double>() || v.is<bool>())
    if (auto text = string(v)) return Url::parse(*text);
  return std::nullopt;
}

}  // namespace conversions

// ------------------------------------------------------------------------------------------------

std::unique_ptr<SharedDefaults> SharedDefaults::create(const std::filesystem::path& directory, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return nullptr;
  std::unique_ptr<SharedDefaults> store(new SharedDefaults(directory / (std::string(name) + ".plist"), std::string(name)));
  std::lock_guard guard(store->lock_);
  store->reload(true);
  return store;
}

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

void SharedDefaults::reloadFile(Cached& file, bool force) {
  const std::optional<Stamp> now = stampOfPath(file.path);
  if (!force && now == file.stamp) return;
  file.stamp = now;
  if (!now) {
    file.values.clear();
    return;
  }
  // A file written in place is read under its lock; the stamp taken before it is never newer
  // than what is read, so a write in between is read again next time. Without the lock file no
  // one has written in place yet.
  std::optional<UniqueFd> readLock(std::in_place);
  if (!file.readLock.empty()) readLock = platform::SharedFiles::readLock(file.readLock);
  if (!readLock) {
    // Held by someone else past the deadline: the last values stay in force until the file changes.
    if (!file.lockMissLogged)
      SARN_LOG_WARN(kLog, "{} stays locked by another process; keeping its last values", file.path.string());
    file.lockMissLogged = true;
    return;
  }
  file.lockMissLogged = false;
  // A file we cannot read or parse leaves the previous contents in force until it changes.
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; it is refused below.
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    SARN_LOG_WARN(kLog, "cannot open {}: {}", file.path.string(), errnoText(errno));
    return;
  }
  struct stat st {};
  const plist::Limits limits;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limits.maxInputBytes) {
    SARN_LOG_WARN(kLog, "{} is not a settings file of a sensible size", file.path.string());
    return;
  }
  plist::Bytes bytes(static_cast<std::size_t>(st.st_size));
  int error = 0;
  bytes.resize(rt::readFull(fd.get(), bytes.data(), bytes.size(), error));
  if (error) {
    SARN_LOG_WARN(kLog, "cannot read {}: {}", file.path.string(), errnoText(error));
    return;
  }
  plist::ParseResult parsed = plist::parse(bytes, limits);
  if (!parsed.value) {
    SARN_LOG_WARN(kLog, "ignoring {}: {}", file.path.string(), parsed.error);
    return;
  }
  auto* root = parsed.value->get<plist::Dictionary>();
  if (!root) {
    SARN_LOG_WARN(kLog, "ignoring {}: its root is not a dictionary", file.path.string());
    return;
  }
  file.values = std::move(*root);
}

bool SharedDefaults::persist(const platform::SharedFiles& dir, Cached& file, platform::SharedFiles::Durability durability) {
  const auto bytes = plist::toBinary(plist::Value(file.values));
  if (!bytes) {
    SARN_LOG_WARN(kLog, "cannot serialise the settings for {}", file.path.string());
    return false;
  }
  auto written = dir.write(file.path.filename().string(),
                           std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), durability);
  if (!written) {
    SARN_LOG_WARN(kLog, "{}", written.error);
    return false;
  }
  // The stamp is the written file's own; a path lookup after the rename could see a later
  // replacement whose contents we never read.
  const auto& w = *written.value;
  file.stamp = Stamp{w.dev, w.ino, w.size, w.mtimeNs};
  return true;
}

bool SharedDefaults::persistFigures(const platform::SharedFiles& dir) {
  const auto bytes = plist::toBinary(plist::Value(figures_.values));
  if (!bytes) {
    SARN_LOG_WARN(kLog, "cannot serialise the figures for {}", figures_.path.string());
    return false;
  }
  const auto held = dir.lock(figures_.readLock.filename().string(), lockRetry_);
  if (!held) {
    SARN_LOG_WARN(kLog, "{}", held.error);
    return false;
  }
  auto written = dir.overwrite(figures_.path.filename().string(),
                               std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!written) {
    SARN_LOG_WARN(kLog, "{}", written.error);
    return false;
  }
  const auto& w = *written.value;
  figures_.stamp = Stamp{w.dev, w.ino, w.size, w.mtimeNs};
  return true;
}

std::optional<plist::Value> SharedDefaults::lookup(std::string_view key) {
  reload(false);
  if (const auto it = figures_.values.find(key); it != figures_.values.end()) return it->second;
  const auto it = settings_.values.find(key);
  if (it == settings_.values.end()) return std::nullopt;
  return it->second;
}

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
      SARN_LOG_WARN(kLog, "not saving settings to {} while its lock cannot be taken: {}", file_.string(), why);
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

void SharedDefaults::change(std::vector<std::pair<std::string, std::optional<plist::Value>>> values) {
  std::lock_guard guard(lock_);
  std::optional<platform::SharedFiles> dir;
  const auto held = lockFiles(dir);
  if (!held) return;
  reload(false);
  apply(*dir, std::move(values));
}

bool SharedDefaults::apply(const platform::SharedFiles& dir,
                           std::vector<std::pair<std::string, std::optional<plist::Value>>> values) {
  bool figuresChanged = false;
  for (auto& [key, value] : values) {
    if (value) {
      settings_.values.insert_or_assign(key, std::move(*value));
    } else if (auto it = settings_.values.find(key); it != settings_.values.end()) {
      settings_.values.erase(it);
    }
    figuresChanged = figures_.values.erase(key) > 0 || figuresChanged;
  }
  // The durable value first: a crash in between leaves a figure a little older, never lost.
  if (!persist(dir, settings_, platform::SharedFiles::Durability::flushed)) return false;
  if (figuresChanged) persistFigures(dir);
  return true;
}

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
  for (const auto& key : keys) current.insert_or_assign(key, lookup(key));
  const auto changes = change(current);
  if (!changes) return true;
  std::vector<std::pair<std::string, std::optional<plist::Value>>> converted;
  converted.reserve(changes->size());
  for (const auto& [key, value] : *changes) converted.emplace_back(key, value ? propertyListValue(*value) : std::nullopt);
  return apply(*dir, std::move(converted));
}

void SharedDefaults::setFigures(const std::vector<std::pair<std::string, Object>>& values) {
  std::lock_guard guard(lock_);
  std::optional<platform::SharedFiles> dir;
  const auto held = lockFiles(dir);
  if (!held) return;
  reload(false);
  for (const auto& [key, value] : values) {
    if (auto stored = propertyListValue(value)) figures_.values.insert_or_assign(key, std::move(*stored));
  }
  persistFigures(*dir);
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

bool SharedDefaults::boolForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  auto v = lookup(key);
  return v ? conversions::boolean(*v) : false;
}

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

float SharedDefaults::floatForKey(std::string_view key) { return static_cast<float>(doubleForKey(key)); }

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

plist::Dictionary SharedDefaults::dictionaryRepresentation() {
  std::lock_guard guard(lock_);
  reload(false);
  plist::Dictionary out = settings_.values;
  for (const auto& [key, value] : figures_.values) out.insert_or_assign(key, value);
  return out;
}

void SharedDefaults::setObject(std::optional<Object> value, std::string_view key) {
  change(key, value ? propertyListValue(*value) : std::nullopt);
}

void SharedDefaults::setURL(std::optional<Url> value, std::string_view key) {
  change(key, value ? std::optional<plist::Value>(value->absoluteString()) : std::nullopt);
}

void SharedDefaults::removeObjectForKey(std::string_view key) { change(key, std::nullopt); }

void SharedDefaults::setObjects(const std::vector<std::pair<std::string, std::optional<Object>>>& values) {
  std::vector<std::pair<std::string, std::optional<plist::Value>>> converted;
  converted.reserve(values.size());
  for (const auto& [key, value] : values) converted.emplace_back(key, value ? propertyListValue(*value) : std::nullopt);
  change(std::move(converted));
}

}  // namespace sarn::kit
