// The verdict for a new flow from its facts and the filter's state, with no side effects: own
// apps pass, then the app's rule, then the protect checks, then the app's policy and the mode.
#pragma once

#include <FilterExtension/protect.hpp>
#include <FirewallModel/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::filter {

struct FlowFacts {
  std::string app;      // flows::SourceAppIdentity's text
  std::int32_t pid = 0;
  std::string address;  // the remote address, numeric
  std::string host;     // a name for it, lower case, or the address
  std::int64_t port = 0;
  bool udp = false;
};

// Copies of the filter's state taken for one decision.
struct DecisionInputs {
  const firewall::FWRules& rules;
  std::optional<ProtectScore> score;  // the score held for the host
  bool selfProtect = false;           // protect-only mode in force
  const ProtectListMatcher* lists = nullptr;
  const std::vector<std::string>& userAllow;
  const std::vector<std::string>& userDeny;
  double now = 0;  // seconds since 1970
};

struct FlowDecision {
  enum class Kind {
    pass,    // allowed, not recorded (the project's own apps)
    record,  // `verdict` and `reason` are logged; block refuses the flow, the others allow it
    ask,     // the user is asked while the flow waits
  };
  Kind kind = Kind::pass;
  firewall::FWVerdict verdict = firewall::FWVerdict::allow;
  std::string reason;
  // Protect-only mode knows nothing fresh about the host: it goes to the scorer.
  bool scoreHost = false;

  friend bool operator==(const FlowDecision&, const FlowDecision&) = default;
};

FlowDecision decideFlow(const FlowFacts& facts, std::string_view ownPrefix, const DecisionInputs& inputs);

// An entry matches the host itself (case aside), every name below it ("." and the entry at the
// end), or, exactly as written, the address. The first matching entry decides.
bool hostMatches(std::string_view host, std::string_view address, const std::vector<std::string>& list);

// The app's own rule: its deny hosts, its allow hosts, then policy allow or block.
std::optional<std::pair<firewall::FWVerdict, std::string>> appRuleVerdict(std::string_view app, std::string_view host,
                                                                          std::string_view address,
                                                                          const firewall::FWRules& rules);

}  // namespace sarn::filter
