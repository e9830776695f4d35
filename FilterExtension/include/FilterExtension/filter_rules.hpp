// The filter's rules in the kernel's firewall, for IPv4 and IPv6, in chains of its own:
//   SARN-FILTER, first in filter OUTPUT: loopback destinations (by address: proxied flows leave
//     by lo) and the project's own marked sockets pass; packets carrying the refuse mark get a TCP
//     reset or ICMP administratively-prohibited; the first packet of every other new TCP or UDP
//     flow goes to the filter's queue, which lets it through while no filter reads it.
//   SARN-FILTER-DNS, first in filter INPUT: DNS answers (UDP from port 53) are copied to the
//     filter's log group, for the flows' host names.
#pragma once

#include <platform/linux/iptables.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::filter {

inline constexpr std::string_view kFilterChain = "SARN-FILTER";
inline constexpr std::string_view kFilterDnsChain = "SARN-FILTER-DNS";

struct FilterRuleNumbers {
  std::uint16_t queue;
  std::uint16_t logGroup;
  std::uint32_t ownMark;
  std::uint32_t refuseMark;
};
// The numbers of the platform's table.
FilterRuleNumbers defaultRuleNumbers();

// One restore transaction for a family: the previous run's jumps (found in `saved`, the family's
// filter table as iptables-save prints it) deleted, both chains emptied and filled, and one jump
// to each put first in OUTPUT and INPUT.
std::string filterRulesScript(platform::linux_impl::IpFamily family, std::string_view saved, const FilterRuleNumbers& numbers);

// Installs the rules for both families. Empty on success, else why not (each family's reason).
std::string applyFilterRules(const FilterRuleNumbers& numbers);
// Removes the chains and every jump to them, for both families. Empty on success.
std::string removeFilterRules();

}  // namespace sarn::filter
