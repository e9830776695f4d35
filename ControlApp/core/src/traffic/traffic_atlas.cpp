/*
 * Combines tunnel flows, firewall flows, cached scores and stored guard rows into traffic figures
 * per host and per country, and keeps a history of transfer rates. Each refresh carries a Pass
 * through the sources in turn, and finish() publishes its results together unless a later pass has
 * already published. start() and stop() are counted and drive a loop that waits one interval
 * between passes. Callbacks hold life_ weakly, so an answer that arrives after destruction is
 * dropped. State is touched without locks, so callbacks have to arrive on the thread that uses the
 * atlas.
 */
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <runtime/log.hpp>
#include <sarnsocket/text.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace sarn::app {
namespace {

using I64 = std::int64_t;

// Another process's counters: below 0 counts as 0, and sums hold at the limit instead of wrapping.
I64 counter(I64 v) { return v < 0 ? 0 : v; }
I64 add(I64 a, I64 b) {
  I64 r = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit was crossed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<I64>::max() : std::numeric_limits<I64>::min();
  return r;
}

// Sorted by code for binary search.
constexpr MacTrafficAtlas::Centroid kCentroids[] = {
    {"AE", 23.4, 53.8},   {"AM", 40.1, 45.0},  {"AR", -38.4, -63.6}, {"AT", 47.5, 14.6},  {"AU", -25.3, 133.8},
    {"AZ", 40.1, 47.6},   {"BD", 23.7, 90.4},  {"BE", 50.5, 4.5},    {"BG", 42.7, 25.5},  {"BR", -14.2, -51.9},
    {"BY", 53.7, 27.9},   {"CA", 56.1, -106.3}, {"CH", 46.8, 8.2},   {"CL", -35.7, -71.5}, {"CN", 35.9, 104.2},
    {"CO", 4.6, -74.1},   {"CU", 21.5, -77.8}, {"CY", 35.1, 33.4},   {"CZ", 49.8, 15.5},  {"DE", 51.2, 10.4},
    {"DK", 56.3, 9.5},    {"EE", 58.6, 25.0},  {"EG", 26.8, 30.8},   {"ES", 40.5, -3.7},  {"FI", 61.9, 25.7},
    {"FR", 46.6, 2.2},    {"GB", 54.0, -2.5},  {"GE", 42.3, 43.4},   {"GR", 39.1, 21.8},  {"HK", 22.4, 114.1},
    {"HR", 45.1, 15.2},   {"HU", 47.2, 19.5},  {"ID", -0.8, 113.9},  {"IE", 53.4, -8.2},  {"IL", 31.0, 34.9},
    {"IN", 20.6, 79.0},   {"IQ", 33.2, 43.7},  {"IR", 32.4, 53.7},   {"IS", 64.9, -19.0}, {"IT", 41.9, 12.6},
    {"JP", 36.2, 138.3},  {"KE", -0.02, 37.9}, {"KR", 35.9, 127.8},  {"KZ", 48.0, 66.9},  {"LK", 7.9, 80.8},
    {"LT", 55.2, 23.9},   {"LU", 49.8, 6.1},   {"LV", 56.9, 24.6},   {"MA", 31.8, -7.1},  {"MD", 47.4, 28.4},
    {"MT", 35.9, 14.4},   {"MX", 23.6, -102.6}, {"MY", 4.2, 101.9},  {"NG", 9.1, 8.7},    {"NL", 52.1, 5.3},
    {"NO", 60.5, 8.5},    {"NZ", -40.9, 174.9}, {"PE", -9.2, -75.0}, {"PH", 12.9, 121.8}, {"PK", 30.4, 69.3},
    {"PL", 51.9, 19.1},   {"PT", 39.4, -8.2},  {"QA", 25.4, 51.2},   {"RO", 45.9, 25.0},  {"RS", 44.0, 21.0},
    {"RU", 61.5, 105.3},  {"SA", 23.9, 45.1},  {"SE", 60.1, 18.6},   {"SG", 1.35, 103.8}, {"SI", 46.2, 14.9},
    {"SK", 48.7, 19.7},   {"SY", 34.8, 39.0},  {"TH", 15.9, 100.9},  {"TR", 38.9, 35.2},  {"TW", 23.7, 121.0},
    {"UA", 48.4, 31.2},   {"US", 39.8, -98.6}, {"UZ", 41.4, 64.6},   {"VN", 14.1, 108.3}, {"ZA", -30.6, 22.9},
};
static_assert(std::size(kCentroids) == 80);
// centroid() searches by halving, so a row out of order could make codes impossible to find. This
// turns such a slip into a build error.
static_assert(std::ranges::is_sorted(kCentroids, {}, &MacTrafficAtlas::Centroid::code));

}  // namespace

