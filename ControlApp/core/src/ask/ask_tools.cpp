/*
 * Answers lookups about this computer's traffic from one shared, unchanging set of facts:
 * destinations, countries, apps, today's blocks and a single host. Each tool offers a JSON schema
 * for its arguments, and its call picks and orders entries of the facts and returns them as lines
 * of plain text, with long listings cut at fixed limits. callText is the entry for arguments that
 * arrive as JSON text and passes them to call. Arguments are read leniently: a missing or wrongly
 * typed one selects a default instead of failing.
 */
#include <sarnvpn/ask/ask_tools.hpp>

#include <sarnvpn/ask/ask_reply.hpp>

#include "ask_join.hpp"

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <runtime/utf8.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>

namespace sarn::app {
namespace {

using kit::LocaleFormats;
using ojson = nlohmann::ordered_json;
using I64 = std::int64_t;

// These limits count listed entries, not lines of the answer; headings and the closing "more not
// listed" line come on top of them.
constexpr std::size_t kDestinationLines = 14;
constexpr std::size_t kCountryLines = 12;
constexpr std::size_t kAppLines = 14;
constexpr std::size_t kAppsNamed = 20;
constexpr std::size_t kEveryAppRules = 8;
constexpr std::size_t kTallyLines = 12;
constexpr std::size_t kRefusedLines = 14;
constexpr std::size_t kSimilarHosts = 5;

// Two overloads cover signed counts and container sizes. Another integer type can make the call
// ambiguous, which is why the countries tool casts its count_if result.
std::string n(I64 v) { return std::to_string(v); }
std::string n(std::size_t v) { return std::to_string(v); }

// The result is a view into the given vector, which must outlive it. The minimum is needed because
// asking a span for more elements than it has is undefined; three out of a list of two gives two.
std::span<const std::string> first(const std::vector<std::string>& all, std::size_t count) {
  return std::span(all).first(std::min(count, all.size()));
}

// The lines as the model reads them: joined by line feeds, valid UTF-8 whatever the data held.
std::string answer(const std::vector<std::string>& lines) {
  std::string out = askJoin(lines, "\n");
  return sarn::utf8::valid(out) ? out : sarn::utf8::lossy(out);
}

// A text argument; none when it is missing or not a text (the caller's default branch).
std::optional<std::string> textArgument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; the text "true" and the number 1 both read as false.
bool flagArgument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return false;
  const auto it = arguments.find(key);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// Two numbers can overflow only when they have the same sign, so the sign of b alone tells which
// end was passed: the maximum plus 1 stays at the maximum.
I64 saturatingAdd(I64 a, I64 b) {
  I64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<I64>::max() : std::numeric_limits<I64>::min();
  return r;
}

// Each property is also listed as required, so an argument that may be left blank has to say so in
// its description, as app does with "empty for every app".
ojson schemaOf(std::initializer_list<std::pair<const char*, ojson>> properties) {
  ojson s{{"type", "object"}, {"properties", ojson::object()}, {"required", ojson::array()}};
  for (const auto& [key, property] : properties) {
    s["properties"][key] = property;
    s["required"].push_back(key);
  }
  s["additionalProperties"] = false;
  return s;
}

// With no choices the enum key is left out, because an empty enum would admit no value at all.
ojson textChoice(std::string_view description, std::initializer_list<const char*> choices) {
  ojson p{{"type", "string"}, {"description", description}};
  if (choices.size() > 0) p["enum"] = choices;
  return p;
}

}  // namespace

// Fills in empty facts and the system clock where none were given, so the methods can use both
// without a check. The texts may stay null, and texts() then supplies the English ones.
AskTool::AskTool(Context context) : c_(std::move(context)) {
  if (!c_.facts) c_.facts = std::make_shared<const MacAskFacts>();
  if (!c_.now) c_.now = platform::Date::now;
}

const kit::Localizer& AskTool::texts() const { return c_.texts ? *c_.texts : askEnglishTexts(); }

std::string AskTool::argumentsText() const { return arguments().dump(); }

// Text that cannot be parsed is treated as an object without arguments, so the model gets the
// tool's default answer rather than an error. Valid JSON of another kind, such as [1], is passed
// on, and the argument readers treat it as having no arguments.
std::string AskTool::callText(std::string_view argumentsJson) const {
  const auto arguments = nlohmann::json::parse(argumentsJson, nullptr, false);
  return call(arguments.is_discarded() ? nlohmann::json::object() : arguments);
}

std::string AskTool::age(platform::Date date) const { return askAgeText(date, c_.now()); }

// ---- destinations ----

std::string_view MacAskDestinationsTool::description() const {
  return "Destinations this computer talked to, with organisation, country, data, connections, which apps, and "
         "whether Protect Mode flagged them.";
}

const nlohmann::ordered_json& MacAskDestinationsTool::arguments() const {
  static const ojson schema = schemaOf(
      {{"sortBy", textChoice("Order: data, connections, or blocked", {"data", "connections", "blocked"})},
       {"onlyFlagged", ojson{{"type", "boolean"}, {"description", "Only destinations that were flagged or blocked"}}}});
  return schema;
}

std::string MacAskDestinationsTool::call(const nlohmann::json& arguments) const {
  const auto sortBy = textArgument(arguments, "sortBy").value_or("data");
  const bool onlyFlagged = flagArgument(arguments, "onlyFlagged");
  std::vector<const MacAskFacts::Host*> rows;
  // A destination qualifies if it was flagged or was blocked at least once; the two conditions are
  // independent.
  for (const auto& h : facts().hosts)
    if (!onlyFlagged || h.flagged || h.blocked > 0) rows.push_back(&h);
  // Any value other than "connections" or "blocked" sorts by bytes, a misspelt one included.
  // Choosing a member pointer lets one sort serve all three orders, which works only while the
  // three fields share a type.
  const auto key = sortBy == "connections" ? &MacAskFacts::Host::connections
                   : sortBy == "blocked"   ? &MacAskFacts::Host::blocked
                                           : &MacAskFacts::Host::bytes;
  // The sort is stable, so destinations with equal values keep the order they have in the facts.
  std::ranges::stable_sort(rows, [key](const auto* a, const auto* b) { return a->*key > b->*key; });
  // Checked after the filter, so the wording depends on whether the filter was on: with it, an
  // empty list does not mean that nothing was recorded.
  if (rows.empty()) return onlyFlagged ? "No destination was flagged or blocked." : "No destinations recorded yet.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size() && i < kDestinationLines; ++i) lines.push_back(facts().hostLine(*rows[i], texts()));
  // With 20 matching destinations the answer has 14 lines and then "(6 more not listed)".
  if (rows.size() > kDestinationLines) lines.push_back("(" + n(rows.size() - kDestinationLines) + " more not listed)");
  return answer(lines);
}

// ---- countries ----

std::string_view MacAskCountriesTool::description() const {
  return "Where in the world this computer's traffic went: per country, how many destinations, data, connections "
         "and blocks.";
}

const nlohmann::ordered_json& MacAskCountriesTool::arguments() const {
  static const ojson schema = schemaOf({{"sortBy", textChoice("Order: data or connections", {"data", "connections"})}});
  return schema;
}

std::string MacAskCountriesTool::placeLine(const MacAskFacts::Place& p) const {
  std::string line = p.name + " (" + p.cc + "): " + n(p.hosts) + " destinations, " + askDataAmount(p.bytes) + ", " +
                     n(p.connections) + " connections";
  if (p.blocked > 0) line += ", " + n(p.blocked) + " blocked";
  return line;
}

std::string MacAskCountriesTool::call(const nlohmann::json& arguments) const {
  // An absent argument compares unequal to the text, so a missing sortBy sorts by data without a
  // separate check.
  const bool byConnections = textArgument(arguments, "sortBy") == "connections";
  std::vector<const MacAskFacts::Place*> rows;
  for (const auto& p : facts().places) rows.push_back(&p);
  const auto key = byConnections ? &MacAskFacts::Place::connections : &MacAskFacts::Place::bytes;
  std::ranges::stable_sort(rows, [key](const auto* a, const auto* b) { return a->*key > b->*key; });
  if (rows.empty()) return "No destination has a known country yet; countries come from Protect Mode's scoring.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size() && i < kCountryLines; ++i) lines.push_back(placeLine(*rows[i]));
  // Counted over the hosts, since a destination without a country code cannot be assigned to a
  // country line.
  const auto unplaced = std::ranges::count_if(facts().hosts, [](const auto& h) { return !h.cc.has_value(); });
  if (unplaced > 0) lines.push_back(n(static_cast<I64>(unplaced)) + " destinations have no country yet.");
  return answer(lines);
}

// ---- apps ----

std::string_view MacAskAppsTool::description() const {
  return "The per-app firewall: every app with its connections, blocks, policy and routing; or one app's "
         "destinations, verdicts and rules.";
}

const nlohmann::ordered_json& MacAskAppsTool::arguments() const {
  static const ojson schema =
      schemaOf({{"app", textChoice("An app's exact identifier or name from the data, or empty for every app", {})}});
  return schema;
}

// The short form for the listing: zero blocks and empty lists are left out, and at most three
// blocked hosts are named. appDetail names them all.
std::string MacAskAppsTool::appLine(const MacAskFacts::App& a) const {
  std::string line = a.name + " [" + a.id + "]: " + n(a.flows) + " connections";
  if (a.blocked > 0) line += ", " + n(a.blocked) + " blocked";
  line += ", policy " + a.policy + ", route " + a.route;
  if (!a.denyHosts.empty()) line += ", blocks " + askJoin(first(a.denyHosts, 3), ", ");
  return line;
}

// Expects an exact identifier, which call obtains from resolveApp. The app's flows are gathered
// into one tally per host, and the tallies are listed with the most recently used host first.
std::string MacAskAppsTool::appDetail(const std::string& id) const {
  const auto& f = facts();
  const auto app = std::ranges::find(f.apps, id, &MacAskFacts::App::id);
  if (app == f.apps.end()) return "Unknown app.";
  std::vector<std::string> lines{app->name + " [" + app->id + "]: policy " + app->policy + ", route " + app->route +
                                 ", " + n(app->flows) + " connections, " + n(app->blocked) + " blocked"};
  if (!app->allowHosts.empty()) lines.push_back("allowed hosts: " + askJoin(app->allowHosts, ", "));
  if (!app->denyHosts.empty()) lines.push_back("blocked hosts: " + askJoin(app->denyHosts, ", "));

  // Holds one host's flows for this app. The host pointer refers to a string inside the shared
  // facts, which do not change while the tool is alive.
  struct Tally {
    const std::string* host;
    I64 count = 0;
    I64 blocked = 0;
    // Starts before every real date, so the first flow of a host also sets its last time and
    // reason.
    platform::Date last{-std::numeric_limits<double>::infinity()};
    std::string reason;
  };
  std::vector<Tally> tallies;
  // Maps a host to its position in tallies rather than to an address, because the vector may move
  // its elements as it grows. The keys are views of strings held by the facts.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& row : f.flows) {
    if (row.app != id) continue;
    // The current size is the position the new tally will take if the host is new; for a known
    // host try_emplace ignores it and returns the stored position.
    const auto [it, fresh] = index.try_emplace(row.host, tallies.size());
    if (fresh) tallies.push_back(Tally{.host = &row.host});
    // Taken only after the possible push_back, which could leave an earlier reference dangling.
    Tally& t = tallies[it->second];
    t.count = saturatingAdd(t.count, 1);
    if (row.verdict == "block") t.blocked = saturatingAdd(t.blocked, 1);
    // The flows need not be in order of time, since the newest one supplies both the time and the
    // reason. Of two flows with the same time, the one met first is kept.
    if (row.at > t.last) {
      t.last = row.at;
      t.reason = row.verdict + " (" + row.reason + ")";
    }
  }
  std::ranges::stable_sort(tallies, [](const Tally& a, const Tally& b) { return a.last > b.last; });
  std::unordered_map<std::string_view, const MacAskFacts::Host*> hostRows;
  // If a host appears twice in the facts, its first entry is the one used.
  for (const auto& h : f.hosts) hostRows.try_emplace(h.host, &h);
  for (std::size_t i = 0; i < tallies.size() && i < kTallyLines; ++i) {
    const Tally& t = tallies[i];
    std::string line = *t.host + ": " + n(t.count) + "x, last " + age(t.last) + ", " + t.reason;
    if (t.blocked > 0) line += ", " + n(t.blocked) + " blocked";
    if (const auto h = hostRows.find(*t.host); h != hostRows.end() && h->second->flagged)
      line += ", flagged: " + f.scoreText(*t.host, texts());
    lines.push_back(std::move(line));
  }
  if (tallies.size() > kTallyLines) lines.push_back("(" + n(tallies.size() - kTallyLines) + " more destinations not listed)");
  return answer(lines);
}

