// The firewall's open questions grouped by app, as the Apps page's question bar and the question
// notifications both show them.
#pragma once

#include <FirewallModel/records.hpp>

#include <string>
#include <vector>

namespace sarn::app {

// One app's open questions, oldest first; never empty.
struct AskGroup {
  std::string app;
  std::vector<firewall::FWAsk> asks;
  friend bool operator==(const AskGroup&, const AskGroup&) = default;
};

// Sorted by time with a stable sort (equal times keep the list's order), then grouped by app: the
// groups in the order of each app's oldest question.
std::vector<AskGroup> groupAsks(const std::vector<firewall::FWAsk>& asks);

}  // namespace sarn::app
