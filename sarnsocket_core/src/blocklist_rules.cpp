// User allow/deny rules and automatic rules.
#include "blocklist_internal.hpp"
#include "policy_text.hpp"
#include "sarnsocket/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ss::blocklist {

namespace pt = ss::policy_text;

namespace {

// Serialises every change of the user rules (read, edit, store as one step), the one-time
// initialisation included.
std::mutex g_edit_mutex;
// Guards the stored rules; held only to copy them in or out.
std::mutex g_rules_mutex;
// Empty until the first install, which user_rules reports as two empty lists.
std::optional<UserRules> g_rules;
// Set once the user rules were first installed.
std::atomic<bool> g_rules_ready{false};
// From the user's rules document; written under g_edit_mutex.
std::atomic<std::uint16_t> g_categories_off{0};

std::mutex g_hook_mutex;
// Shared so that publish can keep the function alive while another thread replaces it.
std::shared_ptr<const std::function<void()>> g_publish_hook;

// Requires g_edit_mutex.
void install_locked(UserRules rules) {
  // Both lists go into one new object that is swapped in as a whole, so a reader cannot see a new
  // allow list beside an old deny list.
  auto lists = std::make_shared<UserLists>();
  lists->allow = list_from_entries(rules.allow, "allow");
  lists->deny = list_from_entries(rules.deny, "user");
  USER_LISTS.store(std::move(lists));
  {
    std::lock_guard lock(g_rules_mutex);
    g_rules = std::move(rules);
  }
  recompute_armed();
}

// Requires g_edit_mutex.
void ensure_locked() {
  // The exchange lets only the first caller install empty rules; rules that are already there are
  // not overwritten.
  if (!g_rules_ready.exchange(true)) install_locked(UserRules{});
}


// Lenient by design of its checks: a missing key or wrong type gives an empty list, and
// non-strings and blanks are skipped without using up the limit. Entries past MAX_USER_RULES are
// dropped silently.
std::vector<std::string> read_host_list(const nlohmann::json& doc, const char* key) {
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& el : *it) {
    if (out.size() >= MAX_USER_RULES) break;
    if (!el.is_string()) continue;
    std::string h = pt::to_lower(sarn::utf8::trim_space(el.get_ref<const std::string&>()));
    if (!h.empty()) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

namespace detail {

// The hook is copied under the lock but called after its release, so it may call set_publish_hook
// without deadlock.
void publish() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_publish_hook;
  }
  if (hook && *hook) (*hook)();
}

// Takes the edit mutex before the rules mutex, the same order as in install_locked; the reverse
// order could deadlock.
void reset_rules() {
  std::lock_guard lock(g_edit_mutex);
  g_rules_ready.store(false);
  g_categories_off.store(0);
  USER_LISTS.clear();
  std::lock_guard rules_lock(g_rules_mutex);
  g_rules.reset();
}

}  // namespace detail

bool user_rules_ready() { return g_rules_ready.load(); }

std::uint16_t categories_off() { return g_categories_off.load(); }

void set_publish_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_publish_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

// The first test avoids the lock once the rules exist. Threads that pass it together are sorted
// out by the exchange under the lock.
void ensure_user_rules() {
  if (g_rules_ready.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_edit_mutex);
  ensure_locked();
}

void install_user_rules(UserRules rules) {
  std::lock_guard lock(g_edit_mutex);
  // Raised before the install so that a later ensure_locked does not replace these rules with
  // empty ones.
  g_rules_ready.store(true);
  install_locked(std::move(rules));
}

// Replaces both rule lists and runs the hook if asked; no task is started here. The edit lock is
// already released when the hook runs.
void ensure_refresh_task(std::vector<std::string> allow, std::vector<std::string> deny, bool publish) {
  install_user_rules(UserRules{std::move(allow), std::move(deny)});
  if (publish) detail::publish();
}

UserRules user_rules() {
  std::lock_guard lock(g_rules_mutex);
  return g_rules ? *g_rules : UserRules{};
}

