/*
 * Builds, installs and removes the iptables filter rules that queue new outgoing tcp and udp
 * connections and copy DNS answers to a log group. For each IP family, applyFilterRules saves the
 * current table, filterRulesScript turns it into a restore script, and that script is loaded.
 * Removal works on the same two chains. Errors from both families are gathered into one string,
 * and an empty string means success.
 */
#include <FilterExtension/filter_rules.hpp>

#include <platform/net_marks.hpp>

#include <fmt/format.h>

namespace sarn::filter {
namespace {

using platform::linux_impl::IpFamily;

std::vector<std::string> ourChains() { return {std::string(kFilterChain), std::string(kFilterDnsChain)}; }

const char* familyName(IpFamily family) { return family == IpFamily::v4 ? "IPv4" : "IPv6"; }

}  // namespace

FilterRuleNumbers defaultRuleNumbers() {
  namespace net = platform::net;
  return {net::kFilterQueue, net::kFilterLogGroup, net::kOwnMark, net::kRefuseMark};
}

// Rule order matters because the first terminating match wins: loopback and packets with the own
// mark return before the refuse and queue rules can see them.
std::string filterRulesScript(IpFamily family, std::string_view saved, const FilterRuleNumbers& n) {
  const bool v4 = family == IpFamily::v4;
  std::string s = "*filter\n";
  // Declaring a chain in a --noflush restore empties it.
  s += fmt::format(":{} - [0:0]\n:{} - [0:0]\n", kFilterChain, kFilterDnsChain);
  // Old jumps are deleted ahead of the inserts at the end of the script, so applying the rules
  // again does not stack a second jump.
  for (const auto& line : platform::linux_impl::jumpDeletions(saved, "filter", ourChains())) s += line + "\n";
  s += fmt::format("-A {} -d {} -j RETURN\n", kFilterChain, v4 ? "127.0.0.0/8" : "::1/128");
  s += fmt::format("-A {} -m mark --mark {:#x} -j RETURN\n", kFilterChain, n.ownMark);
  // This has to precede the general REJECT, or tcp would get the ICMP answer instead of a reset.
  s += fmt::format("-A {} -p tcp -m mark --mark {:#x} -j REJECT --reject-with tcp-reset\n", kFilterChain, n.refuseMark);
  s += fmt::format("-A {} -m mark --mark {:#x} -j REJECT --reject-with {}\n", kFilterChain, n.refuseMark,
                   v4 ? "icmp-admin-prohibited" : "icmp6-adm-prohibited");
  // Without "! CONFIRMED" a retransmitted SYN or a second datagram sent before any reply would
  // be queued again.
  for (const char* protocol : {"tcp", "udp"})
    s += fmt::format("-A {} -p {} -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE --queue-num {} --queue-bypass\n",
                     kFilterChain, protocol, n.queue);
  // NFLOG does not end traversal, so the logged answer still goes on to its receiver.
  s += fmt::format("-A {} -p udp --sport 53 -m conntrack --ctstate ESTABLISHED -j NFLOG --nflog-group {}\n",
                   kFilterDnsChain, n.logGroup);
  s += fmt::format("-I OUTPUT 1 -j {}\n-I INPUT 1 -j {}\nCOMMIT\n", kFilterChain, kFilterDnsChain);
  return s;
}

std::string applyFilterRules(const FilterRuleNumbers& numbers) {
  std::string errors;
  // A failure in one family does not stop the other; two failures read "IPv4: ...; IPv6: ...".
  for (const auto family : {IpFamily::v4, IpFamily::v6}) {
    std::string error;
    const auto saved = platform::linux_impl::saveRules(family, "filter", error);
    if (saved) error = platform::linux_impl::restoreRules(family, filterRulesScript(family, *saved, numbers));
    if (!error.empty()) errors += (errors.empty() ? "" : "; ") + fmt::format("{}: {}", familyName(family), error);
  }
  return errors;
}

std::string removeFilterRules() {
  std::string errors;
  for (const auto family : {IpFamily::v4, IpFamily::v6}) {
    const auto error = platform::linux_impl::removeChains(family, "filter", ourChains());
    if (!error.empty()) errors += (errors.empty() ? "" : "; ") + fmt::format("{}: {}", familyName(family), error);
  }
  return errors;
}

}  // namespace sarn::filter
