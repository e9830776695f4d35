/*
 * Feeds a saved iptables filter table to the script generator and checks the resulting restore
 * script as a list of lines, once per IP family. Order matters as much as presence, because
 * iptables stops at the first rule that returns, rejects or queues a packet: the tcp-reset
 * refusal, for instance, has to precede the general ICMP one.
 */
#include <FilterExtension/filter_rules.hpp>

#include <platform/testing/rule_scripts.hpp>

#include <gtest/gtest.h>

namespace sarn::filter {
namespace {

using platform::linux_impl::IpFamily;
using namespace sarn::testing;

TEST(FilterRulesTest, OneTransactionReplacesAPreviousRunsChains) {
  // The leftovers cover a jump present twice, a stale DROP inside the chain and a foreign tcp
  // ACCEPT.
  const std::string saved =
      "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:SARN-FILTER - [0:0]\n:SARN-FILTER-DNS - [0:0]\n"
      "-A INPUT -j SARN-FILTER-DNS\n-A OUTPUT -p tcp -j ACCEPT\n-A OUTPUT -j SARN-FILTER\n-A OUTPUT -j SARN-FILTER\n"
      "-A SARN-FILTER -j DROP\nCOMMIT\n";
  const auto numbers = defaultRuleNumbers();
  platform::testing::forEachFamily([&](IpFamily family, bool v4) {
    const auto lines = linesOf(filterRulesScript(family, saved, numbers));
    // Stops this family's pass early, since front() and back() on an empty vector are undefined.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "*filter");
    EXPECT_EQ(lines.back(), "COMMIT");
    // The chains are declared (emptied) and the old jumps deleted before anything is added.
    const std::string firstAdd = v4 ? "-A SARN-FILTER -d 127.0.0.0/8 -j RETURN" : "-A SARN-FILTER -d ::1/128 -j RETURN";
    EXPECT_EQ(inOrder(lines, {":SARN-FILTER - [0:0]", firstAdd}), "");
    EXPECT_EQ(inOrder(lines, {":SARN-FILTER-DNS - [0:0]", firstAdd}), "");
    EXPECT_EQ(inOrder(lines, {"-D INPUT -j SARN-FILTER-DNS", firstAdd}), "");
    // Each -D removes a single matching rule, so the two saved OUTPUT jumps need two deletions.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-D OUTPUT -j SARN-FILTER"), 2);
    // indexOf gives lines.size() for an absent line, so equality means missing and less-than means
    // present.
    EXPECT_EQ(indexOf(lines, "-D OUTPUT -p tcp -j ACCEPT"), lines.size()) << "others' rules stay";
    // Loopback and own marks first, then the refusals, then the queue.
    EXPECT_EQ(inOrder(lines, {firstAdd, "-A SARN-FILTER -m mark --mark 0x53524e -j RETURN",
                              "-A SARN-FILTER -p tcp -m mark --mark 0x535246 -j REJECT --reject-with tcp-reset",
                              std::string("-A SARN-FILTER -m mark --mark 0x535246 -j REJECT --reject-with ") +
                                  (v4 ? "icmp-admin-prohibited" : "icmp6-adm-prohibited"),
                              "-A SARN-FILTER -p tcp -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE "
                              "--queue-num 7401 --queue-bypass",
                              "-A SARN-FILTER -p udp -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE "
                              "--queue-num 7401 --queue-bypass"}),
              "");
    EXPECT_LT(indexOf(lines, "-A SARN-FILTER-DNS -p udp --sport 53 -m conntrack --ctstate ESTABLISHED -j NFLOG --nflog-group 7403"),
              lines.size());
    // Position 1 puts the jump ahead of the saved tcp ACCEPT, which would otherwise let TCP
    // through before the chain is reached.
    EXPECT_LT(indexOf(lines, "-I OUTPUT 1 -j SARN-FILTER"), lines.size());
    EXPECT_LT(indexOf(lines, "-I INPUT 1 -j SARN-FILTER-DNS"), lines.size());
  });
}

}  // namespace
}  // namespace sarn::filter
