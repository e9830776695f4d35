/*
 * Keeps the firewall's records as JSON files in the directory of an application group. A call
 * turns the group name into a directory and opens it as shared files, then reads and decodes a
 * record or encodes and writes one. Loads and saves are a single read or write, while update does
 * its read, change and write as one step under a lock. Failures come back as values: a failed load
 * result, false, or an empty or default record.
 */
#include <FirewallModel/firewall_store.hpp>

#include <FirewallModel/names.hpp>
#include <runtime/log.hpp>

namespace sarn::firewall {
namespace {

constexpr const char* kLog = "FirewallModel::FirewallStore";

}  // namespace

FirewallStore::FirewallStore(std::shared_ptr<kit::BrandRuntime> runtime, Options options)
    : runtime_(std::move(runtime)), options_(options) {}

// The other methods reach their directory through here, directly or by way of open. An empty
// result therefore turns a load into a failure, a save into false and an update into an empty
// record.
std::optional<std::filesystem::path> FirewallStore::container(std::string_view group) const {
  if (runtime_->isSandboxed()) return std::nullopt;  // no application-group containers here
  return runtime_->directory()->resolve(group).path;
}

// The group only decides whether the result is null; any group that resolves gets the same
// defaults object from the runtime.
std::shared_ptr<FirewallStore::FWSharedDefaults> FirewallStore::defaults(std::string_view group) const {
  if (!container(group)) return nullptr;
  return runtime_->defaults();
}

std::optional<platform::SharedFiles> FirewallStore::open(std::string_view group) const {
  const auto dir = container(group);
  if (!dir) return std::nullopt;
  auto files = platform::SharedFiles::open(*dir);
  if (!files) {
    // Logged here because callers see just an empty result, the same one a sandboxed runtime
    // gives.
    SARN_LOG_WARN(kLog, "{}", files.error);
    return std::nullopt;
  }
  return std::move(*files.value);
}

template <typename T>
LoadResult<T> FirewallStore::load(std::string_view fileName, std::string_view group) const {
  using R = LoadResult<T>;
  const auto dir = open(group);
  if (!dir) return R::failed("no App Group container for " + std::string(group));
  const platform::FileRead read = dir->read(fileName, options_.maxFileBytes);
  switch (read.status) {
    // Missing is kept apart from failed so that a caller can tell "nothing stored yet" from
    // "stored but unreadable".
    case platform::FileRead::Status::missing: return R::missing();
    case platform::FileRead::Status::failed: return R::failed(std::string(fileName) + ": " + read.error);
    case platform::FileRead::Status::ok: break;
  }
  Decoded<T> decoded = decode<T>(read.bytes);
  if (!decoded) return R::failed(std::string(fileName) + ": " + decoded.error);
  return R::of(std::move(*decoded.value));
}

template <typename T>
bool FirewallStore::save(const T& value, std::string_view fileName, std::string_view group) const {
  const auto dir = open(group);
  if (!dir) return false;
  // Encoding comes before the write, so a record with no JSON form leaves the old file untouched.
  const auto bytes = encode(value);
  if (!bytes) return false;
  return static_cast<bool>(dir->write(fileName, *bytes));
}

// A missing file, a failed read and a failed decode all give default rules; call load where the
// difference matters.
FWRules FirewallStore::rulesOrDefault(std::string_view group) const {
  auto loaded = load<FWRules>(files::rules, group);
  return loaded.value ? std::move(*loaded.value) : FWRules();
}

FWAsks FirewallStore::update(std::string_view fileName, std::string_view group,
                             const std::function<void(FWAsks&)>& change) const {
  const auto dir = open(group);
  if (!dir) return FWAsks();
  // Held until this method returns, so threads sharing the store take turns through the callback,
  // the logging and the read-back below.
  std::lock_guard serial(updates_);
  // What the file holds when this returns: the changed value once written, else the old one.
  FWAsks result;
  std::string refused, keptAside, unreadable;
  auto updated = dir->update(fileName, options_.maxFileBytes, [&](const platform::FileRead& read) -> std::optional<std::string> {
    // Too large is refused whole: a prefix of it is not the file.
    if (read.tooLarge) {
      refused = read.error;
      return std::nullopt;
    }
    // A missing file matches neither branch below, so its first change starts from this empty
    // record.
    result = FWAsks();
    if (read.status == platform::FileRead::Status::failed) {
      unreadable = read.error;
    } else if (read.status == platform::FileRead::Status::ok) {
      // The fallback text matters: a non-empty `unreadable` is what triggers keeping the file
      // aside, so an empty decode error must not slip through.
      if (auto decoded = decode<FWAsks>(read.bytes)) result = std::move(*decoded.value);
      else unreadable = decoded.error.empty() ? "it does not decode" : decoded.error;
    }
    if (!unreadable.empty()) {
      // Questions and answers in a form this version cannot read are kept, never overwritten.
      auto aside = dir->keepAside(fileName);
      if (!aside) {
        refused = aside.error;
        return std::nullopt;
      }
      keptAside = std::move(*aside.value);
    }
    // The change works on a copy. If it adds a text that is not UTF-8, encode gives nothing and
    // `result` still holds the record as it was read.
    FWAsks next = result;
    change(next);
    auto bytes = encode(next);
    if (bytes) result = std::move(next);
    return bytes;
  }, options_.lockRetry);
  if (!keptAside.empty())
    SARN_LOG_WARN(kLog, "{} could not be read ({}); kept aside as {}", std::string(fileName), unreadable, keptAside);
  // Tested before `updated`, since a refusal by the callback is not a lock failure and has its own
  // message.
  if (!refused.empty()) {
    SARN_LOG_ERROR(kLog, "not changing {}: {}", std::string(fileName), refused);
    return FWAsks();
  }
  if (updated) {
    // Allows the next lock failure to be logged again: three failures in a row log one line, and
    // one more appears only after a success in between.
    lockFailureLogged_ = false;
    return result;
  }
  // The lock (or the write) failed: the change is dropped rather than made unlocked, where it
  // could overwrite another process's answer or question.
  if (!lockFailureLogged_.exchange(true))
    SARN_LOG_WARN(kLog, "not changing {}: {}", std::string(fileName), updated.error);
  // A plain read of the file as it stands, so the caller still sees the current questions and
  // answers, without its own change.
  const auto read = dir->read(fileName, options_.maxFileBytes);
  if (read.status != platform::FileRead::Status::ok) return FWAsks();
  auto decoded = decode<FWAsks>(read.bytes);
  return decoded ? std::move(*decoded.value) : FWAsks();
}

// The template bodies live in this source file, so a record type used elsewhere with load or save
// needs its line here, or the program will not link.
template LoadResult<FWRules> FirewallStore::load<FWRules>(std::string_view, std::string_view) const;
template LoadResult<FWFlows> FirewallStore::load<FWFlows>(std::string_view, std::string_view) const;
template LoadResult<FWAsks> FirewallStore::load<FWAsks>(std::string_view, std::string_view) const;
template LoadResult<FWProtectState> FirewallStore::load<FWProtectState>(std::string_view, std::string_view) const;
template LoadResult<FWFirstParty> FirewallStore::load<FWFirstParty>(std::string_view, std::string_view) const;
template bool FirewallStore::save<FWRules>(const FWRules&, std::string_view, std::string_view) const;
template bool FirewallStore::save<FWFlows>(const FWFlows&, std::string_view, std::string_view) const;
template bool FirewallStore::save<FWAsks>(const FWAsks&, std::string_view, std::string_view) const;
template bool FirewallStore::save<FWProtectState>(const FWProtectState&, std::string_view, std::string_view) const;
template bool FirewallStore::save<FWFirstParty>(const FWFirstParty&, std::string_view, std::string_view) const;

}  // namespace sarn::firewall
