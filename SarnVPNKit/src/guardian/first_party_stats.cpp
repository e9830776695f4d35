/*
 * Turns a set of counters and a start date into a log line, into JSON and back, and keeps the JSON
 * as bytes under one key of the shared defaults. One table of names and members drives both JSON
 * directions, so a counter added there is written and read alike, while line() spells out its
 * fields by itself. save() goes through toJSON() and load() through fromJSON(); the forms without
 * a store use the brand's.
 */
#include <SarnVPNKit/guardian/first_party_stats.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>

#include <SarnVPNKit/json_fields.hpp>

namespace sarn::kit {

using json_fields::json;

namespace {

// Member names and fields, in the order of the line.
constexpr std::pair<const char*, std::int64_t FirstPartyStats::*> kCounters[] = {
    {"scoreSkipped", &FirstPartyStats::scoreSkipped},
    {"verdictIgnored", &FirstPartyStats::verdictIgnored},
    {"cachePurged", &FirstPartyStats::cachePurged},
    {"autoRulesDropped", &FirstPartyStats::autoRulesDropped},
    {"flowsCleared", &FirstPartyStats::flowsCleared},
    {"eventsHidden", &FirstPartyStats::eventsHidden},
    {"alertsSuppressed", &FirstPartyStats::alertsSuppressed},
    {"setHosts", &FirstPartyStats::setHosts},
    {"setAddresses", &FirstPartyStats::setAddresses},
    {"coreEntries", &FirstPartyStats::coreEntries},
};

}  // namespace

std::string FirstPartyStats::line() const {
  auto n = [](std::int64_t v) { return std::to_string(v); };
  return "skipped " + n(scoreSkipped) + ", verdicts ignored " + n(verdictIgnored) + ", cache purged " + n(cachePurged) +
         ", auto rules dropped " + n(autoRulesDropped) + ", flows cleared " + n(flowsCleared) + ", events hidden " +
         n(eventsHidden) + ", alerts suppressed " + n(alertsSuppressed) + "; set " + n(setHosts) + " hosts / " +
         n(setAddresses) + " addresses, core +" + n(coreEntries);
}

std::optional<json> FirstPartyStats::toJSON() const {
  // The date is settled before anything is built: without a number for it there is no JSON, and
  // save() then leaves the stored value as it was.
  const auto when = json_fields::number(since.sinceReference);
  if (!when) return std::nullopt;
  json j = json::object();
  for (const auto& [name, field] : kCounters) j[name] = this->*field;
  j["since"] = *when;
  return j;
}

std::optional<FirstPartyStats> FirstPartyStats::fromJSON(const json& j) {
  json_fields::Reader r(j, json_fields::IntegerRule::integral);
  FirstPartyStats s;
  // Each table entry pairs a JSON name with a pointer to member, so "setHosts" fills s.setHosts.
  // The reader is asked for its verdict once, after the date as well.
  for (const auto& [name, field] : kCounters) s.*field = r.integer(name);
  s.since = r.date("since");
  if (!r.ok()) return std::nullopt;
  return s;
}

void FirstPartyStats::save(SharedDefaults* store) const {
  if (!store) return;
  const auto j = toJSON();
  if (!j) return;
  const std::string text = j->dump();
  store->setObject(Object(plist::Bytes(text.begin(), text.end())), FirstParty::statsKey);
}

std::optional<FirstPartyStats> FirstPartyStats::load(SharedDefaults* store) {
  if (!store) return std::nullopt;
  const auto bytes = store->dataForKey(FirstParty::statsKey);
  if (!bytes) return std::nullopt;
  // Parsing with exceptions off turns malformed text into a discarded value, which fromJSON gets
  // like any other.
  return fromJSON(json::parse(bytes->begin(), bytes->end(), nullptr, false));
}

void FirstPartyStats::save() const { save(BrandRuntime::shared()->defaults().get()); }

std::optional<FirstPartyStats> FirstPartyStats::load() { return load(BrandRuntime::shared()->defaults().get()); }

}  // namespace sarn::kit
