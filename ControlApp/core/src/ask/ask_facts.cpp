/*
 * Gathers one snapshot of network activity and phrases it as short lines of text. The Gatherer
 * works in a chain: an atlas refresh, afterAtlas for destinations and firewall data, the tunnel
 * flows, afterFlows for the observed time and user rules, the guard log, then finish, which hands
 * the facts to the caller. The step of an absent atlas, firewall, traffic source or guard log is
 * skipped. The steps share one Run, and a callback that arrives after the Gatherer is gone finds
 * life_ expired and ends without calling done.
 */
#include <sarnvpn/ask/ask_facts.hpp>

#include <sarnvpn/ask/ask_reply.hpp>

#include "ask_join.hpp"
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_labels.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/byte_count_formatter.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace sarn::app {
namespace {

using kit::LocaleFormats;

std::string cut(std::string_view text) { return LocaleFormats::prefixCharacters(text, MacAskFacts::kCut); }

// Whole seconds from `since` (seconds since 1970) to `now`, truncated toward zero and held at the
// 64-bit range; a start after now covers nothing.
std::int64_t wholeSecondsSince(double since, platform::Date now) {
  const double s = std::trunc(now.unixSeconds() - since);
  if (!(s > 0)) return 0;  // ahead of now, or not a number
  // 9.2e18 lies just below the largest signed 64-bit value, about 9.223e18, so the cast is made
  // only for values it can hold.
  return s >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(s);
}

}  // namespace

const kit::Localizer& askEnglishTexts() {
  static const kit::Localizer texts(std::filesystem::path(), {"en"});
  return texts;
}

std::string askDataAmount(std::int64_t bytes) {
  // Held at 0 before the cast, since -1 as an unsigned number would read as about 18 exabytes.
  return ByteCountFormatter::string(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)),
                                    ByteCountFormatter::CountStyle::file);
}

std::string askCountryName(std::string_view cc, const kit::Localizer& texts) {
  return texts.knownRegionName(cc).value_or(std::string(cc));
}

// The last count is of refused hosts, not refusals: one host blocked five times adds 1. The
// observed time is left out when sinceSecs is 0.
std::string MacAskFacts::stateLine() const {
  std::vector<std::string> parts{std::to_string(hosts.size()) + " destinations", std::to_string(apps.size()) + " apps",
                                 std::to_string(refusedToday.size()) + " destinations blocked today"};
  if (sinceSecs > 0) {
    std::string age = askAgeText(sinceSecs);
    // Takes out each " ago", searching from the start again after an erasure, so an age such as "5
    // min ago" would read "observed for 5 min".
    for (std::size_t at; (at = age.find(" ago")) != std::string::npos;) age.erase(at, 4);
    parts.push_back("observed for " + age);
  }
  parts.push_back(firewallActive ? "per-app firewall on, mode " + firewallMode : "per-app firewall off");
  // The model reads it with every question: valid UTF-8 whatever the mode field holds.
  const std::string line = askJoin(parts, ", ");
  return sarn::utf8::valid(line) ? line : sarn::utf8::lossy(line);
}

// Joins three sources, as a host may be in the flows or the refusals without being among the
// destinations. Names are lower-cased, so a lookup must lower-case its host as well.
std::set<std::string> MacAskFacts::knownHosts() const {
  std::set<std::string> known;
  for (const auto& h : hosts) known.insert(LocaleFormats::lowerCased(h.host));
  for (const auto& f : flows) known.insert(LocaleFormats::lowerCased(f.host));
  for (const auto& r : refusedToday) known.insert(LocaleFormats::lowerCased(r.host));
  return known;
}

std::optional<std::string> MacAskFacts::resolveApp(std::string_view text) const {
  const std::string_view trimmed = sarn::utf8::trim_space(text);
  if (trimmed.empty()) return std::nullopt;
  // An exact id wins over a case-folded match. In the second pass the first app in list order
  // whose id or name matches is taken, so of two apps with the same name the earlier one is found.
  for (const auto& a : apps)
    if (a.id == trimmed) return a.id;
  const std::string folded = LocaleFormats::caseFolded(trimmed);
  for (const auto& a : apps)
    if (LocaleFormats::caseFolded(a.id) == folded || LocaleFormats::caseFolded(a.name) == folded) return a.id;
  return std::nullopt;
}

std::string MacAskFacts::scoreText(std::string_view host, const kit::Localizer& texts) const {
  const kit::GuardianScore* s = scores.score(host);
  if (!s) return "not scored yet";
  std::vector<std::string> parts{"verdict " + s->verdict};
  if (s->label && !s->label->empty()) parts.push_back(*s->label);
  // A service that is present but empty hides the organisation.
  if (const auto& who = s->service ? s->service : s->org; who && !who->empty()) parts.push_back(*who);
  if (s->cc && !s->cc->empty()) parts.push_back(askCountryName(*s->cc, texts));
  if (auto kind = guardianOrgKindLabel(s->cls, texts)) parts.push_back(std::move(*kind));
  if (s->isRare()) parts.emplace_back("rarely seen");
  return askJoin(parts, ", ");
}

