// What the destination list shows: the groups and rows that pass the search and the group, kind,
// class and country filters; and the title of a class, which for `other` names up to three of the
// ports behind it. Other names: filteredGroups (visibleGroups), classLabel (protocolTitle).
#pragma once

#include <SarnVPNKit/localizer.hpp>
#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/guardian_protocol.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sarn::app {

enum class GuardianTrafficFilter { all, attention, known };

// The traffic model's filters as one value.
struct TrafficFilters {
  std::optional<std::string> group;
  std::optional<GuardianProtocol> protocol;
  std::optional<std::string> country;
  GuardianTrafficFilter kind = GuardianTrafficFilter::all;
  std::string query;
};

// Spaces and tabs off both ends; line ends stay (and so keep a host from matching anything).
std::string_view trimmedBlanks(std::string_view text);

// The groups, in order, with only their passing rows (in order); groups left empty are dropped.
std::vector<GuardianGroup> visibleGroups(std::span<const GuardianGroup> groups, const TrafficFilters& filters);

// The class's title; for `other`, "Other (25, 110, 143)" with the three lowest unclassified ports
// of the destinations, when they have any.
std::string protocolTitle(GuardianProtocol p, std::span<const GuardianFlowFacts> facts, const kit::Localizer& texts);

}  // namespace sarn::app