// Working state of one refresh, kept alive by the callbacks that share it. The atlas's published
// members stay as they were until finish(), so readers do not see half of a pass.
struct MacTrafficAtlas::Pass {
  std::uint64_t gen = 0;
  std::function<void()> done;
  std::optional<kit::GuardianFlows> tunnel;
  std::vector<firewall::FWFlow> firewall;
  std::vector<Host> hosts;
  std::vector<Place> places;
  std::vector<platform::Date> blockedAt;
};

MacTrafficAtlas::MacTrafficAtlas(Sources sources) : s_(std::move(sources)) {
  // Only the clock and the first-party lookup get defaults. The traffic, firewall, guard store,
  // tunnel and region name sources may be absent and are tested before use; the queue is used
  // without a test and must be set.
  if (!s_.now) s_.now = platform::Date::now;
  if (!s_.firstParty) s_.firstParty = [] { return kit::FirstParty::current(); };
}

MacTrafficAtlas::~MacTrafficAtlas() {
  // Dropping the token first makes every weak_ptr held by a pending callback fail to lock; then
  // the waiting timer is cancelled.
  life_.reset();
  if (sleep_) s_.queue->cancel(sleep_);
}

const MacTrafficAtlas::Centroid* MacTrafficAtlas::centroid(std::string_view code) {
  // lower_bound gives the first code not below the one asked for, hence the equality test: "QQ"
  // lands on "RO" and yields null. Codes must be in upper case.
  const auto it = std::ranges::lower_bound(kCentroids, code, {}, &Centroid::code);
  return it != std::end(kCentroids) && it->code == code ? &*it : nullptr;
}

const std::vector<MacTrafficAtlas::Centroid>& MacTrafficAtlas::centroids() {
  static const std::vector<Centroid> all(std::begin(kCentroids), std::end(kCentroids));
  return all;
}

// Only the first of several users starts the loop, and it ends when the last one calls stop(). Two
// starts need two stops; a stop without a start does nothing.
void MacTrafficAtlas::start() {
  if (starts_++ > 0) return;
  loopPass(++loopEpoch_);
}

void MacTrafficAtlas::stop() {
  if (starts_ == 0 || --starts_ > 0) return;
  ++loopEpoch_;  // a pass still under way ends the old loop
  if (sleep_) s_.queue->cancel(std::exchange(sleep_, 0));
}

void MacTrafficAtlas::loopPass(std::uint64_t epoch) {
  refresh([this, epoch] {
    // A pass begun before stop() still completes and lands here. Without this test a quick stop()
    // and start() would leave two loops running side by side.
    if (epoch != loopEpoch_) return;
    // The next pass starts one interval after this one ended.
    sleep_ = s_.queue->postAfter(s_.interval, [this, epoch, life = std::weak_ptr<Life>(life_)] {
      // This test has to come before any member is read, since `this` may be gone by now.
      if (!life.lock()) return;
      // The timer has fired, so its id is cleared to keep stop() and the destructor from
      // cancelling it.
      sleep_ = 0;
      if (epoch == loopEpoch_) loopPass(epoch);
    });
  });
}