std::string MacAskAppsTool::call(const nlohmann::json& arguments) const {
  const auto& f = facts();
  // With the firewall off but apps still known, the call goes on and reports them.
  if (!f.firewallActive && f.apps.empty()) return "The per-app firewall is off, so no app is known; only destinations are.";
  const std::string app = textArgument(arguments, "app").value_or("");
  // The order of these steps gives three outcomes: a name that resolves gets the details, another
  // name that is not blank gets a refusal with up to 20 known apps to choose from, and a blank or
  // missing one falls through to the overview of all apps.
  if (const auto id = f.resolveApp(app)) return appDetail(*id);
  if (!sarn::utf8::trim_space(app).empty()) {
    std::vector<std::string> known;
    for (std::size_t i = 0; i < f.apps.size() && i < kAppsNamed; ++i) known.push_back(f.apps[i].name + " [" + f.apps[i].id + "]");
    return answer({"No app called " + app + " in the data. Apps: " + askJoin(known, ", ")});
  }
  std::vector<std::string> lines{"Firewall mode " + f.firewallMode + "; Protect Mode blocks in the firewall: " +
                                 (f.protectInFirewall ? "yes" : "no") + "."};
  if (!f.allowList.empty()) lines.push_back("Allowed for every app: " + askJoin(first(f.allowList, kEveryAppRules), ", "));
  if (!f.denyList.empty()) lines.push_back("Blocked for every app: " + askJoin(first(f.denyList, kEveryAppRules), ", "));
  std::vector<const MacAskFacts::App*> rows;
  for (const auto& a : f.apps) rows.push_back(&a);
  // Busiest apps come first, so the ones cut off by the limit are those with the fewest
  // connections.
  std::ranges::stable_sort(rows, [](const auto* a, const auto* b) { return a->flows > b->flows; });
  for (std::size_t i = 0; i < rows.size() && i < kAppLines; ++i) lines.push_back(appLine(*rows[i]));
  if (rows.size() > kAppLines) lines.push_back("(" + n(rows.size() - kAppLines) + " more apps not listed)");
  return answer(lines);
}

