/*
 * Decides what happens to one flow, using only the facts and inputs passed in. decideFlow tries
 * the app's own rule first, then the protect checks, and the first hit gives a recorded verdict.
 * What is left becomes a question or a learned flow, depending on the app's policy and the mode.
 * hostMatches is the shared comparison behind both the app rules and the user's protect lists.
 */
#include <FilterExtension/flow_decision.hpp>

#include <FirewallFlows/source_app_identity.hpp>
#include <FirewallModel/names.hpp>

#include <algorithm>

namespace sarn::filter {
namespace {

using firewall::FWAppRule;
using firewall::FWRules;
using firewall::FWVerdict;
namespace reasons = firewall::reasons;

// Only `entry` is folded to lower case; the host must already be lower-case or it will not match.
bool equalsLower(std::string_view lowerHost, std::string_view entry) {
  return lowerHost.size() == entry.size() &&
         std::equal(entry.begin(), entry.end(), lowerHost.begin(), [](char e, char h) {
           return (e >= 'A' && e <= 'Z' ? static_cast<char>(e - 'A' + 'a') : e) == h;
         });
}

FlowDecision recorded(FWVerdict verdict, std::string reason) {
  return FlowDecision{FlowDecision::Kind::record, verdict, std::move(reason), false};
}

}  // namespace

// An entry matches the host itself, names below it, or the exact address text. For "a.example.com"
// and "example.com" the byte at 13 - 11 - 1 = 1 is the dot, so it matches; "badexample.com" has
// "d" at that place and does not.
bool hostMatches(std::string_view host, std::string_view address, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (equalsLower(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalsLower(host.substr(host.size() - entry.size()), entry))
      return true;
    if (entry == address) return true;
  }
  return false;
}

// Denied hosts beat allowed hosts, and both beat the app's general policy. An empty result means
// either no rule for the app or a policy that settles nothing here, such as ask.
std::optional<std::pair<FWVerdict, std::string>> appRuleVerdict(std::string_view app, std::string_view host,
                                                                std::string_view address, const FWRules& rules) {
  const auto it = rules.apps.find(std::string(app));
  if (it == rules.apps.end()) return std::nullopt;
  const FWAppRule& rule = it->second;
  if (hostMatches(host, address, rule.denyHosts)) return std::pair{FWVerdict::block, std::string(reasons::ruleHost)};
  if (hostMatches(host, address, rule.allowHosts)) return std::pair{FWVerdict::allow, std::string(reasons::ruleHost)};
  if (rule.policy == FWAppRule::Policy::allow) return std::pair{FWVerdict::allow, std::string(reasons::ruleApp)};
  if (rule.policy == FWAppRule::Policy::block) return std::pair{FWVerdict::block, std::string(reasons::ruleApp)};
  return std::nullopt;
}

FlowDecision decideFlow(const FlowFacts& facts, std::string_view ownPrefix, const DecisionInputs& in) {
  // "unverified:" identities never pass here.
  if (flows::isOwnIdentifier(facts.app, ownPrefix)) return FlowDecision{};

  if (auto rule = appRuleVerdict(facts.app, facts.host, facts.address, in.rules))
    return recorded(rule->first, std::move(rule->second));

  bool scoreHost = false;
  if (in.rules.useProtectMode) {
    // The user's allow entry skips the protect checks only; the flow can still end as a question
    // below.
    const bool trusted = hostMatches(facts.host, facts.address, in.userAllow);
    // A "blocked" score blocks in every mode and whatever its age.
    if (!trusted && in.score && in.score->verdict == "blocked") return recorded(FWVerdict::block, std::string(reasons::protect));
    if (in.selfProtect && !trusted) {
      if (hostMatches(facts.host, facts.address, in.userDeny))
        return recorded(FWVerdict::block, std::string(reasons::protectUserRule));
      if (in.lists) {
        if (auto list = in.lists->match(facts.host, facts.address))
          return recorded(FWVerdict::block, std::string(reasons::protectListPrefix) + *list);
        // The score's country is used even when the score has expired.
        if (in.score && in.score->cc)
          if (auto list = in.lists->countryList(*in.score->cc))
            return recorded(FWVerdict::block, std::string(reasons::protectListPrefix) + *list);
      }
      // Asks for a new score when there is none or its time is up; expiry counts from the exact
      // moment `now` equals `expires`.
      scoreHost = !in.score || in.now >= in.score->expires;
    }
  }

  // Looked up again because appRuleVerdict returns the same empty result for "no rule" and "ask".
  // An ask policy leads to a question even outside enforce mode.
  const auto it = in.rules.apps.find(facts.app);
  const bool policyAsk = it != in.rules.apps.end() && it->second.policy == FWAppRule::Policy::ask;
  FlowDecision decision;
  if (policyAsk || in.rules.mode == FWRules::Mode::enforce) {
    decision.kind = FlowDecision::Kind::ask;
  } else {
    decision = recorded(FWVerdict::learned, std::string(reasons::learn));
  }
  decision.scoreHost = scoreHost;
  return decision;
}

}  // namespace sarn::filter
