// The flow table and its report.
#include "sarnsocket/flows.hpp"

#include "policy_text.hpp"
#include "sarnsocket/policy_slot.hpp"
#include "sarnsocket/geo.hpp"
#include "sarnsocket/text.hpp"

#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ss::flows {

namespace pt = ss::policy_text;
using clock = std::chrono::steady_clock;

namespace {

// Byte counters per port, with `other` shared by ports that arrive after the list is full.
// Counters are shared pointers, so a connection can go on counting after its record has been
// removed.
struct PortCounters {
  std::vector<std::pair<std::uint16_t, ByteCounterRef>> ports;
  ByteCounterRef other = std::make_shared<ByteCounter>();

  ByteCounterRef counter_for(std::uint16_t port) {
    for (auto& [p, c] : ports)
      if (p == port) return c;
    // The same as size >= MAX_PORTS: that many ports get their own counter, and later ones share
    // `other`.
    if (ports.size() > MAX_PORTS - 1) return other;
    auto c = std::make_shared<ByteCounter>();
    ports.emplace_back(port, c);
    return c;
  }
};

// `ports` holds the ports of TCP opens and refusals, not those of UDP. `open_times` is a ring
// whose next slot to overwrite is `ring_index`.
struct FlowRecord {
  std::vector<std::uint16_t> ports;
  PortCounters tcp;
  PortCounters udp;
  std::vector<std::string> origins;
  clock::time_point first_seen;
  clock::time_point last_seen;
  std::array<std::optional<clock::time_point>, OPEN_TIMES> open_times{};
  std::uint64_t connections = 0;
  std::uint64_t refused = 0;
  std::uint64_t udp_connections = 0;
  std::size_t ring_index = 0;
};

struct FlowTable {
  std::unordered_map<std::string, FlowRecord> records;
  clock::time_point since;
};

std::mutex g_mutex;
// Guarded by g_mutex and empty until first use; `since` then marks when the table was made or last
// cleared.
std::optional<FlowTable> g_table;

std::atomic<bool> g_has_clock{false};
ss::blocklist::Slot<sarn::rt::Clock> g_clock;

clock::time_point now() {
  if (!g_has_clock.load(std::memory_order_acquire)) return clock::now();
  // The slot can still be empty although the flag is set, because set_clock raises the flag first;
  // the steady clock covers that gap.
  auto c = g_clock.load();
  return c ? c->now() : clock::now();
}

FlowTable& table_locked(clock::time_point t) {
  if (!g_table) g_table.emplace(FlowTable{{}, t});
  return *g_table;
}

// The caller must hold g_mutex and use the reference only under that lock. A full table first
// drops the record with the oldest last_seen, found by a scan of all records, so a new host costs
// more once MAX_RECORDS is reached.
FlowRecord& record_for(FlowTable& table, std::string key, clock::time_point t) {
  auto it = table.records.find(key);
  if (it != table.records.end()) return it->second;
  if (table.records.size() >= MAX_RECORDS) {
    auto oldest = table.records.begin();
    for (auto i = table.records.begin(); i != table.records.end(); ++i)
      if (i->second.last_seen < oldest->second.last_seen) oldest = i;
    table.records.erase(oldest);
  }
  FlowRecord r;
  r.first_seen = r.last_seen = t;
  return table.records.emplace(std::move(key), std::move(r)).first->second;
}

void note_port(FlowRecord& r, std::uint16_t port) {
  if (std::find(r.ports.begin(), r.ports.end(), port) == r.ports.end() && r.ports.size() < MAX_PORTS)
    r.ports.push_back(port);
}

// Unsigned addition wraps, so a sum smaller than `a` means overflow: the maximum plus 2 wraps to
// 1, and the maximum is returned instead.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t total(const ByteCounter& c) {
  return sat_add(c.up.load(std::memory_order_relaxed), c.down.load(std::memory_order_relaxed));
}

std::uint64_t sum(const PortCounters& pc, bool up) {
  auto get = [up](const ByteCounter& c) { return (up ? c.up : c.down).load(std::memory_order_relaxed); };
  std::uint64_t s = get(*pc.other);
  for (const auto& [p, c] : pc.ports) s = sat_add(s, get(*c));
  return s;
}

std::uint64_t sum_both(const PortCounters& pc) { return sat_add(sum(pc, true), sum(pc, false)); }

std::uint64_t secs_since(clock::time_point then, clock::time_point t) {
  // Callers read the time before taking the lock, so another thread may have stored a slightly
  // later one; that counts as 0 seconds.
  if (t <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t - then).count());
}

// Two signs count as unusual: a bare address contacted on a port outside the short list after 20
// connections, or, after 50, connections opened at very even intervals.
bool unusual(const std::string& key, const FlowRecord& r) {
  if (r.connections < 20) return false;
  if (pt::parse_address(key)) {
    for (std::uint16_t p : r.ports)
      if (p != 80 && p != 443 && p != 853 && p != 5223 && p != 5228) return true;
  }
  if (r.connections < 50) return false;
  std::vector<clock::time_point> times;
  for (const auto& t : r.open_times)
    if (t) times.push_back(*t);
  if (times.size() < OPEN_TIMES) return false;
  // The ring wraps, so its slots are not in time order; the gaps below need sorted times.
  std::sort(times.begin(), times.end());
  if (times.back() - times.front() > std::chrono::seconds(600)) return false;
  std::array<double, OPEN_TIMES - 1> gaps{};
  double total_gap = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps[i - 1] = std::chrono::duration<double>(times[i] - times[i - 1]).count();
    total_gap += gaps[i - 1];
  }
  // The divisor is the number of gaps and must match OPEN_TIMES - 1, here and in the variance
  // below.
  double mean = total_gap / 31.0;
  if (mean <= 0) return false;
  double var = 0;
  for (double g : gaps) var += (g - mean) * (g - mean);
  double sd = std::sqrt(var / 31.0);
  // Even means a standard deviation under a tenth of the mean: with gaps averaging 10 seconds, it
  // must stay below 1 second.
  return 0.1 * mean > sd;
}