// ---- blocked today ----

std::string_view MacAskBlockedTodayTool::description() const {
  return "What Protect Mode refused today on this computer: destination, why (category or profile), how many times, "
         "when.";
}

const nlohmann::ordered_json& MacAskBlockedTodayTool::arguments() const {
  static const ojson schema = schemaOf({{"sortBy", textChoice("Order: recent or times", {"recent", "times"})}});
  return schema;
}

std::string MacAskBlockedTodayTool::call(const nlohmann::json& arguments) const {
  std::vector<const MacAskFacts::Refused*> rows;
  for (const auto& r : facts().refusedToday) rows.push_back(&r);
  // Only "times" sorts. "recent" and any other value keep the order of refusedToday, so that list
  // has to arrive with the newest entry first.
  if (textArgument(arguments, "sortBy") == "times")
    std::ranges::stable_sort(rows, [](const auto* a, const auto* b) { return a->times > b->times; });
  if (rows.empty()) return "Nothing was blocked today.";
  // Summed over all refused destinations before the list is cut, so the heading covers the
  // unlisted ones too.
  I64 total = 0;
  for (const auto* r : rows) total = saturatingAdd(total, r->times);
  std::vector<std::string> lines{n(total) + " connections to " + n(rows.size()) + " destinations were blocked today."};
  for (std::size_t i = 0; i < rows.size() && i < kRefusedLines; ++i)
    lines.push_back(rows[i]->host + ": " + rows[i]->category + ", " + n(rows[i]->times) + "x, last " + age(rows[i]->last));
  if (rows.size() > kRefusedLines) lines.push_back("(" + n(rows.size() - kRefusedLines) + " more not listed)");
  return answer(lines);
}

