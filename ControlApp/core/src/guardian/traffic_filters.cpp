/*
 * Selects the traffic rows that pass a set of filters and builds the display title of a protocol.
 * A row has to pass each filter that is set, and a group left without rows is dropped. Groups and
 * rows keep their input order.
 */
#include <sarnvpn/guardian/traffic_filters.hpp>

#include <sarnsocket/text.hpp>

namespace sarn::app {
namespace {

// A row without a score is never known. The return after the switch lets rows through for a value
// outside the enum.
bool passesKind(const GuardianFlowFacts& row, GuardianTrafficFilter kind) {
  switch (kind) {
    case GuardianTrafficFilter::all: return true;
    case GuardianTrafficFilter::attention: return row.needsAttention();
    case GuardianTrafficFilter::known: return row.score() && row.score()->verdict == "known";
  }
  return true;
}

}  // namespace

std::string_view trimmedBlanks(std::string_view text) {
  // Only spaces and tabs are cut. The result is a view into the caller's text and must not outlive
  // it.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<GuardianGroup> visibleGroups(std::span<const GuardianGroup> groups, const TrafficFilters& filters) {
  const std::string query = ss::text::unicode_lower(trimmedBlanks(filters.query));
  std::vector<GuardianGroup> out;
  for (const auto& group : groups) {
    if (filters.group && *filters.group != group.name) continue;
    // Lower-cased once per group, and only when a row gets as far as the search.
    std::optional<bool> nameMatches;
    GuardianGroup kept{group.name, {}};
    for (const auto& row : group.rows) {
      if (!passesKind(row, filters.kind)) continue;
      if (filters.protocol) {
        const auto& bytes = row.protocols()[guardian_protocol::index(*filters.protocol)];
        // A missing byte count and a count of zero both mean no traffic over this protocol.
        if (!bytes || *bytes == 0) continue;
      }
      if (filters.country && row.country() != filters.country) continue;
      if (!query.empty() && row.flow().host.find(query) == std::string::npos) {
        // The group's name is tried when the host does not match. For example, "mail" keeps each
        // row of a group named "Mail" that passes the other filters, whatever its host.
        if (!nameMatches) nameMatches = ss::text::unicode_lower(group.name).find(query) != std::string::npos;
        if (!*nameMatches) continue;
      }
      kept.rows.push_back(row);
    }
    if (!kept.rows.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::string protocolTitle(GuardianProtocol p, std::span<const GuardianFlowFacts> facts, const kit::Localizer& texts) {
  std::string title = guardian_protocol::title(p, texts);
  if (p != GuardianProtocol::other) return title;
  const auto ports = GuardianFlowFacts::unclassifiedPorts(facts);
  if (ports.empty()) return title;
  title += " (";
  // Names at most three ports: 5000, 5001, 5002 and 5003 add " (5000, 5001, 5002)".
  for (std::size_t i = 0; i < ports.size() && i < 3; ++i) {
    if (i > 0) title += ", ";
    title += std::to_string(ports[i]);
  }
  title += ")";
  return title;
}

}  // namespace sarn::app