// Generations count the order in which passes started. If pass 4 has published, pass 3 is too
// late, while pass 5 may still replace it.
bool MacTrafficAtlas::superseded(const Pass& pass) const { return pass.gen < published_; }

// `done` runs when the pass ends, even if its figures were overtaken, but not if the atlas is
// destroyed first. Without a traffic source the next step runs at once, inside this call.
void MacTrafficAtlas::refresh(std::function<void()> done) {
  auto pass = std::make_shared<Pass>();
  pass->gen = ++passes_;
  pass->done = std::move(done);
  if (!s_.traffic) return afterFlows(pass);
  s_.traffic->flows([this, pass, life = std::weak_ptr<Life>(life_)](std::optional<kit::GuardianFlows> flows) {
    if (!life.lock()) return;
    const auto set = s_.firstParty ? s_.firstParty() : nullptr;
    // First-party flows are cleared before the merge, so the tunnel figures are already filtered
    // when hosts are built.
    pass->tunnel = set ? clearFirstPartyFlows(std::move(flows), *set) : std::move(flows);
    afterFlows(pass);
  });
}

void MacTrafficAtlas::afterFlows(const std::shared_ptr<Pass>& pass) {
  // Read after the tunnel answered: the rows as they stand now.
  if (s_.firewall) pass->firewall = s_.firewall->flows();
  const std::vector<kit::GuardianFlow>* tunnel = pass->tunnel ? &pass->tunnel->flows : nullptr;
  const auto set = s_.firstParty ? s_.firstParty() : nullptr;
  const kit::FirstPartySet* firstParty = set && !set->isEmpty() ? set.get() : nullptr;
  // The cache is read in place (thousands of scores are not copied each pass); first-party
  // entries are passed over rather than purged from a copy, which reads the same.
  const auto merge = [&](const kit::GuardianScoreCache& scores) {
    if (firstParty) {
      const auto ignored = std::ranges::count_if(scores.entries, [&](const auto& e) { return firstParty->matches(e.first); });
      if (ignored > 0) SARN_LOG_INFO("sarnvpn", "[firstparty] scores: {} cached first-party verdict(s) ignored", ignored);
    }
    pass->hosts = mergeHosts(tunnel, pass->firewall, scores, firstParty);
  };
  // merge must have run by the time this call returns: it captures locals by reference, and the
  // next step groups the hosts it fills.
  if (s_.traffic) s_.traffic->readCachedScores(merge);
  else merge(kit::GuardianScoreCache{});
  pass->places = groupPlaces(pass->hosts);
  for (const auto& f : pass->firewall)
    if (f.verdict == firewall::FWVerdict::block) pass->blockedAt.push_back(platform::Date::fromUnix(f.at));
  // Blocked times come from two places, the firewall flows above and the refused rows loaded here.
  // Without a store the pass ends with the firewall's times alone.
  if (!s_.guardStore) return finish(pass);
  s_.guardStore->load(kLogRows, [this, pass, life = std::weak_ptr<Life>(life_)](std::vector<GuardStoreRow> rows) {
    if (!life.lock()) return;
    for (const auto& r : rows)
      if (r.refused) pass->blockedAt.push_back(r.ts);
    finish(pass);
  });
}

void MacTrafficAtlas::finish(const std::shared_ptr<Pass>& pass) {
  // Refreshes overlap (the loop and a caller's own pass): one that a later pass overtook keeps its
  // older figures to itself.
  if (!superseded(*pass)) {
    published_ = pass->gen;
    // The two lists were appended one after the other, so they are in time order only after this
    // sort.
    std::ranges::stable_sort(pass->blockedAt);
    hosts_ = std::move(pass->hosts);
    places_ = std::move(pass->places);
    firewallFlows_ = std::move(pass->firewall);
    updatedAt_ = s_.now();
    // Sampling happens only in passes that publish, and before the notification, so listeners find
    // the new rate along with the new hosts.
    sampleThroughput();
    blockedAt_ = std::move(pass->blockedAt);
    // Taken before notify(), because life_ itself cannot be read once a listener has destroyed the
    // atlas.
    const std::weak_ptr<Life> life = life_;
    changed_.notify();
    // A slot of `changed` may have destroyed the atlas; the caller's completion then has nothing to read.
    if (!life.lock()) return;
  }
  // The callback is taken out of the pass before it runs, so it cannot run twice, and no member is
  // touched after it.
  if (pass->done) std::exchange(pass->done, nullptr)();
}

