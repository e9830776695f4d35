/*
 * Posts notifications about hosts, one a day for each kind and host as long as there is a store to
 * hold the marks. notify() drops what is already marked today, asks the notification center for
 * its status and hands the rest to State::deliver(), which checks the marks again under a lock,
 * stores the new ones and posts. A new day or clear() lets a host alert again. State is held by
 * shared pointer, because the completion may run after notify() has returned.
 */
#include <SarnVPNKit/guardian/notifier.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/context_text.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/linux/spool_notification_center.hpp>
#include <runtime/log.hpp>

#include <map>
#include <mutex>
#include <set>

namespace sarn::kit {
namespace {

constexpr const char* kLog = "guardian";
using Status = platform::UserNotificationCenter::AuthorizationStatus;
using Marks = std::map<std::string, std::string, std::less<>>;

struct Title {
  std::string_view key;
  std::string_view english;
};

// %1$@ takes the name and %2$@ the host, in the order deliver() passes them. A value outside the
// enum ends at the flagged title.
Title titleOf(GuardianNotifier::Kind kind) {
  switch (kind) {
    case GuardianNotifier::Kind::blocked: return {"guardian_blocked_title", "%1$@ blocked %2$@"};
    case GuardianNotifier::Kind::unusual: return {"guardian_unusual_title", "%1$@: unusual traffic to %2$@"};
    case GuardianNotifier::Kind::flagged: break;
  }
  return {"guardian_flagged_title", "%1$@ flagged %2$@"};
}

std::string markKey(GuardianNotifier::Kind kind, std::string_view host) {
  // Gives "blocked|example.com", so the same host can still alert under another kind that day.
  return std::string(GuardianNotifier::rawValue(kind)) + "|" + std::string(host);
}

// Today's marks; a stored value that is not a dictionary of texts counts as empty.
Marks todaysMarks(SharedDefaults* store, const std::string& today) {
  Marks out;
  if (!store) return out;
  const auto stored = store->dictionaryForKey(GuardianNotifier::notifiedKey);
  if (!stored) return out;
  for (const auto& [key, value] : *stored) {
    const auto* day = value.get<std::string>();
    if (!day) return {};
    // Marks of other days are left out here, and deliver() writes back what this returns plus the
    // new ones, so old marks disappear with the next alert.
    if (*day == today) out.emplace(key, *day);
  }
  return out;
}

}  // namespace

struct GuardianNotifier::State {
  Options options;
  std::filesystem::path strings;
  // Serialises the re-read and write of the marks, so calls whose completions overlap never alert
  // one host twice or drop each other's marks.
  std::mutex marksLock;
  mutable std::mutex bundleLock;
  std::vector<std::string> bundleLanguages;
  std::shared_ptr<const Localizer> bundle;

  std::shared_ptr<SharedDefaults> store() const { return options.store ? options.store() : nullptr; }

  std::shared_ptr<const Localizer> appBundle() {
    std::vector<std::string> languages;
    if (auto s = store())
      if (auto stored = s->stringArrayForKey(GuardianNotifier::languagesKey)) languages = std::move(*stored);
    if (languages.empty()) languages = {"en"};
    std::lock_guard guard(bundleLock);
    // Built anew when the stored languages change. Callers hold a shared pointer, so an earlier
    // Localizer stays alive while they use it.
    if (!bundle || languages != bundleLanguages) {
      bundle = std::make_shared<const Localizer>(strings, languages);
      bundleLanguages = std::move(languages);
    }
    return bundle;
  }

