/*
 * Keeps the shield state shown in widgets, converts it to and from JSON, and labels notifications
 * with the same kinds. The saved state passes through WidgetStateStore, while the guardian switch
 * and the count of today's markers are read from the shared settings. Overloads without a store
 * use the one held by BrandRuntime. Reload requests are counted in an atomic and passed to a hook
 * that a mutex guards.
 */
#include <SarnVPNKit/shared_keys.hpp>
#include <SarnVPNKit/shield.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include <SarnVPNKit/json_fields.hpp>

#include <mutex>

namespace sarn::kit {

using json_fields::json;
using json_fields::Reader;
using Kind = WidgetShieldState::Notice::Kind;

namespace {

constexpr std::string_view kGuardianNotifiedDay = "guardianNotifiedDay";

std::atomic<std::uint64_t> reloads{0};
std::mutex hookLock;
std::function<void()> reloadHook;

}  // namespace

// These texts are what toJSON stores and kindFrom reads back, so the two must change together. Any
// value outside the other cases comes out as "blocked".
std::string_view WidgetShieldState::Notice::rawValue(Kind k) {
  switch (k) {
    case Kind::flagged: return "flagged";
    case Kind::unusual: return "unusual";
    case Kind::blocked: break;
  }
  return "blocked";
}

std::optional<Kind> WidgetShieldState::Notice::kindFrom(std::string_view raw) {
  if (raw == "blocked") return Kind::blocked;
  if (raw == "flagged") return Kind::flagged;
  if (raw == "unusual") return Kind::unusual;
  return std::nullopt;
}

// The fields are read first and checked once at the end through r.ok(). An unknown kind refuses
// the notice instead of falling back to a default.
std::optional<WidgetShieldState::Notice> WidgetShieldState::Notice::fromJSON(const json& j) {
  Reader r(j);
  Notice n;
  const auto kind = kindFrom(r.text("kind"));
  n.host = r.text("host");
  n.at = r.date("at");
  if (!r.ok() || !kind) return std::nullopt;
  n.kind = *kind;
  return n;
}

std::optional<json> WidgetShieldState::Notice::toJSON() const {
  const auto when = json_fields::number(at.sinceReference);
  // A time that cannot be written as a JSON number makes the whole notice unwritable.
  if (!when) return std::nullopt;
  return json{{"kind", rawValue(kind)}, {"host", host}, {"at", *when}};
}

// The day is fixed from `at` when the state is made, so flagged() can later tell whether the count
// still belongs to today.
WidgetShieldState::WidgetShieldState(bool enabled, std::int64_t flaggedToday, std::optional<Notice> latest, Date at)
    : enabled_(enabled), flaggedToday_(flaggedToday), latest_(std::move(latest)),
      day_(dayKey(at, Calendar::current())), at_(at) {}

std::optional<WidgetShieldState> WidgetShieldState::fromJSON(const json& j) {
  Reader r(j);
  WidgetShieldState s;
  s.enabled_ = r.flag("enabled");
  s.flaggedToday_ = r.integer("flaggedToday");
  s.day_ = r.text("day");
  s.at_ = r.date("at");
  if (const json* latest = r.optionalMember("latest")) {
    s.latest_ = Notice::fromJSON(*latest);
    // An absent "latest" is fine, but a malformed one makes the whole state invalid.
    if (!s.latest_) r.fail();
  }
  if (!r.ok()) return std::nullopt;
  return s;
}

std::optional<json> WidgetShieldState::toJSON() const {
  const auto when = json_fields::number(at_.sinceReference);
  if (!when) return std::nullopt;
  json j{{"enabled", enabled_}, {"flaggedToday", flaggedToday_}, {"day", day_}, {"at", *when}};
  if (latest_) {
    auto notice = latest_->toJSON();
    // A notice that cannot be written fails the whole state, so it is not silently left out.
    if (!notice) return std::nullopt;
    j["latest"] = std::move(*notice);
  }
  return j;
}

std::optional<WidgetShieldState> WidgetShieldState::current(SharedDefaults* store) {
  return WidgetStateStore::read<WidgetShieldState>(key, store);
}

void WidgetShieldState::save(SharedDefaults* store) const { WidgetStateStore::write(*this, key, store); }

std::optional<WidgetShieldState> WidgetShieldState::current() {
  return current(BrandRuntime::shared()->defaults().get());
}

void WidgetShieldState::save() const { save(BrandRuntime::shared()->defaults().get()); }

// A count saved on Monday reads as 0 on Tuesday, without the state being saved again.
std::int64_t WidgetShieldState::flagged(Date now) const {
  return day_ == dayKey(now, Calendar::current()) ? flaggedToday_ : 0;
}

// Without a store, SharedSettings::read returns its defaults, so the answer is then the default of
// guardianEnabled.
bool WidgetShieldState::switchOn(SharedDefaults* store) {
  return SharedSettings::read(store).guardianEnabled;
}

bool WidgetShieldState::switchOn() { return switchOn(BrandRuntime::shared()->defaults().get()); }

// Each entry maps a marker to a day text, and the entries for today are counted: two markers with
// today's day and one with yesterday's give 2.
std::int64_t WidgetShieldState::flaggedToday(Date now, SharedDefaults* store) {
  if (!store) return 0;
  const auto markers = store->dictionaryForKey(kGuardianNotifiedDay);
  if (!markers) return 0;
  const std::string today = dayString(now);
  std::int64_t count = 0;
  for (const auto& [marker, value] : *markers) {
    const auto* day = value.get<std::string>();
    if (!day) return 0;  // a dictionary that is not all texts counts as empty
    if (*day == today) ++count;
  }
  return count;
}

std::int64_t WidgetShieldState::flaggedToday(Date now) {
  return flaggedToday(now, BrandRuntime::shared()->defaults().get());
}

std::string_view ShieldNotification::category(Kind kind) {
  switch (kind) {
    case Kind::flagged: return flaggedCategory;
    case Kind::unusual: return unusualCategory;
    case Kind::blocked: break;
  }
  return blockedCategory;
}

// Existing userInfo entries under these two keys are replaced, and others are kept.
void ShieldNotification::decorate(platform::NotificationContent& content, Kind kind, std::string_view host) {
  content.categoryIdentifier = std::string(category(kind));
  content.userInfo.insert_or_assign(std::string(hostKey), std::string(host));
  content.userInfo.insert_or_assign(std::string(kindKey), std::string(WidgetShieldState::Notice::rawValue(kind)));
}

bool SystemSurfaces::brandWidgets() {
  return BrandRuntime::shared()->navigation() == BrandRuntime::Navigation::tabs;
}

void SystemSurfaces::reloadAll() {
  // Counted even when no hook is set. Relaxed order is enough, because the number guards no other
  // data.
  reloads.fetch_add(1, std::memory_order_relaxed);
  std::function<void()> hook;
  {
    std::lock_guard guard(hookLock);
    // The hook is copied under the lock and called after its release, so it may itself call
    // setReloadHook without a deadlock, and a slow hook blocks no one who sets another.
    hook = reloadHook;
  }
  if (hook) hook();
}

std::uint64_t SystemSurfaces::reloadCount() { return reloads.load(std::memory_order_relaxed); }

// An empty function removes the hook. A reloadAll that has already copied the old one may still
// call it after this returns.
void SystemSurfaces::setReloadHook(std::function<void()> hook) {
  std::lock_guard guard(hookLock);
  reloadHook = std::move(hook);
}

}  // namespace sarn::kit
