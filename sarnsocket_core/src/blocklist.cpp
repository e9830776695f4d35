// The blocking state and the block decision.
#include "sarnsocket/blocklist.hpp"

#include "blocklist_internal.hpp"
#include "policy_text.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/geo.hpp"
#include "sarnsocket/text.hpp"

#include "runtime/clock.hpp"

#include <algorithm>
#include <cstring>

namespace ss::blocklist {

namespace pt = ss::policy_text;

namespace {

// The blocking switch; written only by set_blocking_enabled (and the test reset).
std::atomic<bool> g_enabled{false};

}  // namespace

bool blocking_enabled() { return g_enabled.load(); }

// ---- clock ----

namespace {

// Lets now() skip loading the slot when no clock is set.
std::atomic<bool> g_has_clock{false};
ss::blocklist::Slot<sarn::rt::Clock> g_clock;

}  // namespace

// The flag is raised before the slot is filled, so now() can briefly see the flag set and the slot
// still empty; its null check then falls back to the real clock.
void set_clock(std::shared_ptr<sarn::rt::Clock> c) {
  g_has_clock.store(c != nullptr);
  g_clock.store(std::move(c));
}

clock::time_point now() {
  if (!g_has_clock.load(std::memory_order_acquire)) return clock::now();
  auto c = g_clock.load();
  return c ? c->now() : clock::now();
}

// ---- host normalisation ----

std::optional<std::string_view> normalize_host(std::string_view host, HostBuffer& buffer) {
  static_assert(ss::text::MAX_NORMAL_HOST_BYTES <= MAX_HOST_BYTES);
  const auto normal = ss::text::normalize_host(host);
  if (!normal) return std::nullopt;
  // The copy gives the text storage that outlasts this call: the returned view points into the
  // caller's buffer and is good only as long as that buffer is.
  std::memcpy(buffer.data(), normal->data(), normal->size());
  return std::string_view(buffer.data(), normal->size());
}

// ---- the decision view ----
//
// Every change of a table ends in recompute_armed, which also publishes one immutable view of all
// the tables. A decision reads the view through a per-thread cache keyed by its version, so the
// common case is one atomic load with no reference-count traffic and no lock.

namespace {

struct DecisionView {
  std::shared_ptr<const BlockList> exempt;
  std::shared_ptr<const UserLists> users;
  std::shared_ptr<const BlockList> shipped;
  std::shared_ptr<const AutoRuleMap> autos;
  std::shared_ptr<const CustomProfiles> custom;
  std::shared_ptr<const CountryProfiles> country;
  std::uint64_t version = 0;
};

// Serialises rebuilds. Without it two of them could take the same version number, and a view built
// from older tables could replace a newer one.
std::mutex g_rebuild_mutex;
Slot<DecisionView> g_view;
std::atomic<std::uint64_t> g_view_version{0};

struct ViewCache {
  std::shared_ptr<const DecisionView> view;
  std::uint64_t version = ~0ull;
};
thread_local ViewCache t_view;

// The pointer is owned by this thread's cache and holds until the same thread calls again. The
// cache records the view's own version, not the one read above it, since a newer view may be
// stored between the two loads. Before the first publication the view is null and the version
// stays ~0, so each call looks again.
const DecisionView* current_view() {
  std::uint64_t v = g_view_version.load(std::memory_order_acquire);
  if (t_view.version != v || !t_view.view) {
    t_view.view = g_view.load();
    t_view.version = t_view.view ? t_view.view->version : ~0ull;
  }
  return t_view.view.get();
}

bool matches(const std::shared_ptr<const BlockList>& list, const detail::ParsedHost& h) {
  return list && detail::lookup_parsed(*list, h).has_value();
}

}  // namespace

void recompute_armed() {
  std::lock_guard lock(g_rebuild_mutex);
  auto v = std::make_shared<DecisionView>();
  v->exempt = EXEMPT.load();
  v->users = USER_LISTS.load();
  v->shipped = SHIPPED.load();
  v->autos = AUTO_RULES.load();
  v->custom = CUSTOM_PROFILES.load();
  v->country = COUNTRY_PROFILES.load();
  v->version = g_view_version.load(std::memory_order_relaxed) + 1;

  // Exempt and allow entries do not count, as they can only prevent a block. Country profiles
  // count only while geo::current() yields something, so a change there reaches ARMED at the next
  // recompute.
  bool any = (v->shipped && v->shipped->entry_count() > 0) ||
             (v->users && v->users->deny && v->users->deny->entry_count() > 0) || (v->autos && !v->autos->empty()) ||
             (v->custom && !v->custom->empty()) || (geo::current() && v->country && !v->country->empty());
  std::uint64_t version = v->version;
  g_view.store(std::move(v));
  // The version follows the view: a thread that reads the new number is then sure to load at least
  // that view. The other order would let it look for a view not yet stored.
  g_view_version.store(version, std::memory_order_release);
  ARMED.store(g_enabled.load() && any, std::memory_order_release);
}

bool blocked(std::string_view host, std::uint16_t port) {
  if (!ARMED.load(std::memory_order_acquire)) return false;
  HostBuffer buf;
  auto norm = normalize_host(host, buf);
  if (!norm) return false;
  const DecisionView* v = current_view();
  if (!v) return false;
  detail::ParsedHost h = detail::parse_host(*norm);

  // The exempt list and the user's allow list come first, so they win over all the blocking tables
  // below. Those are tried in a fixed order and the first hit names the category.
  if (matches(v->exempt, h)) return false;
  if (v->users && matches(v->users->allow, h)) return false;

  std::string_view category, reason;
  bool hit = false;
  if (v->users && matches(v->users->deny, h)) {
    category = "user";
    hit = true;
  }
  if (!hit && v->shipped) {
    if (auto index = detail::lookup_parsed(*v->shipped, h)) {
      category = v->shipped->label(*index);
      hit = true;
    }
  }
  if (!hit && v->autos) {
    auto it = v->autos->find(*norm);
    // A rule that has run out may still sit in the map; it stops counting at the very instant of
    // expiry. The lookup takes the whole host, so parents are not tried.
    if (it != v->autos->end() && it->second.expires > now()) {
      category = "auto";
      reason = it->second.label;
      hit = true;
    }
  }
  if (!hit && v->custom) {
    for (const auto& [id, list] : *v->custom) {
      if (matches(list, h)) {
        category = "profile";
        reason = id;
        hit = true;
        break;
      }
    }
  }
  // Country profiles apply to address hosts only; a name is not resolved here.
  if (!hit && v->country && h.kind != detail::ParsedHost::Name) {
    if (auto cc = geo::lookup(*norm)) {
      for (const auto& [id, codes] : *v->country) {
        if (std::find(codes.begin(), codes.end(), *cc) != codes.end()) {
          category = "profile";
          reason = id;
          hit = true;
          break;
        }
      }
    }
  }
  if (!hit) return false;
  // Category and reason may point into the tables of the current view, which the thread's cache
  // keeps alive; note_block copies them.
  note_block(*norm, port, category, reason);
  return true;
}

void set_blocking_enabled(bool enabled) {
  g_enabled.store(enabled);
  ensure_user_rules();
  // Comes last so that the view and ARMED reflect both the switch and whatever the user rules now
  // hold.
  recompute_armed();
}

// ---- start and stop ----

void on_core_start(std::span<const std::string> own_hosts) {
  {
    std::lock_guard lock(EXEMPT.write_mutex());
    // An entry without "=" also exempts the names below it: "example.com" covers
    // "api.example.com".
    EXEMPT.store(list_from_entries(own_hosts, "self"));
  }
  ensure_user_rules();
  recompute_armed();
}

// The switch, the exempt, user and shipped lists and the running total of blocks all outlast a
// stop.
void on_core_stop() {
  REFRESHING.store(false);
  AUTO_RULES.clear();
  {
    std::lock_guard lock(CUSTOM_PROFILES.write_mutex());
    CUSTOM_PROFILES.clear();
  }
  {
    std::lock_guard lock(COUNTRY_PROFILES.write_mutex());
    COUNTRY_PROFILES.clear();
  }
  clear_history();
  recompute_armed();
}

void reset_for_testing() {
  g_enabled.store(false);
  REFRESHING.store(false);
  EXEMPT.clear();
  SHIPPED.clear();
  AUTO_RULES.clear();
  CUSTOM_PROFILES.clear();
  COUNTRY_PROFILES.clear();
  detail::reset_rules();
  detail::reset_history();
  set_publish_hook(nullptr);
  set_clock(nullptr);
  // The view version keeps counting up across a reset, so the threads' cached views are recognised
  // as outdated.
  recompute_armed();
}

}  // namespace ss::blocklist
