#include <FilterExtension/filter_rules.hpp>

#include <gtest/gtest.h>

namespace sarn::filter {
namespace {

using platform::linux_impl::IpFamily;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? lines.size() : static_cast<std::size_t>(it - lines.begin());
}

TEST(FilterRulesTest, OneTransactionReplacesAPreviousRunsChains) {
  const std::string saved =
      "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:SARN-FILTER - [0:0]\n:SARN-FILTER-DNS - [0:0]\n"
      "-A INPUT -j SARN-FILTER-DNS\n-A OUTPUT -p tcp -j ACCEPT\n-A OUTPUT -j SARN-FILTER\n-A OUTPUT -j SARN-FILTER\n"
      "-A SARN-FILTER -j DROP\nCOMMIT\n";
  const auto numbers = defaultRuleNumbers();
  for (const auto family : {IpFamily::v4, IpFamily::v6}) {
    const bool v4 = family == IpFamily::v4;
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const auto lines = linesOf(filterRulesScript(family, saved, numbers));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "*filter");
    EXPECT_EQ(lines.back(), "COMMIT");
    // The chains are declared (emptied) and the old jumps deleted before anything is added.
    const auto declared = indexOf(lines, ":SARN-FILTER - [0:0]");
    const auto firstAdd = indexOf(lines, v4 ? "-A SARN-FILTER -d 127.0.0.0/8 -j RETURN" : "-A SARN-FILTER -d ::1/128 -j RETURN");
    EXPECT_LT(declared, firstAdd);
    EXPECT_LT(indexOf(lines, ":SARN-FILTER-DNS - [0:0]"), firstAdd);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-D OUTPUT -j SARN-FILTER"), 2);
    EXPECT_LT(indexOf(lines, "-D INPUT -j SARN-FILTER-DNS"), firstAdd);
    EXPECT_EQ(indexOf(lines, "-D OUTPUT -p tcp -j ACCEPT"), lines.size()) << "others' rules stay";
    // Loopback and own marks first, then the refusals, then the queue.
    const auto own = indexOf(lines, "-A SARN-FILTER -m mark --mark 0x53524e -j RETURN");
    const auto reset = indexOf(lines, "-A SARN-FILTER -p tcp -m mark --mark 0x535246 -j REJECT --reject-with tcp-reset");
    const auto icmp = indexOf(lines, std::string("-A SARN-FILTER -m mark --mark 0x535246 -j REJECT --reject-with ") +
                                         (v4 ? "icmp-admin-prohibited" : "icmp6-adm-prohibited"));
    const auto tcp = indexOf(lines, "-A SARN-FILTER -p tcp -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE "
                                    "--queue-num 7401 --queue-bypass");
    const auto udp = indexOf(lines, "-A SARN-FILTER -p udp -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE "
                                    "--queue-num 7401 --queue-bypass");
    EXPECT_LT(firstAdd, own);
    EXPECT_LT(own, reset);
    EXPECT_LT(reset, icmp);
    EXPECT_LT(icmp, tcp);
    EXPECT_LT(tcp, udp);
    EXPECT_LT(udp, lines.size());
    EXPECT_LT(indexOf(lines, "-A SARN-FILTER-DNS -p udp --sport 53 -m conntrack --ctstate ESTABLISHED -j NFLOG --nflog-group 7403"),
              lines.size());
    EXPECT_LT(indexOf(lines, "-I OUTPUT 1 -j SARN-FILTER"), lines.size());
    EXPECT_LT(indexOf(lines, "-I INPUT 1 -j SARN-FILTER-DNS"), lines.size());
  }
}

}  // namespace
}  // namespace sarn::filter