// Builds one record per host name from both flow lists, adds what the score cache knows, then
// ranks the result. Tunnel rows supply the bytes, firewall rows supply the apps, and both add to
// the blocked count.
std::vector<MacTrafficAtlas::Host> MacTrafficAtlas::mergeHosts(const std::vector<kit::GuardianFlow>* tunnel,
                                                                const std::vector<firewall::FWFlow>& firewall,
                                                                const kit::GuardianScoreCache& scores,
                                                                const kit::FirstPartySet* firstParty) {
  std::vector<Host> hosts;
  std::unordered_map<std::string_view, std::size_t> index;
  // Keys point into `hosts`' strings: reserve so that no record moves.
  hosts.reserve((tunnel ? tunnel->size() : 0) + firewall.size());
  const auto record = [&](const std::string& key) -> Host& {
    const auto it = index.find(key);
    if (it != index.end()) return hosts[it->second];
    hosts.push_back(Host{.host = key});
    index.emplace(hosts.back().host, hosts.size() - 1);
    return hosts.back();
  };
  // Connections come from one source only. When there are tunnel rows, firewall flows do not add
  // to the count, so a connection seen by both is not counted twice; otherwise each firewall flow
  // counts as one.
  const bool noTunnelRows = !tunnel || tunnel->empty();
  if (tunnel)
    for (const auto& g : *tunnel) {
      Host& h = record(g.host);
      // UDP counters are left out on purpose: the figures are those of the TCP flow table.
      h.bytes = add(h.bytes, add(counter(g.bytesUp), counter(g.bytesDown)));
      h.connections = add(h.connections, counter(g.connections));
      h.blocked = add(h.blocked, counter(g.blocked));
    }
  for (const auto& f : firewall) {
    Host& h = record(f.host);
    h.apps.insert(f.app);
    if (f.verdict == firewall::FWVerdict::block) h.blocked = add(h.blocked, 1);
    if (noTunnelRows) h.connections = add(h.connections, 1);
  }
  for (Host& h : hosts) {
    const kit::GuardianScore* s = scores.score(h.host);
    // Hosts without a score, and first-party hosts, get no country, owner or flag. They stay in
    // the host list but do not reach the map, since groupPlaces() needs a country.
    if (!s || (firstParty && firstParty->matches(h.host))) continue;
    h.cc = s->cc;
    // The service name is preferred, and the label is used only when there is none.
    h.org = s->service ? s->service : s->label;
    h.flagged = s->verdict == "blocked" || s->verdict == "suspicious";
  }
  // Stable: equal figures stay in first-seen order.
  std::ranges::stable_sort(hosts, [](const Host& a, const Host& b) {
    // Bytes decide first, then connections. Without tunnel rows all bytes are 0, so the ranking
    // rests on connections alone.
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.connections > b.connections;
  });
  return hosts;
}

