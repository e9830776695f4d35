// The block history (recent events, counts by category, the total) and the statistics report.
#include "blocklist_internal.hpp"
#include "policy_text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>

namespace ss::blocklist {

namespace pt = ss::policy_text;

namespace {

struct BlockEvent {
  std::string host;
  std::string category;
  std::string reason;
  clock::time_point at{};
  std::uint16_t port = 0;
  // The code passed to note_event; zero for events from note_block.
  std::uint16_t bits = 0;
  bool refused = false;
};

// Events sit in a fixed ring whose strings are reused, so recording a block in steady state does
// not allocate.
struct BlockHistory {
  std::array<BlockEvent, HISTORY_EVENTS> ring;
  std::size_t start = 0;  // oldest
  std::size_t size = 0;
  std::map<std::string, std::uint64_t, std::less<>> by_category;

  // Returns the slot for the newest event. While there is room, that is the one after the last;
  // once full, the oldest slot is handed out and start moves on. The slot still holds its former
  // event, so the caller must set every field.
  BlockEvent& append() {
    if (size == ring.size()) {
      BlockEvent& e = ring[start];
      start = (start + 1) % ring.size();
      return e;
    }
    return ring[(start + size++) % ring.size()];
  }
  void count(std::string_view category) {
    // The transparent comparator finds a known category without building a string; one is
    // allocated only when a category first appears.
    auto it = by_category.find(category);
    if (it == by_category.end()) it = by_category.emplace(std::string(category), 0).first;
    ++it->second;
  }
};

// Kept outside BlockHistory so that clear_history leaves it standing.
std::atomic<std::uint64_t> g_blocked_total{0};
std::mutex g_history_mutex;
std::unique_ptr<BlockHistory> g_history;  // absent after a clear; created on the next use

// The caller must hold g_history_mutex for as long as it uses the reference, because a clear frees
// the object.
BlockHistory& history_locked() {
  if (!g_history) g_history = std::make_unique<BlockHistory>();
  return *g_history;
}

std::uint64_t secs_since(clock::time_point then, clock::time_point now) {
  // A clock that stepped back would otherwise give a negative span, which turns into a huge
  // unsigned number.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

void note_block(std::string_view host, std::uint16_t port, std::string_view category, std::string_view reason) {
  g_blocked_total.fetch_add(1, std::memory_order_relaxed);
  auto t = now();
  std::lock_guard lock(g_history_mutex);
  BlockHistory& h = history_locked();
  h.count(category);
  BlockEvent& e = h.append();
  e.host.assign(host);
  e.category.assign(category);
  e.reason.assign(reason);
  e.at = t;
  e.port = port;
  e.bits = 0;
  e.refused = true;
}

void note_event(std::string_view host, std::uint16_t port, std::uint16_t code, std::string_view reason, bool refused) {
  if (refused) g_blocked_total.fetch_add(1, std::memory_order_relaxed);
  // The category is the reason up to its first colon: "quota:daily" gives "quota". With no colon,
  // find returns npos and the whole reason is used.
  std::string_view category = reason.substr(0, reason.find(':'));
  auto t = now();
  std::lock_guard lock(g_history_mutex);
  BlockHistory& h = history_locked();
  // Events that were not refused show up among the recent ones but raise neither the total nor the
  // category counts.
  if (refused) h.count(category);
  BlockEvent& e = h.append();
  e.host.assign(pt::first_chars(host, EXIT_TEXT_CHARS));
  e.category.assign(category);
  e.reason.assign(pt::first_chars(reason, EXIT_TEXT_CHARS));
  e.at = t;
  e.port = port;
  e.bits = code;
  e.refused = refused;
}

void clear_history() {
  std::lock_guard lock(g_history_mutex);
  g_history.reset();
}

namespace detail {
void reset_history() {
  std::lock_guard lock(g_history_mutex);
  g_history.reset();
  g_blocked_total.store(0);
}
}  // namespace detail

std::uint64_t blocked_total() { return g_blocked_total.load(); }

std::string stats_json() {
  using nlohmann::json;
  const auto t = now();
  json doc = json::object();
  // Holding this one pointer keeps version, counts and age from the same list even if another is
  // installed meanwhile.
  auto list = SHIPPED.load();
  doc["enabled"] = blocking_enabled();
  doc["armed"] = ARMED.load();
  doc["list_version"] = list ? list->version : 0;
  doc["domains"] = list ? list->domain_count() : 0;
  doc["networks"] = list ? list->network_count() : 0;
  doc["list_age_secs"] = list ? json(secs_since(list->built_at, t)) : json(nullptr);
  json by_category = json::object();
  json recent = json::array();
  {
    std::lock_guard lock(g_history_mutex);
    BlockHistory& h = history_locked();
    for (const auto& [c, n] : h.by_category) by_category[c] = n;
    // Counts down to give newest first. In a full ring of N with start 2, k = N-1 lands on slot 1,
    // the one written last.
    for (std::size_t k = h.size; k-- > 0;) {
      const BlockEvent& e = h.ring[(h.start + k) % h.ring.size()];
      recent.push_back({{"host", e.host},
                        {"port", e.port},
                        {"category", e.category},
                        {"secs_ago", secs_since(e.at, t)},
                        {"bits", e.bits},
                        {"reason", e.reason},
                        {"refused", e.refused}});
    }
  }
  doc["blocked_total"] = g_blocked_total.load();
  doc["by_category"] = std::move(by_category);
  doc["recent"] = std::move(recent);
  // Invalid UTF-8 in a host or reason is replaced; the default handler would throw and lose the
  // whole report.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ss::blocklist
