/*
 * Runs tables of flows through decideFlow and compares the decision it returns with the one each
 * row expects, then tests hostMatches by itself. For every row a fresh FWRules is edited by the
 * row's own function and passed on with a shared list matcher, the row's score and user lists, and
 * a fixed clock. Several rows satisfy two checks at once, and the winner fixes the order: own app,
 * host rules, the app's allow or block policy, the protect checks, and last the mode.
 */
#include <FilterExtension/flow_decision.hpp>

#include <gtest/gtest.h>

namespace sarn::filter {
namespace {

using firewall::FWAppRule;
using firewall::FWRules;
using firewall::FWVerdict;
using Kind = FlowDecision::Kind;

// Ids below this one count as own too: the rows expect "com.sarnvpn.app.filter" to pass untouched.
// An "unverified:" prefix takes that privilege away.
constexpr std::string_view kOwn = "com.sarnvpn.app";
// A fixed clock makes the expiry boundary exact: a score that expires at kNow is already stale,
// one that expires at kNow + 1 is still fresh.
constexpr double kNow = 1'800'000'000;

// A domain list "Ads" (tracker.example and below), a network list "Bad nets" (203.0.113.0/24)
// and a country list "Countries" for "xx".
class FakeLists final : public ProtectListMatcher {
 public:
  // The name is tried before the address. The leading dot in ".tracker.example" keeps
  // "xtracker.example" out, and the trailing dot in "203.0.113." makes the text prefix equal to
  // the /24, so no address parsing is needed.
  std::optional<std::string> match(std::string_view host, std::string_view address) const override {
    if (host == "tracker.example" || host.ends_with(".tracker.example")) return "Ads";
    if (address.starts_with("203.0.113.")) return "Bad nets";
    return std::nullopt;
  }
  // The country code reaches this check through the score, so a country row must supply a score
  // that carries "xx".
  std::optional<std::string> countryList(std::string_view cc) const override {
    if (cc == "xx") return "Countries";
    return std::nullopt;
  }
};

// Takes the host before the address, the reverse of their order in FlowFacts. A flow without a
// name is written by passing its address as both.
FlowFacts facts(std::string app, std::string host, std::string address = "198.51.100.20") {
  return FlowFacts{std::move(app), 4242, std::move(address), std::move(host), 443, false};
}

FWAppRule rule(FWAppRule::Policy policy, std::vector<std::string> allow = {}, std::vector<std::string> deny = {}) {
  FWAppRule r;
  r.policy = policy;
  r.allowHosts = std::move(allow);
  r.denyHosts = std::move(deny);
  return r;
}

// The last argument says whether the decision also asks for the host to be scored. It defaults to
// false, so a row that leaves it out still asserts that no scoring is requested.
FlowDecision recordOf(FWVerdict v, std::string reason, bool score = false) { return {Kind::record, v, std::move(reason), score}; }
// An expected ask holds allow and an empty reason; its kind is what tells it from a recorded
// allow.
FlowDecision askOf(bool score = false) { return {Kind::ask, FWVerdict::allow, "", score}; }

// An empty rules function leaves FWRules at its defaults. The user lists come last with defaults,
// so rows that do not need them can stop at the expected decision.
struct Case {
  const char* name;
  FlowFacts facts;
  std::function<void(FWRules&)> rules;
  std::optional<ProtectScore> score;
  bool selfProtect;
  FlowDecision expected;
  std::vector<std::string> userAllow = {};
  std::vector<std::string> userDeny = {};
};

ProtectScore scoreOf(std::string verdict, double expires, std::optional<std::string> cc = std::nullopt) {
  return ProtectScore{std::move(verdict), std::move(cc), expires};
}

// The rules are rebuilt per row so that no edit leaks into the next one. The check before the call
// matters: rows written with {} hold an empty std::function, and calling that throws
// std::bad_function_call.
void runCases(const std::vector<Case>& cases) {
  const FakeLists lists;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FWRules rules;
    if (c.rules) c.rules(rules);
    const DecisionInputs in{rules, c.score, c.selfProtect, &lists, c.userAllow, c.userDeny, kNow};
    EXPECT_EQ(decideFlow(c.facts, kOwn, in), c.expected);
  }
}

// Stores the rule under curl's id, so it affects a row only if its facts name the same path. The
// inner lambda copies the rule because it runs after this call has returned.
const auto app = [](FWAppRule r) { return [r](FWRules& rules) { rules.apps["path:/usr/bin/curl"] = r; }; };
// Rows without this function run in learn mode, the default, where an undecided flow is recorded
// as learned instead of asked about.
const auto enforce = [](FWRules& rules) { rules.mode = FWRules::Mode::enforce; };
const auto noProtect = [](FWRules& rules) { rules.useProtectMode = false; };

// Some rows carry a competing signal on purpose. "own app" and "policy allow" both hold a blocked
// score with protect-only on, and neither is blocked. In the country row the verdict "known"
// blocks nothing by itself; its "xx" leads to "Countries" and so to the reason
// "protect:Countries".
TEST(FlowDecisionTest, EveryOutcome) {
  const std::string curl = "path:/usr/bin/curl";
  runCases({
      {"own app", facts("com.sarnvpn.app", "example.com"), {}, scoreOf("blocked", 0), true, FlowDecision{}},
      {"own extension", facts("com.sarnvpn.app.filter", "example.com"), enforce, {}, false, FlowDecision{}},
      {"deny host", facts(curl, "example.com"), app(rule(FWAppRule::Policy::default_, {}, {"example.com"})), {}, false,
       recordOf(FWVerdict::block, "rule:host")},
      {"allow host", facts(curl, "example.com"), app(rule(FWAppRule::Policy::block, {"example.com"})), {}, false,
       recordOf(FWVerdict::allow, "rule:host")},
      {"policy allow", facts(curl, "example.com"), app(rule(FWAppRule::Policy::allow)), scoreOf("blocked", 0), true,
       recordOf(FWVerdict::allow, "rule:app")},
      {"policy block", facts(curl, "example.com"), app(rule(FWAppRule::Policy::block)), {}, false,
       recordOf(FWVerdict::block, "rule:app")},
      {"score blocked", facts(curl, "example.com"), {}, scoreOf("blocked", kNow + 100), false, recordOf(FWVerdict::block, "protect")},
      {"protect-only: the user's deny list", facts(curl, "ads.example.net"), {}, {}, true,
       recordOf(FWVerdict::block, "protect:Your rule"), {}, {"example.net"}},
      {"protect-only: a domain list", facts(curl, "x.tracker.example"), {}, {}, true, recordOf(FWVerdict::block, "protect:Ads")},
      {"protect-only: a network list", facts(curl, "203.0.113.9", "203.0.113.9"), {}, {}, true,
       recordOf(FWVerdict::block, "protect:Bad nets")},
      {"protect-only: a country list", facts(curl, "example.com"), {}, scoreOf("known", kNow + 100, "xx"), true,
       recordOf(FWVerdict::block, "protect:Countries")},
      {"policy ask", facts(curl, "example.com"), app(rule(FWAppRule::Policy::ask)), {}, false, askOf()},
      {"enforce without a rule", facts(curl, "example.com"), enforce, {}, false, askOf()},
      {"learn", facts(curl, "example.com"), {}, {}, false, recordOf(FWVerdict::learned, "learn")},
      {"unknown app in learn mode", facts("unknown", "example.com"), {}, {}, false, recordOf(FWVerdict::learned, "learn")},
      {"an unverified own id is decided like any app", facts("unverified:com.sarnvpn.app", "example.com"), enforce, {}, false,
       askOf()},
  });
}

// Expiry governs scoring, not blocking: a blocked score still blocks at kNow - 100, while a known
// one that expires at kNow is requested again. With protect mode off, one flow hits the score, the
// user's deny entry, the domain, network and country lists together and is still just learned. A
// trusted host skips the protect checks, yet the app's block policy still applies to it.
TEST(FlowDecisionTest, TheEdgesOfTheOrder) {
  const std::string curl = "path:/usr/bin/curl";
  runCases({
      {"a host both denied and allowed is blocked", facts(curl, "example.com"),
       app(rule(FWAppRule::Policy::default_, {"example.com"}, {"example.com"})), {}, false, recordOf(FWVerdict::block, "rule:host")},
      {"a denied host beats policy allow", facts(curl, "www.example.com"),
       app(rule(FWAppRule::Policy::allow, {}, {"example.com"})), {}, false, recordOf(FWVerdict::block, "rule:host")},
      {"protect mode off: no score, list or country check, nothing scored", facts(curl, "x.tracker.example", "203.0.113.9"),
       noProtect, scoreOf("blocked", kNow + 100, "xx"), true, recordOf(FWVerdict::learned, "learn"), {}, {"tracker.example"}},
      {"a trusted host skips the protect checks", facts(curl, "x.tracker.example"), {}, scoreOf("blocked", kNow + 100), true,
       recordOf(FWVerdict::learned, "learn"), {"tracker.example"}},
      {"a trusted host still obeys the app's rule", facts(curl, "x.tracker.example"), app(rule(FWAppRule::Policy::block)), {},
       true, recordOf(FWVerdict::block, "rule:app"), {"tracker.example"}},
      {"a blocked score blocks outside protect-only mode", facts(curl, "example.com"), {}, scoreOf("blocked", kNow + 100), false,
       recordOf(FWVerdict::block, "protect")},
      {"a blocked score blocks after its expiry", facts(curl, "example.com"), {}, scoreOf("blocked", kNow - 100), true,
       recordOf(FWVerdict::block, "protect")},
      {"a suspicious score does not block", facts(curl, "example.com"), {}, scoreOf("suspicious", kNow + 100), false,
       recordOf(FWVerdict::learned, "learn")},
      {"protect-only, a new host: decided by the mode and scored", facts(curl, "new.example"), {}, {}, true,
       recordOf(FWVerdict::learned, "learn", true)},
      {"protect-only, an expired score: scored again", facts(curl, "old.example"), enforce, scoreOf("known", kNow), true,
       askOf(true)},
      {"protect-only, a fresh score: not scored", facts(curl, "fresh.example"), {}, scoreOf("known", kNow + 1), true,
       recordOf(FWVerdict::learned, "learn")},
      {"not protect-only: nothing scored", facts(curl, "new.example"), {}, {}, false, recordOf(FWVerdict::learned, "learn")},
      {"no name: a domain list misses the address", facts(curl, "198.51.100.7", "198.51.100.7"), {}, {}, true,
       recordOf(FWVerdict::learned, "learn", true), {}, {"tracker.example"}},
      {"no name: a network list hits the address", facts(curl, "203.0.113.7", "203.0.113.7"), {}, {}, true,
       recordOf(FWVerdict::block, "protect:Bad nets")},
      {"policy ask in learn mode asks", facts(curl, "example.com"), app(rule(FWAppRule::Policy::ask)), {}, false, askOf()},
      {"UDP is decided like TCP", FlowFacts{curl, 1, "198.51.100.53", "198.51.100.53", 53, true},
       app(rule(FWAppRule::Policy::block)), {}, false, recordOf(FWVerdict::block, "rule:app")},
  });
}

// An entry matches the name itself or a name that ends in a dot plus the entry, so
// "badexample.com" misses "example.com". Name entries are compared without regard to case, but
// "2001:DB8::1" misses the address "2001:db8::1". The address is tried even when the flow has a
// name, and an empty entry does not stop the search before "example.com" behind it.
TEST(FlowDecisionTest, HostMatchingCoversTheNameAndNamesBelowOnly) {
  const struct {
    std::string host;
    std::string address;
    std::vector<std::string> list;
    bool matches;
  } cases[] = {
      {"example.com", "198.51.100.1", {"example.com"}, true},
      {"www.example.com", "198.51.100.1", {"example.com"}, true},
      {"a.b.example.com", "198.51.100.1", {"example.com"}, true},
      {"badexample.com", "198.51.100.1", {"example.com"}, false},
      {"example.com", "198.51.100.1", {"www.example.com"}, false},
      {"www.example.com", "198.51.100.1", {"Example.COM"}, true},
      {"198.51.100.1", "198.51.100.1", {"198.51.100.1"}, true},
      {"name.example", "2001:db8::1", {"2001:db8::1"}, true},
      {"name.example", "2001:db8::1", {"2001:DB8::1"}, false},
      {"example.com", "198.51.100.1", {}, false},
      {"example.com", "198.51.100.1", {"other.example", "", "example.com"}, true},
      {"com", "198.51.100.1", {"example.com"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostMatches(c.host, c.address, c.list), c.matches) << c.host << " / " << c.address << " in " << c.list.size() << " entries";
}

}  // namespace
}  // namespace sarn::filter