std::string MacAskFacts::appName(std::string_view id) const {
  for (const auto& a : apps)
    if (a.id == id) return a.name;
  return std::string(id);
}

std::string MacAskFacts::hostLine(const Host& h, const kit::Localizer& texts) const {
  std::vector<std::string> parts{h.host};
  if (h.org && !h.org->empty()) parts.push_back(*h.org);
  if (h.cc && !h.cc->empty()) parts.push_back(askCountryName(*h.cc, texts));
  std::string figures = askDataAmount(h.bytes) + ", " + std::to_string(h.connections) + " connections";
  if (h.blocked > 0) figures += ", " + std::to_string(h.blocked) + " blocked";
  parts.push_back(std::move(figures));
  // At most three apps are named; the min keeps first from reaching past the end of a shorter
  // list, which would be undefined.
  if (!h.apps.empty())
    parts.push_back("apps: " + askJoin(std::span(h.apps).first(std::min<std::size_t>(3, h.apps.size())), ", "));
  parts.push_back(h.flagged ? "flagged: " + scoreText(h.host, texts) : "not flagged");
  return askJoin(parts, "; ");
}

// Gives one entry per host, the latest refusal first. Rows a at 50, b at 40 and a at 30 become a
// with times 2 and last 50, then b with times 1 and last 40.
std::vector<MacAskFacts::Refused> MacAskFacts::groupRefusals(
    const std::vector<GuardStoreRow>& refusedRows, const std::function<std::string(const GuardStoreRow&)>& reasonText) {
  std::vector<Refused> out;
  // The keys view the hosts in refusedRows, which must stay unchanged during the call. Views into
  // out could dangle when it grows.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& row : refusedRows) {
    const auto [it, fresh] = index.try_emplace(row.host, out.size());
    if (fresh) {
      // The newest row of the host names it (rows come newest first).
      out.push_back(Refused{.host = row.host, .category = reasonText(row), .times = 1, .last = row.ts});
      continue;
    }
    Refused& r = out[it->second];
    if (r.times < std::numeric_limits<std::int64_t>::max()) ++r.times;
    r.last = std::max(r.last, row.ts);
  }
  std::ranges::stable_sort(out, [](const Refused& a, const Refused& b) { return a.last > b.last; });
  return out;
}

// ---- gathering ----

struct MacAskFacts::Gatherer::Run {
  Done done;
  MacAskFacts facts;
  // Read once, in afterFlows, so that the firewall's observed time and the start of the day are
  // measured from the same moment.
  platform::Date now;
};

// These function sources get a default, so later steps call them without a test. The atlas,
// firewall, traffic and guard store may stay null and are tested where they are used.
MacAskFacts::Gatherer::Gatherer(Sources sources) : s_(std::move(sources)) {
  if (!s_.now) s_.now = platform::Date::now;
  if (!s_.startOfDay) s_.startOfDay = [](platform::Date d) { return kit::Calendar::current().startOfDay(d); };
  if (!s_.firstParty) s_.firstParty = [] { return kit::FirstParty::current(); };
  if (!s_.categories) s_.categories = [] { return std::map<std::string, int>{}; };
}

// Lets go of life_ before the members are destroyed, so a callback that comes during their
// destruction finds it expired.
MacAskFacts::Gatherer::~Gatherer() { life_.reset(); }

void MacAskFacts::Gatherer::gather(Done done) {
  auto run = std::make_shared<Run>();
  run->done = std::move(done);
  if (!s_.atlas) return afterAtlas(run);
  s_.atlas->refresh([this, run, life = std::weak_ptr<Life>(life_)] {
    if (life.lock()) afterAtlas(run);
  });
}