// Traffic counted in `other` has no entry here, so these values can add up to less than the
// record's totals.
nlohmann::json port_bytes(const PortCounters& pc) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [p, c] : pc.ports) o[std::to_string(p)] = total(*c);
  return o;
}

}  // namespace

std::optional<std::string> host_key(std::string_view host) { return ss::text::normalize_host(host); }

ByteCounterRef open(std::string_view host, std::uint16_t port) {
  auto key = host_key(host);
  // A host without a valid key still gets a working counter, so the caller needs no special case;
  // it belongs to no record and is not reported.
  if (!key) return std::make_shared<ByteCounter>();
  auto t = now();
  std::lock_guard lock(g_mutex);
  FlowRecord& r = record_for(table_locked(t), std::move(*key), t);
  r.last_seen = t;
  note_port(r, port);
  ++r.connections;
  r.open_times[r.ring_index] = t;
  r.ring_index = (r.ring_index + 1) % OPEN_TIMES;
  return r.tcp.counter_for(port);
}

// A refusal may create a record, but it does not raise `connections` or enter the ring, so it
// cannot make the timing look regular.
void refused(std::string_view host, std::uint16_t port) {
  auto key = host_key(host);
  if (!key) return;
  auto t = now();
  std::lock_guard lock(g_mutex);
  FlowRecord& r = record_for(table_locked(t), std::move(*key), t);
  r.last_seen = t;
  note_port(r, port);
  ++r.refused;
}

ByteCounterRef open_udp(std::string_view host, std::uint16_t port) {
  auto key = host_key(host);
  if (!key) return std::make_shared<ByteCounter>();
  auto t = now();
  std::lock_guard lock(g_mutex);
  FlowRecord& r = record_for(table_locked(t), std::move(*key), t);
  r.last_seen = t;
  // UDP leaves `ports` and the open times alone, so it has no part in the unusual test.
  ++r.udp_connections;
  return r.udp.counter_for(port);
}

void origin(std::string_view host, std::string_view tag) {
  auto key = host_key(host);
  if (!key) return;
  auto t = now();
  std::lock_guard lock(g_mutex);
  FlowTable& table = table_locked(t);
  auto it = table.records.find(*key);
  // An origin is attached only to a host already in the table; it creates no record and does not
  // refresh last_seen.
  if (it == table.records.end()) return;
  auto& origins = it->second.origins;
  // The oldest tag makes room for the new one; repeated tags are kept.
  if (origins.size() >= MAX_ORIGINS) origins.erase(origins.begin());
  origins.emplace_back(tag);
}

void clear() {
  auto t = now();
  std::lock_guard lock(g_mutex);
  // Open connections keep their old counters alive, but bytes added to them no longer reach the
  // report.
  g_table.emplace(FlowTable{{}, t});
}

std::string to_json() {
  using nlohmann::json;
  auto t = now();
  std::lock_guard lock(g_mutex);
  FlowTable& table = table_locked(t);
  struct Row {
    const std::string* key;
    const FlowRecord* rec;
    std::uint64_t bytes;
  };
  // Rows point into the map, which is sound while the lock is held. The byte total is taken once
  // per row because counters can change without this lock, and a sort needs values that stand
  // still.
  std::vector<Row> rows;
  rows.reserve(table.records.size());
  for (const auto& [k, r] : table.records) rows.push_back({&k, &r, sat_add(sum_both(r.tcp), sum_both(r.udp))});
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.rec->last_seen != b.rec->last_seen) return a.rec->last_seen > b.rec->last_seen;
    // Keys are unique, so this last test gives ties a fixed order instead of the map's arbitrary
    // one.
    return *a.key < *b.key;
  });
  json flows = json::array();
  for (const Row& row : rows) {
    const FlowRecord& r = *row.rec;
    json o = json::object();
    o["host"] = *row.key;
    auto cc = geo::lookup(*row.key);
    o["cc"] = cc ? json(std::string(cc->data(), 2)) : json(nullptr);
    o["ports"] = r.ports;
    o["connections"] = r.connections;
    // These two fields cover TCP only; UDP is reported separately below, though the sort order
    // counts both.
    o["bytes_up"] = sum(r.tcp, true);
    o["bytes_down"] = sum(r.tcp, false);
    o["first_secs_ago"] = secs_since(r.first_seen, t);
    o["last_secs_ago"] = secs_since(r.last_seen, t);
    o["blocked"] = r.refused;
    o["unusual"] = unusual(*row.key, r);
    o["origins"] = r.origins;
    o["port_bytes"] = port_bytes(r.tcp);
    o["udp_connections"] = r.udp_connections;
    o["udp_bytes"] = sum_both(r.udp);
    o["udp_port_bytes"] = port_bytes(r.udp);
    flows.push_back(std::move(o));
  }
  json doc = {{"since_secs", secs_since(table.since, t)}, {"flows", std::move(flows)}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

void set_clock(std::shared_ptr<sarn::rt::Clock> c) {
  // The flag must be set before `c` is moved from. Passing null returns now() to the steady clock.
  g_has_clock.store(c != nullptr);
  g_clock.store(std::move(c));
}

}  // namespace ss::flows
