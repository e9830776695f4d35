/*
 * Turns notification requests and a relay's status into JSON files and back, and lets one relay at
 * a time collect the requests from a shared directory. A request is encoded under a name that
 * sorts by time; the consumer first takes the spool's lock, then lists, checks, parses and removes
 * the files and returns the entries oldest first. Encoder and parser apply matching checks, so
 * text the encoder accepts also passes the parser. Malformed files are logged and removed rather
 * than left to be met again.
 */
#include <platform/linux/notification_spool.hpp>

#include <runtime/log.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace sarn::platform::linux_impl {
namespace {

using json = nlohmann::json;
constexpr const char* kSpoolLog = "platform::notification_spool";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// D-Bus strings cannot carry NUL, and neither can the texts of a notification.
bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Gives the JSON name of the first member holding a NUL, or an empty string when there is none.
// Used both before encoding and after parsing, so the names match those in the file.
std::string firstNulMember(const SpoolEntry& e) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"id", &e.id},
      {"title", &e.content.title},
      {"body", &e.content.body},
      {"category", &e.content.categoryIdentifier},
      {"thread", &e.content.threadIdentifier}};
  for (const auto& [name, text] : texts)
    if (hasNul(*text)) return name;
  for (const auto& [key, value] : e.content.userInfo)
    if (hasNul(key) || hasNul(value)) return "userInfo";
  return {};
}