// Sums hosts by country. A host whose country is unknown or has no entry in the centroid table is
// skipped, so the totals over places can be lower than those over hosts.
std::vector<MacTrafficAtlas::Place> MacTrafficAtlas::groupPlaces(const std::vector<Host>& hosts) const {
  std::vector<Place> places;
  std::unordered_map<std::string, std::size_t> index;
  for (const Host& h : hosts) {
    if (!h.cc) continue;
    // Upper case makes "de" and "DE" one place and matches the spelling of the centroid table.
    std::string key = ss::text::ascii_upper_copy(*h.cc);
    const Centroid* c = centroid(key);
    if (!c) continue;
    auto [it, fresh] = index.emplace(key, places.size());
    if (fresh) {
      std::optional<std::string> name = s_.regionName ? s_.regionName(key) : std::nullopt;
      places.push_back(Place{.id = key, .name = name.value_or(key), .lat = c->lat, .lon = c->lon});
    }
    Place& p = places[it->second];
    // Here `hosts` is a count that grows by one per host, while the apps are a union, so an app
    // that reaches several hosts in a country appears once.
    p.hosts = add(p.hosts, 1);
    p.bytes = add(p.bytes, h.bytes);
    p.connections = add(p.connections, h.connections);
    p.blocked = add(p.blocked, h.blocked);
    p.apps.insert(h.apps.begin(), h.apps.end());
  }
  std::ranges::stable_sort(places, [](const Place& a, const Place& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.hosts > b.hosts;
  });
  return places;
}

// Derives a rate from the difference between two readings of the session counters. lastCounters_
// is the baseline, and a sample is added only when there is an earlier reading to compare with.
void MacTrafficAtlas::sampleThroughput() {
  const platform::Date now = s_.now();
  if (!s_.tunnel || !s_.tunnel->state().is(VpnState::Kind::connected)) {
    // Forgetting the baseline keeps a later session from being measured against this one, with the
    // disconnected time averaged in.
    lastCounters_.reset();
    return;
  }
  const auto& f = s_.tunnel->fields();
  const Counters reading{now, f.sessionRx, f.sessionTx};
  // The first reading, or a counter that fell because it began again, only sets a new baseline:
  // there is no meaningful difference to record yet.
  if (!lastCounters_ || reading.rx < lastCounters_->rx || reading.tx < lastCounters_->tx) {
    lastCounters_ = reading;
    return;
  }
  // A clock that went back gives a negative span: the floor holds then too.
  const double dt = std::max(kMinSampleInterval, now.since(lastCounters_->at));
  // Going from 1000 to 5000 bytes received in 4 seconds gives 1000 per second, provided 4 seconds
  // is above the floor.
  throughput_.push_back(Sample{now, static_cast<double>(reading.rx - lastCounters_->rx) / dt,
                               static_cast<double>(reading.tx - lastCounters_->tx) / dt});
  // Old samples leave from the front, and trimming stops at the first one still inside the
  // retention span.
  const platform::Date cutoff = now.adding(-kSampleDays);
  while (!throughput_.empty() && throughput_.front().t < cutoff) throughput_.pop_front();
  lastCounters_ = reading;
}

// Counts firewall flows per app and country, finding the country through the published host of the
// same name. Three flows from one app to two hosts in DE give a single link with value 3.
std::vector<MacTrafficAtlas::AppCountryLink> MacTrafficAtlas::appCountryLinks() const {
  std::unordered_map<std::string_view, std::string> country;
  country.reserve(hosts_.size());
  // An empty string marks a host without a country; its flows are skipped below.
  for (const Host& h : hosts_) country.emplace(h.host, h.cc ? ss::text::ascii_upper_copy(*h.cc) : std::string());
  std::vector<AppCountryLink> links;
  std::unordered_map<std::string, std::size_t> index;  // "app\0country"
  for (const auto& f : firewallFlows_) {
    const auto it = country.find(f.host);
    if (it == country.end() || it->second.empty()) continue;
    std::string key = f.app;
    // The zero byte keeps the two parts apart, so different splits of the same letters cannot form
    // the same key.
    key.push_back('\0');
    key += it->second;
    auto [at, fresh] = index.emplace(std::move(key), links.size());
    if (fresh) links.push_back({f.app, it->second, 0});
    links[at->second].value += 1;
  }
  std::ranges::stable_sort(links, [](const AppCountryLink& a, const AppCountryLink& b) { return a.value > b.value; });
  return links;
}

}  // namespace sarn::app