// ---- host information ----

std::string_view MacAskHostTool::description() const {
  return "Everything this computer knows about one destination: Protect Mode's verdict and who runs it, data, which "
         "apps used it, rules that name it, blocks today.";
}

const nlohmann::ordered_json& MacAskHostTool::arguments() const {
  static const ojson schema = schemaOf({{"host", textChoice("The exact host name or address from the data", {})}});
  return schema;
}

std::string MacAskHostTool::call(const nlohmann::json& arguments) const {
  const auto& f = facts();
  const std::string host = textArgument(arguments, "host").value_or("");
  // Names are compared trimmed and in lower case, so " Example.COM " finds "example.com". The
  // facts are lower-cased for each comparison and keep their own spelling.
  const std::string key = LocaleFormats::lowerCased(sarn::utf8::trim_space(host));
  const auto matches = [&](const std::string& candidate) { return LocaleFormats::lowerCased(candidate) == key; };

  const auto hostRow = std::ranges::find_if(f.hosts, [&](const auto& h) { return matches(h.host); });
  std::vector<const MacAskFacts::Flow*> flows;
  for (const auto& row : f.flows)
    if (matches(row.host)) flows.push_back(&row);
  const auto refused = std::ranges::find_if(f.refusedToday, [&](const auto& r) { return matches(r.host); });

  // A trace in any one of the three sources is enough for a full answer, so each later section has
  // to cope with its own source being empty.
  if (hostRow == f.hosts.end() && flows.empty() && refused == f.refusedToday.end()) {
    std::string text = "No record of " + host + " on this computer.";
    std::vector<std::string> similar;
    for (const auto& h : f.hosts) {
      if (similar.size() == kSimilarHosts) break;
      const std::string lower = LocaleFormats::lowerCased(h.host);
      // Looks both ways, so "api.example.com" suggests "example.com" and the reverse. A blank key
      // is contained in every name and therefore brings up the first five hosts.
      if (lower.find(key) != std::string::npos || key.find(lower) != std::string::npos) similar.push_back(h.host);
    }
    if (!similar.empty()) text += " Similar: " + askJoin(similar, ", ");
    return answer({text});
  }

  std::vector<std::string> lines{key + ": " + f.scoreText(key, texts())};
  // The score, its context and the reason can each be absent, so every step is checked before the
  // next one is read.
  if (const auto* s = f.scores.score(key); s && s->ctx && s->ctx->reason && !s->ctx->reason->empty())
    lines.push_back("reason: " + *s->ctx->reason);
  if (hostRow != f.hosts.end())
    lines.push_back(askDataAmount(hostRow->bytes) + ", " + n(hostRow->connections) + " connections, " +
                    n(hostRow->blocked) + " blocked");
  if (!flows.empty()) {
    // Each app is named once however many flows it has.
    std::set<std::string> apps;
    std::map<std::string, I64> verdicts;
    // front() is valid because flows is not empty here.
    const MacAskFacts::Flow* newest = flows.front();
    for (const auto* row : flows) {
      apps.insert(row->app);
      ++verdicts[row->verdict];
      if (row->at > newest->at) newest = row;
    }
    std::vector<std::string> named;
    for (const auto& id : apps) named.push_back(f.appName(id) + " [" + id + "]");
    // The set is ordered by identifier; this puts the names the reader sees in order.
    std::ranges::sort(named);
    lines.push_back("apps: " + askJoin(named, ", "));
    std::vector<std::string> counts;
    for (const auto& [verdict, count] : verdicts) counts.push_back(n(count) + " " + verdict);
    // Sorted as text, not by size: "12 allow" comes before "3 block".
    std::ranges::sort(counts);
    lines.push_back("firewall: " + askJoin(counts, ", ") + ", last " + age(newest->at));
  }
  // A rule covers its own host and everything below it. For the rule "example.com", the key
  // "api.example.com" has a dot at position 15 - 11 - 1 = 3 and matches, while "myexample.com" has
  // a "y" at position 1 and does not. The length test comes first so that the position cannot go
  // below zero.
  const auto names = [&](const std::vector<std::string>& ruleHosts) {
    return std::ranges::any_of(ruleHosts, [&](const std::string& rule) {
      const std::string r = LocaleFormats::lowerCased(rule);
      return r == key || (key.size() > r.size() && key.ends_with(r) && key[key.size() - r.size() - 1] == '.');
    });
  };
  // Block and allow rules are both collected, and a host can appear under both; the answer lists
  // them without saying which one wins.
  std::vector<std::string> rules;
  for (const auto& a : f.apps) {
    if (names(a.denyHosts)) rules.push_back("blocked for " + a.name);
    if (names(a.allowHosts)) rules.push_back("allowed for " + a.name);
  }
  if (names(f.denyList)) rules.emplace_back("blocked for every app");
  if (names(f.allowList)) rules.emplace_back("allowed for every app");
  // This line is written even without a match, so the model can state that no rule exists instead
  // of guessing.
  lines.push_back("rules: " + (rules.empty() ? std::string("no rule names it") : askJoin(rules, ", ")));
  if (refused != f.refusedToday.end())
    lines.push_back("blocked today " + n(refused->times) + "x (" + refused->category + "), last " + age(refused->last));
  return answer(lines);
}

// The facts are moved into a single constant object, and each tool holds a shared pointer to it,
// so it lives as long as the last tool. texts and now may be left empty, as AskTool supplies
// defaults for both.
std::vector<std::unique_ptr<AskTool>> makeAskTools(MacAskFacts facts, std::shared_ptr<const kit::Localizer> texts,
                                                   std::function<platform::Date()> now) {
  // One copy, shared: no tool changes it.
  const AskTool::Context c{std::make_shared<const MacAskFacts>(std::move(facts)), std::move(texts), std::move(now)};
  std::vector<std::unique_ptr<AskTool>> tools;
  tools.push_back(std::make_unique<MacAskDestinationsTool>(c));
  tools.push_back(std::make_unique<MacAskAppsTool>(c));
  tools.push_back(std::make_unique<MacAskBlockedTodayTool>(c));
  tools.push_back(std::make_unique<MacAskCountriesTool>(c));
  tools.push_back(std::make_unique<MacAskHostTool>(c));
  return tools;
}

}  // namespace sarn::app