std::string set_user_rule(std::string_view host, std::string_view verdict) {
  {
    std::lock_guard lock(g_edit_mutex);
    ensure_locked();
    auto h = ss::text::normalize_host(host);
    if (!h || sarn::utf8::has_space(*h)) return "err:bad host";
    // Edits a copy, so the error returns below leave the stored rules as they were.
    UserRules rules = user_rules();
    // Removing the host from both lists first gives it at most one verdict and avoids duplicates.
    // It also lets a host already in a full list be set again, and it is all that "clear" needs.
    std::erase(rules.allow, *h);
    std::erase(rules.deny, *h);
    if (verdict == "deny") {
      if (rules.deny.size() >= MAX_USER_RULES) return "err:deny list full";
      rules.deny.push_back(*h);
    } else if (verdict == "allow") {
      if (rules.allow.size() >= MAX_USER_RULES) return "err:allow list full";
      rules.allow.push_back(*h);
    } else if (verdict != "clear") {
      return "err:unknown verdict '" + std::string(verdict) + "'";
    }
    install_locked(std::move(rules));
  }
  // Called outside the edit lock, so the hook may change rules itself.
  detail::publish();
  return "ok:" + std::string(verdict);
}

std::string set_user_rules(std::string_view document) {
  std::string result;
  {
    std::lock_guard lock(g_edit_mutex);
    g_rules_ready.store(true);
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(document);
    } catch (const nlohmann::json::exception& e) {
      // The stored rules stay unchanged and the hook is not run.
      return std::string("err:parse: ") + e.what();
    }
    // The document replaces both lists: {"deny":["a.com"]} also empties the allow list.
    UserRules rules{read_host_list(doc, "allow"), read_host_list(doc, "deny")};
    if (doc.is_object()) {
      auto c = doc.find("categories_off");
      // Only the low 16 bits are kept, so 65537 becomes 1. A missing or negative value leaves the
      // previous mask in force.
      if (c != doc.end() && c->is_number_unsigned())
        g_categories_off.store(static_cast<std::uint16_t>(c->get<std::uint64_t>() & 0xFFFF));
    }
    result = "ok:" + std::to_string(rules.allow.size()) + ":" + std::to_string(rules.deny.size());
    install_locked(std::move(rules));
  }
  detail::publish();
  return result;
}

std::string user_rules_json() {
  ensure_user_rules();
  UserRules rules = user_rules();
  nlohmann::json doc = {{"allow", rules.allow}, {"deny", rules.deny}};
  // Invalid UTF-8 in a rule is written as the replacement character; the default handler would
  // throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool allow_listed(std::string_view normalized_host) {
  ensure_user_rules();
  auto lists = USER_LISTS.load();
  // The lists can be null although the ready flag is set, for instance after a first document that
  // did not parse. That counts as not allowed.
  return lists && lists->allow && lookup(*lists->allow, normalized_host).has_value();
}

bool user_allowed(std::string_view host) {
  ensure_user_rules();
  HostBuffer buf;
  auto norm = normalize_host(host, buf);
  return norm && allow_listed(*norm);
}

// Builds a complete new table and swaps it in, so rules absent from the document are gone. A parse
// error keeps the old table.
std::string set_auto_rules(std::string_view document) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    return std::string("err:bad json: ") + e.what();
  }
  const auto t = now();
  auto table = std::make_shared<AutoRuleMap>();
  if (doc.is_object()) {
    auto rules = doc.find("rules");
    if (rules != doc.end() && rules->is_array()) {
      for (const auto& r : *rules) {
        // The size counts distinct hosts, since a repeated host overwrites its earlier rule. Once
        // the table is full, the remaining entries are not read.
        if (table->size() >= MAX_AUTO_RULES) break;
        if (!r.is_object()) continue;
        auto host = r.find("host");
        auto ttl = r.find("ttl_secs");
        if (host == r.end() || !host->is_string() || ttl == r.end() || !ttl->is_number_unsigned()) continue;
        std::uint64_t secs = ttl->get<std::uint64_t>();
        if (secs == 0) continue;
        // Capped before it is added to the clock time, so a huge value cannot overflow the expiry.
        secs = std::min(secs, MAX_AUTO_TTL_SECS);
        HostBuffer buf;
        auto norm = normalize_host(host->get_ref<const std::string&>(), buf);
        if (!norm) continue;
        std::string label;
        auto l = r.find("label");
        if (l != r.end() && l->is_string())
          label = std::string(pt::first_chars(l->get_ref<const std::string&>(), MAX_AUTO_LABEL_CHARS));
        (*table)[std::string(*norm)] = AutoRule{std::move(label), t + std::chrono::seconds(secs)};
      }
    }
  }
  std::size_t n = table->size();
  {
    std::lock_guard lock(AUTO_RULES.write_mutex());
    if (n == 0)
      AUTO_RULES.clear();
    else
      AUTO_RULES.store(std::move(table));
  }
  recompute_armed();
  return "ok:" + std::to_string(n);
}

}  // namespace ss::blocklist