void MacAskFacts::Gatherer::afterAtlas(const std::shared_ptr<Run>& run) {
  MacAskFacts& f = run->facts;
  // App names by id, asked once per id: the firewall looks each one up on the desktop.
  std::unordered_map<std::string, std::string> names;
  // The reference returned stays good while names grows, since an unordered_map keeps its elements
  // in place.
  const auto nameOf = [&](const std::string& id) -> const std::string& {
    auto [it, fresh] = names.try_emplace(id);
    if (fresh) it->second = cut(s_.firewall ? s_.firewall->appIdentity(id).name : id);
    return it->second;
  };
  if (s_.atlas) {
    f.hosts.reserve(s_.atlas->hosts().size());
    for (const auto& h : s_.atlas->hosts()) {
      Host row{.host = cut(h.host),
               .cc = h.cc ? std::optional<std::string>(ss::text::ascii_upper_copy(*h.cc)) : std::nullopt,
               .org = h.org ? std::optional<std::string>(cut(*h.org)) : std::nullopt,
               .bytes = h.bytes,
               .connections = h.connections,
               .blocked = h.blocked,
               .flagged = h.flagged};
      row.apps.reserve(h.apps.size());
      for (const auto& id : h.apps) row.apps.push_back(nameOf(id));  // a set: ascending ids
      f.hosts.push_back(std::move(row));
    }
    for (const auto& p : s_.atlas->places())
      f.places.push_back(
          Place{.cc = p.id, .name = p.name, .hosts = p.hosts, .bytes = p.bytes, .connections = p.connections, .blocked = p.blocked});
  }
  if (const MacFirewall* fw = s_.firewall) {
    const auto& rules = fw->rules();
    f.apps.reserve(fw->apps().size());
    for (const auto& a : fw->apps()) {
      App row{.id = cut(a.id), .name = cut(a.name), .flows = a.flows, .blocked = a.blocked,
              .policy = std::string(firewall::rawValue(a.policy))};
      // Looked up by the full id, as the cut one in the row might not match. An app without a rule
      // keeps the row's default route and host lists.
      if (const auto rule = rules.apps.find(a.id); rule != rules.apps.end()) {
        row.route = std::string(firewall::rawValue(rule->second.route));
        row.allowHosts = rule->second.allowHosts;
        row.denyHosts = rule->second.denyHosts;
      }
      f.apps.push_back(std::move(row));
    }
    f.flows.reserve(fw->flows().size());
    for (const auto& fl : fw->flows())
      f.flows.push_back(Flow{.app = fl.app, .host = fl.host, .port = fl.port, .udp = fl.udp,
                             .verdict = std::string(firewall::rawValue(fl.verdict)), .reason = fl.reason,
                             .at = platform::Date::fromUnix(fl.at)});
    f.firewallMode = rules.mode == firewall::FWRules::Mode::enforce ? "enforce" : "learn";
    f.firewallActive = fw->status().is(MacFirewall::Status::Kind::active);
    f.protectInFirewall = rules.useProtectMode;
  } else {
    f.firewallMode = "learn";
  }
  const auto firstParty = s_.firstParty();
  if (s_.traffic) {
    f.scores = s_.traffic->cachedScores();
    if (firstParty) f.scores = purgeFirstPartyScores(std::move(f.scores), *firstParty);
  }
  if (!s_.traffic) return afterFlows(run);
  s_.traffic->flows([this, run, life = std::weak_ptr<Life>(life_)](std::optional<kit::GuardianFlows> flows) {
    if (!life.lock()) return;
    // Asked for again, as the set may have changed while the flows were fetched. Without a set the
    // flows pass unfiltered.
    const auto set = s_.firstParty();
    run->facts.tunnelFlows = set ? clearFirstPartyFlows(std::move(flows), *set) : std::move(flows);
    afterFlows(run);
  });
}

void MacAskFacts::Gatherer::afterFlows(const std::shared_ptr<Run>& run) {
  MacAskFacts& f = run->facts;
  run->now = s_.now();
  // The tunnel's own figure comes first, then the time since the firewall's start; 0 means that
  // neither is known.
  if (f.tunnelFlows) f.sinceSecs = f.tunnelFlows->sinceSecs;
  else if (s_.firewall && s_.firewall->since()) f.sinceSecs = wholeSecondsSince(*s_.firewall->since(), run->now);
  else f.sinceSecs = 0;
  auto rules = userRules(s_.rulesStore.get());
  f.allowList = std::move(rules.allow);
  f.denyList = std::move(rules.deny);
  if (!s_.guardStore) return finish(run, {});
  s_.guardStore->load(kLogRows, [this, run, life = std::weak_ptr<Life>(life_)](std::vector<GuardStoreRow> rows) {
    if (life.lock()) finish(run, std::move(rows));
  });
}

void MacAskFacts::Gatherer::finish(const std::shared_ptr<Run>& run, std::vector<GuardStoreRow> rows) {
  MacAskFacts& f = run->facts;
  // A log that ignores the limit still gives no more than was asked for.
  if (rows.size() > static_cast<std::size_t>(kLogRows)) rows.resize(static_cast<std::size_t>(kLogRows));
  // Without a day start the limit is the present moment, so refusals from before it are left out.
  const platform::Date today = s_.startOfDay(run->now).value_or(run->now);
  for (auto& row : rows)
    if (row.refused && row.ts >= today) f.refusedRows.push_back(std::move(row));
  if (!f.refusedRows.empty()) {
    const auto categories = s_.categories();
    const kit::Localizer& texts = s_.texts ? *s_.texts : askEnglishTexts();
    // Naming a reason reads the protection profiles: once per distinct reason, not per host.
    std::map<std::pair<std::int64_t, std::string_view>, std::string> named;
    // The keys of named view the reasons inside f.refusedRows, so those rows must not change
    // before the grouping ends.
    f.refusedToday = groupRefusals(f.refusedRows, [&](const GuardStoreRow& row) {
      auto [it, fresh] = named.try_emplace({row.bits, row.reason});
      if (fresh) it->second = guardianReasonText(static_cast<std::uint64_t>(row.bits), row.reason, categories, texts);
      return it->second;
    });
  }
  // Emptied before the call, so done runs at most once and what it captured does not live on in
  // the Run. The facts are moved out, so nothing may read them from the Run afterwards.
  if (run->done) std::exchange(run->done, nullptr)(std::move(f));
}

}  // namespace sarn::app