// The returned pointer refers into `j` and is valid only while `j` lives unchanged. On null, `why`
// says whether the member is absent or of another type.
const std::string* textMember(const json& j, const char* name, std::string& why) {
  const auto it = j.find(name);
  if (it == j.end()) {
    why = std::string("no \"") + name + "\"";
    return nullptr;
  }
  if (!it->is_string()) {
    why = std::string("\"") + name + "\" is not a text";
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The length test comes first, so the fixed positions below exist: digits at 0 to 19, the dash at
// 20, hex at 21 to 36, and the suffix from 37, 42 characters in all.
bool NotificationSpool::isEntryName(std::string_view name) {
  // 20 digits, "-", 16 hex digits, ".json"
  if (name.size() != 20 + 1 + 16 + 5 || !name.ends_with(".json") || name[20] != '-') return false;
  return std::all_of(name.begin(), name.begin() + 20, isDigit) &&
         std::all_of(name.begin() + 21, name.begin() + 37, isLowerHex);
}

std::string NotificationSpool::newEntryName() {
  static std::atomic<std::int64_t> last{0};
  static std::atomic<std::uint32_t> counter{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Never behind an earlier name of this process, even when the clock steps back.
  std::int64_t prev = last.load();
  std::int64_t next;
  do {
    // With the last name at 1000 and a clock that reads 990, this gives 1001. When another thread
    // gets in between, the exchange reloads `prev` and the maximum is taken again.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  // Padding to 20 digits makes the text order of names equal their time order, which drain()
  // relies on. The process id and counter keep names apart when two processes read the same
  // nanosecond: pid 4242 with counter 7 ends in "0000109200000007.json".
  return fmt::format("{:020d}-{:08x}{:08x}.json", next, static_cast<std::uint32_t>(::getpid()), counter.fetch_add(1));
}

FileResult<std::string> encodeSpoolEntry(const SpoolEntry& entry) {
  using R = FileResult<std::string>;
  if (entry.id.empty()) return R::failure("the request has no identifier");
  if (auto member = firstNulMember(entry); !member.empty()) return R::failure("\"" + member + "\" holds a NUL character");
  // JSON has no form for infinity or NaN; the library would write null, which the parser refuses
  // as a time.
  if (!std::isfinite(entry.at)) return R::failure("the request's time is not a number");
  json info = json::object();
  for (const auto& [key, value] : entry.content.userInfo) info[key] = value;
  const json j{{"v", NotificationSpool::version},
               {"id", entry.id},
               {"title", entry.content.title},
               {"body", entry.content.body},
               {"category", entry.content.categoryIdentifier},
               {"thread", entry.content.threadIdentifier},
               {"userInfo", std::move(info)},
               {"at", entry.at}};
  std::string text;
  // dump() is strict by default and throws on invalid UTF-8, so building the object succeeds and
  // the fault shows only here.
  try {
    text = j.dump();
  } catch (const json::exception&) {
    return R::failure("the request holds text that is not UTF-8");
  }
  // Measured on the finished text, since escapes lengthen it: a newline takes two bytes. This is
  // the same limit the reader applies.
  if (text.size() > NotificationSpool::maxEntryBytes)
    return R::failure(fmt::format("the request takes {} bytes, more than {}", text.size(), NotificationSpool::maxEntryBytes));
  return R{std::move(text), {}};
}

FileResult<SpoolEntry> parseSpoolEntry(std::string_view bytes) {
  using R = FileResult<SpoolEntry>;
  // Checked before parsing, so the size bounds the parser's work.
  if (bytes.size() > NotificationSpool::maxEntryBytes)
    return R::failure(fmt::format("{} bytes, more than {}", bytes.size(), NotificationSpool::maxEntryBytes));
  // The parser refuses text that is not UTF-8 (lone surrogate escapes included).
  const json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // With exceptions turned off, a parse failure comes back as a discarded value.
  if (j.is_discarded()) return R::failure("not JSON, or text that is not UTF-8");
  if (!j.is_object()) return R::failure("not a JSON object");
  const auto v = j.find("v");
  // A version written as 1.0 is a floating-point number to the library and is refused here.
  if (v == j.end() || !v->is_number_integer()) return R::failure("no version");
  if (v->get<std::int64_t>() != NotificationSpool::version)
    return R::failure(fmt::format("version {}, not {}", v->get<std::int64_t>(), NotificationSpool::version));

  SpoolEntry e;
  std::string why;
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &e.id},
      {"title", &e.content.title},
      {"body", &e.content.body},
      {"category", &e.content.categoryIdentifier},
      {"thread", &e.content.threadIdentifier}};
  for (const auto& [name, target] : texts) {
    const std::string* text = textMember(j, name, why);
    if (!text) return R::failure(why);
    *target = *text;
  }
  if (e.id.empty()) return R::failure("an empty \"id\"");
  const auto info = j.find("userInfo");
  if (info == j.end() || !info->is_object()) return R::failure("\"userInfo\" is not an object");
  for (const auto& [key, value] : info->items()) {
    if (!value.is_string()) return R::failure("\"userInfo\" member \"" + key + "\" is not a text");
    e.content.userInfo.emplace(key, value.get<std::string>());
  }
  const auto at = j.find("at");
  // The type is tested before get(), which throws on a value that is not a number.
  if (at == j.end() || !at->is_number() || !std::isfinite(at->get<double>())) return R::failure("no time \"at\"");
  e.at = at->get<double>();
  if (auto member = firstNulMember(e); !member.empty()) return R::failure("\"" + member + "\" holds a NUL character");
  return R{std::move(e), {}};
}

std::string encodeRelayStatus(const RelayStatus& status) {
  return json{{"v", NotificationSpool::version}, {"server", status.server}, {"pid", status.pid}, {"at", status.at}}.dump();
}

std::optional<RelayStatus> parseRelayStatus(std::string_view bytes) {
  if (bytes.size() > NotificationSpool::maxStatusBytes) return std::nullopt;
  const json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // Covers a failed parse too, as a discarded value is not an object.
  if (!j.is_object()) return std::nullopt;
  const auto v = j.find("v");
  const auto server = j.find("server");
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != NotificationSpool::version) return std::nullopt;
  if (server == j.end() || !server->is_boolean()) return std::nullopt;
  RelayStatus out;
  out.server = server->get<bool>();
  // The pid and time are optional: when absent or of another type, the field keeps its default and
  // the status still counts.
  if (const auto pid = j.find("pid"); pid != j.end() && pid->is_number_integer()) out.pid = pid->get<long long>();
  if (const auto at = j.find("at"); at != j.end() && at->is_number()) out.at = at->get<double>();
  return out;
}

// Works inwards from the shared directory to the spool to its lock. An error on the way leaves the
// outcome at its initial value with the reason in `why`; only success fills in the consumer.
SpoolConsumer::Taken SpoolConsumer::take(const std::filesystem::path& sharedDirectory) {
  Taken out;
  auto shared = SharedFiles::open(sharedDirectory);
  if (!shared) {
    out.why = shared.error;
    return out;
  }
  auto spool = shared.value->existingSubdirectory(NotificationSpool::directoryName);
  if (!spool) {
    out.why = spool.error;
    return out;
  }
  auto lock = spool.value->tryLock(NotificationSpool::lockName);
  if (!lock) {
    out.why = lock.error;
    return out;
  }
  // Two levels: the outer result says whether trying the lock worked, the inner one whether it was
  // obtained. Empty here means another holder, not an error.
  if (!*lock.value) {
    out.outcome = Outcome::busy;
    out.why = "another relay holds " + (spool.value->path() / std::string(NotificationSpool::lockName)).string();
    return out;
  }
  out.outcome = Outcome::taken;
  // Directory and lock move into the consumer together, so the right to drain travels with the
  // object that does it.
  out.consumer.emplace(SpoolConsumer(std::move(*spool.value), std::move(**lock.value)));
  return out;
}

std::string SpoolConsumer::publish(const RelayStatus& status) const {
  RelayStatus stamped = status;
  // Zero stands for "not set" and is replaced by the current time, in the copy only.
  if (stamped.at == 0) stamped.at = unixNow();
  auto written = dir_.write(NotificationSpool::statusName, encodeRelayStatus(stamped));
  return written ? std::string() : written.error;
}

void SpoolConsumer::withdraw() const {
  // An empty string from remove() means success. A failure is only logged, as the caller gets no
  // result.
  if (auto why = dir_.remove(NotificationSpool::statusName); !why.empty()) SARN_LOG_WARN(kSpoolLog, "{}", why);
}

// Each file is either skipped, dropped with a warning, or removed and returned. One bad file does
// not stop the rest, and a failed listing gives an empty result.
std::vector<SpoolEntry> SpoolConsumer::drain() const {
  std::vector<SpoolEntry> out;
  auto names = dir_.nonDirectoryNames();
  if (!names) {
    SARN_LOG_WARN(kSpoolLog, "{}", names.error);
    return out;
  }
  // Entry names start with a padded time, so plain text order is oldest first.
  std::sort(names.value->begin(), names.value->end());
  auto drop = [&](const std::string& name, const std::string& why) {
    SARN_LOG_WARN(kSpoolLog, "dropped spool entry {}: {}", name, why);
    // A file that could not be removed stays in the directory and is met again by the next drain.
    if (auto failed = dir_.remove(name); !failed.empty()) SARN_LOG_WARN(kSpoolLog, "{}", failed);
  };
  for (const auto& name : *names.value) {
    if (name.starts_with('.')) continue;  // a writer's temporary file, renamed into place when whole
    // These two live beside the entries and do not have entry names, so without this test the next
    // one would delete them.
    if (name == NotificationSpool::lockName || name == NotificationSpool::statusName) continue;
    if (!NotificationSpool::isEntryName(name)) {
      drop(name, "not an entry name");
      continue;
    }
    const FileRead read = dir_.read(name, NotificationSpool::maxEntryBytes);
    if (read.status == FileRead::Status::missing) continue;  // taken by someone else meanwhile
    if (read.status == FileRead::Status::failed) {
      drop(name, read.error);
      continue;
    }
    // With a second hard link, removing this name would leave the same file alive under another
    // one, so the removal below would not use the entry up.
    if (read.links != 1) {
      drop(name, fmt::format("the file has {} names (hard links)", read.links));
      continue;
    }
    auto entry = parseSpoolEntry(read.bytes);
    if (!entry) {
      drop(name, entry.error);
      continue;
    }
    // Removed before it is handed on, so no entry is ever posted twice.
    if (auto failed = dir_.remove(name); !failed.empty()) {
      SARN_LOG_WARN(kSpoolLog, "not posting spool entry {}: {}", name, failed);
      continue;
    }
    out.push_back(std::move(*entry.value));
  }
  return out;
}

}  // namespace sarn::platform::linux_impl