  void deliver(Status status, Kind kind, const std::vector<AlertItem>& kept, const std::string& today,
               const std::string& name) {
    // Leaving before any mark is made lets the same host alert later today, once notifications are
    // allowed.
    if (status != Status::authorized && status != Status::provisional) {
      SARN_LOG_DEBUG(kLog, "guardian alerts not posted: notifications are {}",
                     platform::UserNotificationCenter::rawValue(status));
      return;
    }
    std::vector<const AlertItem*> chosen;
    {
      std::lock_guard guard(marksLock);
      const auto s = store();
      Marks marks = todaysMarks(s.get(), today);
      for (const auto& item : kept) {
        // Checked before the mark is made, so hosts past the cap stay unmarked and can alert in a
        // later call.
        if (chosen.size() == maxPerCall) break;
        // Marked since this call looked: another call posted it meanwhile.
        if (!marks.emplace(markKey(kind, item.host), today).second) continue;
        chosen.push_back(&item);
      }
      if (chosen.empty()) return;
      // Stored before the posting below and still under the lock, so an overlapping call finds the
      // marks. Without a store nothing is remembered beyond this call.
      if (s) {
        Object::Dictionary stored;
        for (const auto& [key, day] : marks) stored.emplace(key, Object(day));
        s->setObject(Object(std::move(stored)), GuardianNotifier::notifiedKey);
      }
    }
    // The lock is released by now, so building the texts and posting hold up no other call.
    const auto texts = appBundle();
    const Title title = titleOf(kind);
    const std::string kindText(rawValue(kind));
    for (const AlertItem* item : chosen) {
      platform::NotificationContent content;
      content.title = texts->localized(title.key, title.english, {name, item->host});
      content.body = item->body;
      content.threadIdentifier = "guardian-" + kindText;
      ShieldNotification::decorate(content, noticeKind(kind), item->host);
      // The identifier is one per kind and host, such as "guardian-blocked-example.com", while the
      // thread above is one per kind.
      options.center->add("guardian-" + kindText + "-" + item->host, content, {});
    }
  }
};

// These texts are part of the stored mark keys and of the notification identifiers; changing one
// would make today's marks unknown.
std::string_view GuardianNotifier::rawValue(Kind kind) {
  switch (kind) {
    case Kind::blocked: return "blocked";
    case Kind::unusual: return "unusual";
    case Kind::flagged: break;
  }
  return "flagged";
}

WidgetShieldState::Notice::Kind GuardianNotifier::noticeKind(Kind kind) {
  switch (kind) {
    case Kind::blocked: return WidgetShieldState::Notice::Kind::blocked;
    case Kind::unusual: return WidgetShieldState::Notice::Kind::unusual;
    case Kind::flagged: break;
  }
  return WidgetShieldState::Notice::Kind::flagged;
}

GuardianNotifier::GuardianNotifier(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.now) state_->options.now = Date::now;
  state_->strings = state_->options.stringsDirectory.empty()
                        ? platform::linux_impl::PlistBundleInfo::defaultPath().parent_path() / "strings"
                        : state_->options.stringsDirectory;
}

GuardianNotifier& GuardianNotifier::shared() {
  // The store and the shared directory are given as callbacks, so the brand runtime is asked when
  // they are called rather than once here.
  static GuardianNotifier instance([] {
    Options options;
    platform::linux_impl::SpoolNotificationCenter::Options spool;
    spool.sharedDirectory = [] { return BrandRuntime::shared()->sharedDirectory(); };
    options.center = std::make_shared<platform::linux_impl::SpoolNotificationCenter>(std::move(spool));
    options.store = [] { return BrandRuntime::shared()->defaults(); };
    return options;
  }());
  return instance;
}

// Alerts are on by default: no store, no value and a value that is not a boolean all give true,
// and a stored false turns them off.
bool GuardianNotifier::alertsOn() const {
  const auto store = state_->store();
  if (!store) return true;
  const auto value = store->objectForKey(alertsKey);
  if (!value) return true;
  const auto* on = value->get<bool>();
  return on ? *on : true;
}

std::shared_ptr<const Localizer> GuardianNotifier::appBundle() const { return state_->appBundle(); }

std::string GuardianNotifier::localized(std::string_view key, std::string_view english,
                                        std::initializer_list<LocalizerArg> args) const {
  return appBundle()->localized(key, english, args);
}

void GuardianNotifier::notify(const std::vector<GuardianScore>& scores, std::string_view name) const {
  if (scores.empty()) return;
  const auto texts = appBundle();
  std::vector<AlertItem> items;
  items.reserve(scores.size());
  for (const auto& score : scores) {
    std::string body = GuardianContextText(score.ctx ? &*score.ctx : nullptr, &score, std::nullopt, *texts).sentence();
    // The label stands in for an empty sentence; with neither, the item still goes out, with an
    // empty body.
    if (body.empty()) body = score.label.value_or("");
    items.push_back({score.host, std::move(body)});
  }
  notify(Kind::flagged, items, name);
}

void GuardianNotifier::notify(Kind kind, const std::vector<AlertItem>& items, std::string_view name) const {
  if (items.empty() || !alertsOn()) return;
  // The day is fixed here and handed on, so a completion that runs after midnight still marks the
  // day of the call.
  const std::string today = dayKey(state_->options.now(), state_->options.calendar);
  const auto store = state_->store();
  const Marks marks = todaysMarks(store.get(), today);
  std::vector<AlertItem> kept;
  std::set<std::string, std::less<>> hosts;
  for (const auto& item : items) {
    if (marks.contains(markKey(kind, item.host))) continue;
    // Of several items for one host the first is kept, so its body is the one shown.
    if (!hosts.insert(item.host).second) continue;
    kept.push_back(item);
  }
  if (kept.empty()) return;
  state_->options.center->settings(
      [state = state_, kind, kept = std::move(kept), today, name = std::string(name)](Status status) {
        state->deliver(status, kind, kept, today, name);
      });
}

void GuardianNotifier::clear() const {
  if (const auto store = state_->store()) store->removeObjectForKey(notifiedKey);
}

}  // namespace sarn::kit
