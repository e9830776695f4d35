// SharedDefaults: the settings store that the app and the three daemons share. One binary property
// list in the shared directory, replaced whole on every change; every process notices another's
// write at its next operation. Read-modify-write holds a lock on a sibling lock file, so writers
// in different processes that change different keys keep each other's changes.
#pragma once

#include <platform/date.hpp>
#include <platform/property_list.hpp>
#include <platform/shared_file.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarn::kit {

using platform::Date;
namespace plist = platform::plist;

// A URL, kept by its absolute text. Parsing accepts an absolute URL or a relative reference made
// of the characters a URL may hold (with valid percent escapes); anything else is no URL.
class Url {
 public:
  static std::optional<Url> parse(std::string_view text);
  const std::string& absoluteString() const { return text_; }
  friend bool operator==(const Url&, const Url&) = default;

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A value of a kind that has no storage form in a property list.
struct Opaque {
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

// What a caller hands to setObject: a property-list value, a URL, or something without a storage
// form; containers may mix them.
struct Object {
  using Array = std::vector<Object>;
  using Dictionary = std::map<std::string, Object, std::less<>>;
  std::variant<Opaque, std::string, std::int64_t, double, float, bool, plist::Bytes, Date, Url, Array, Dictionary> data;

  Object(Opaque o = {}) : data(o) {}
  Object(std::string s) : data(std::move(s)) {}
  Object(const char* s) : data(std::string(s)) {}
  Object(std::int64_t i) : data(i) {}
  Object(int i) : data(std::int64_t{i}) {}
  Object(double d) : data(d) {}
  Object(float f) : data(f) {}
  Object(bool b) : data(b) {}
  Object(plist::Bytes b) : data(std::move(b)) {}
  Object(Date d) : data(d) {}
  Object(Url u) : data(std::move(u)) {}
  Object(Array a) : data(std::move(a)) {}
  Object(Dictionary d) : data(std::move(d)) {}
  Object(const plist::Value& v);
};

// The storage form of a value: containers lose the elements that have none, a URL becomes its
// absolute text, an opaque value has none.
std::optional<plist::Value> propertyListValue(const Object& object);

// How a stored value reads as each kind; shared with every store over the same file format.
namespace conversions {
std::optional<std::string> string(const plist::Value& v);
bool boolean(const plist::Value& v);
std::int64_t integer(const plist::Value& v);
double real(const plist::Value& v);
std::optional<Url> url(const plist::Value& v);
// A decimal integer: an optional sign and digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
// A C-locale floating-point literal taking the whole text and not starting with a blank.
std::optional<double> parseDouble(std::string_view text);
}  // namespace conversions

class SharedDefaults {
 public:
  // The store over `<directory>/<name>.plist`; none for a name that is not a plain file name.
  // The directory is neither checked nor created here.
  static std::unique_ptr<SharedDefaults> create(const std::filesystem::path& directory, std::string_view name);

  const std::filesystem::path& file() const { return file_; }
  // The suite name the platform's defaults class would carry; kept for callers that show it.
  std::string suiteName() const { return "shared." + name_; }

  std::optional<plist::Value> objectForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  bool boolForKey(std::string_view key);
  std::int64_t integerForKey(std::string_view key);
  double doubleForKey(std::string_view key);
  float floatForKey(std::string_view key);
  std::optional<plist::Bytes> dataForKey(std::string_view key);
  std::optional<plist::Array> arrayForKey(std::string_view key);
  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key);
  std::optional<plist::Dictionary> dictionaryForKey(std::string_view key);
  std::optional<Url> URLForKey(std::string_view key);
  plist::Dictionary dictionaryRepresentation();
  // The values of `keys` in order (none for a missing key), read under one lock from one version
  // of the files, so no write of another process falls between them.
  std::vector<std::optional<plist::Value>> objectsForKeys(std::initializer_list<std::string_view> keys);

  // No value, or a value without a storage form, removes the key.
  void setObject(std::optional<Object> value, std::string_view key);
  void setBool(bool value, std::string_view key) { setObject(Object(value), key); }
  void setInteger(std::int64_t value, std::string_view key) { setObject(Object(value), key); }
  void setDouble(double value, std::string_view key) { setObject(Object(value), key); }
  void setFloat(float value, std::string_view key) { setObject(Object(value), key); }
  void setURL(std::optional<Url> value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  // Several keys in one change: one lock, one file replacement. A value that is none (or has no
  // storage form) removes its key; a key named twice takes its last value.
  void setObjects(const std::vector<std::pair<std::string, std::optional<Object>>>& values);
  // A read-modify-write that no other writer can split: under the store's lock (in every
  // process) it reads `keys` afresh (none for a missing key) and writes the values `change`
  // returns, as setObjects would. `change` returning none writes nothing. False when the lock
  // could not be had (nothing is read or written then) or the file could not be replaced.
  using Current = std::map<std::string, std::optional<plist::Value>, std::less<>>;
  using Changes = std::vector<std::pair<std::string, std::optional<Object>>>;
  bool update(const std::vector<std::string>& keys, const std::function<std::optional<Changes>(const Current&)>& change);
  // Figures that change often and cost little to lose (a liveness stamp, traffic counters): kept
  // in a small side file "<name>.figures.plist" that is written in place without waiting for the
  // disk (no new file, no rename: once a second, that directory work was the slow part), so the
  // settings file is not rewritten and flushed for them. Its writers hold its own lock
  // ".<name>.figures.plist.lock" exclusively and readers hold it shared, so a read never sees a
  // half-written side file and never waits for a settings write. Reads see them over the settings
  // file's values; any other write or removal of such a key takes it out of the side file, so a
  // crash leaves at worst the value of the last durable write. One lock covers both files. A
  // value without a storage form is skipped.
  void setFigures(const std::vector<std::pair<std::string, Object>>& values);
  // Every write has reached the file when it returns.
  bool synchronize() { return true; }

  // What identifies one version of the file: a replacement always changes the inode.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

 private:
  SharedDefaults(std::filesystem::path file, std::string name);
  // One property-list file as this store last read it.
  struct Cached {
    std::filesystem::path path;
    std::filesystem::path readLock;  // taken shared while reading a file written in place
    plist::Dictionary values;
    std::optional<Stamp> stamp;
    bool lockMissLogged = false;
  };
  static void reloadFile(Cached& file, bool force);
  void reload(bool force);
  // The store's lock for a read-modify-write of either file; none (logged once) when it cannot
  // be had.
  std::optional<platform::SharedFileLock> lockFiles(std::optional<platform::SharedFiles>& dir);
  bool persist(const platform::SharedFiles& dir, Cached& file, platform::SharedFiles::Durability durability);
  // The side file, written in place under its own lock (the store's lock is held already).
  bool persistFigures(const platform::SharedFiles& dir);
  // Writes nothing when the lock cannot be had (logged once until a write succeeds again).
  void change(std::string_view key, std::optional<plist::Value> value);
  void change(std::vector<std::pair<std::string, std::optional<plist::Value>>> values);
  // The change itself; the caller holds lock_ and the files' lock.
  bool apply(const platform::SharedFiles& dir, std::vector<std::pair<std::string, std::optional<plist::Value>>> values);
  std::optional<plist::Value> lookup(std::string_view key);
  // The value as last read, without looking at the files again.
  std::optional<plist::Value> cached(std::string_view key) const;

  const std::filesystem::path file_;
  const std::string name_;
  std::mutex lock_;
  Cached settings_;
  Cached figures_;
  platform::LockRetry lockRetry_;
  bool lockFailureLogged_ = false;
};

}  // namespace sarn::kit
