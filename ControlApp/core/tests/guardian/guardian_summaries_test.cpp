// Summaries over destination facts: attention rank and order, the worst verdict word, bytes and
// connections per class and per country with their ties, the IPv6 share, unclassified ports, and
// the summary line in English and German.
#include <sarnvpn/guardian/guardian_facts.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <limits>

namespace guardian_summaries_test {

using namespace sarn::app;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianScore;
using Row = GuardianFlowFacts::ProtocolRow;
using CountryRow = GuardianFlowFacts::CountryRow;
using P = GuardianProtocol;

// Two of these added together would overflow a signed 64-bit integer, which is undefined
// behaviour, so the sums fed with it have to stop at this value.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Destinations described in a line each; flows and scores live as long as the fixture.
struct Dest {
  // The cases name fields with designated initializers, which C++ accepts only in declaration
  // order, so moving a field breaks the tables below.
  std::string host = "d.example";
  std::int64_t bytes = 0;
  std::optional<std::string> verdict;  // none: unscored
  std::int64_t blocked = 0;
  bool unusual = false;
  // Reaches the facts only together with a verdict, because make() stores it in the score.
  bool rare = false;
  // scoreCC, like rare, is dropped when there is no verdict; flowCC goes to the flow and is there
  // either way.
  std::optional<std::string> scoreCC, flowCC;
  std::int64_t connections = 0, udpConnections = 0;
  // Port number to bytes, kept apart for TCP and UDP because the same port can fall in different
  // classes: 443 is https over TCP and quic over UDP.
  std::map<std::int64_t, std::int64_t> tcp, udp;
};

// Facts are built from a reference to a flow and a pointer to a score. A deque keeps references to
// its elements valid while it grows at the end, so a second make() on the same fixture leaves
// earlier facts usable; a vector could move the elements away. Keep the fixture alive as long as
// its facts.
class Fixture {
 public:
  std::vector<GuardianFlowFacts> make(const std::vector<Dest>& dests) {
    std::vector<GuardianFlowFacts> out;
    for (const auto& d : dests) {
      auto& f = flows_.emplace_back();
      f.host = d.host;
      f.bytesDown = d.bytes;
      f.blocked = d.blocked;
      f.unusual = d.unusual;
      f.cc = d.flowCC;
      f.connections = d.connections;
      f.udpConnections = d.udpConnections;
      f.portBytes = d.tcp;
      f.udpPortBytes = d.udp;
      // A null score stands for an unscored destination, which differs from a score whose verdict
      // is "clear" or "known".
      const GuardianScore* score = nullptr;
      if (d.verdict) {
        auto& s = scores_.emplace_back();
        s.host = d.host;
        s.verdict = *d.verdict;
        s.cc = d.scoreCC;
        if (d.rare) s.seenBy = "rare";
        score = &s;
      }
      out.emplace_back(f, score);
    }
    return out;
  }

 private:
  std::deque<GuardianFlow> flows_;
  std::deque<GuardianScore> scores_;
};

// An empty list still gives definite answers: the word is "clear", the leaders are absent rather
// than some default class or country, and the share is 0 even with a positive total.
TEST(GuardianSummaries, NoDestinations) {
  const std::span<const GuardianFlowFacts> none;
  EXPECT_FALSE(GuardianFlowFacts::anyNeedsAttention(none));
  EXPECT_TRUE(GuardianFlowFacts::needingAttention(none).empty());
  EXPECT_EQ(GuardianFlowFacts::worstVerdictWord(none), "clear");
  EXPECT_TRUE(GuardianFlowFacts::byProtocol(none).empty());
  EXPECT_TRUE(GuardianFlowFacts::connectionsByCountry(none).empty());
  EXPECT_FALSE(GuardianFlowFacts::leadingProtocol(none));
  EXPECT_FALSE(GuardianFlowFacts::leadingCountry(none));
  EXPECT_TRUE(GuardianFlowFacts::unclassifiedPorts(none).empty());
  EXPECT_EQ(GuardianFlowFacts::ipv6Share(none, 100), 0.0);
}

// Rank and need are separate answers. Rank 0 takes rare and unusual together, 1 blocked, 2
// suspicious, 3 the rest, and rank 3 holds destinations that need attention as well as ones that
// don't: "known" alone does not, while "known" and rare does. The word "Blocked" with a capital is
// not the blocked verdict, so that case gets rank 3 and needs attention only for being rare.
TEST(GuardianSummaries, AttentionRankAndNeed) {
  struct Case {
    const char* name;
    Dest d;
    int rank;
    bool needs;
  } cases[] = {
      {"rare, known and unusual", {.verdict = "known", .unusual = true, .rare = true}, 0, true},
      {"rare and known, not unusual", {.verdict = "known", .rare = true}, 3, true},
      {"unscored and unusual", {.unusual = true}, 3, true},
      {"unscored, blocked twice", {.blocked = 2}, 1, true},
      {"verdict blocked", {.verdict = "blocked"}, 1, true},
      {"suspicious", {.verdict = "suspicious"}, 2, true},
      {"known", {.verdict = "known"}, 3, false},
      {"known but blocked", {.verdict = "known", .blocked = 1}, 1, true},
      {"unscored", {}, 3, false},
      {"negative blocked count", {.blocked = -3}, 3, false},
      {"rare only through a score", {.verdict = "Blocked", .rare = true}, 3, true},
      {"unusual and rare unscored is not rare", {.unusual = true, .rare = true}, 3, true},
  };
  for (const auto& c : cases) {
    Fixture fx;
    const auto facts = fx.make({c.d});
    EXPECT_EQ(facts[0].attentionRank(), c.rank) << c.name;
    EXPECT_EQ(facts[0].needsAttention(), c.needs) << c.name;
    // With a single destination the answer for the list has to equal the destination's own.
    EXPECT_EQ(GuardianFlowFacts::anyNeedsAttention(facts), c.needs) << c.name;
  }
}

// Rank comes first, then more bytes, then the order given. With 1 byte rare-unusual still leads,
// and blocked-big (500) goes before the two blocked hosts with 10 bytes. Those two keep their
// input order although the second was blocked 4 times, so the blocked count is no tie-breaker. The
// same holds for unusual-only and rare-only at 50 bytes each; "fine" is left out despite its 999.
TEST(GuardianSummaries, AttentionOrder) {
  Fixture fx;
  const auto facts = fx.make({
      {.host = "fine", .bytes = 999, .verdict = "known"},
      {.host = "blocked-small", .bytes = 10, .blocked = 1},
      {.host = "unusual-only", .bytes = 50, .unusual = true},
      {.host = "blocked-big", .bytes = 500, .verdict = "blocked"},
      {.host = "suspicious", .bytes = 1, .verdict = "suspicious"},
      {.host = "rare-unusual", .bytes = 1, .verdict = "known", .unusual = true, .rare = true},
      {.host = "rare-only", .bytes = 50, .verdict = "clear", .rare = true},
      {.host = "blocked-small-2", .bytes = 10, .blocked = 4},
  });
  std::vector<std::string> hosts;
  for (const auto& f : GuardianFlowFacts::needingAttention(facts)) hosts.push_back(f.flow().host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"rare-unusual", "blocked-big", "blocked-small", "blocked-small-2",
                                             "suspicious", "unusual-only", "rare-only"}));
}

// A word outside the ranking counts no worse than "clear", so between "odd" and an unscored
// destination the first one given decides, as the first two cases show by swapping them. A blocked
// count above zero makes the destination "blocked" whatever its verdict says.
TEST(GuardianSummaries, WorstVerdictWord) {
  struct Case {
    const char* name;
    std::vector<Dest> dests;
    std::string want;
  } cases[] = {
      {"unranked word first", {{.verdict = "odd"}, {}}, "odd"},
      {"unscored first", {{}, {.verdict = "odd"}}, "clear"},
      {"known beats clear", {{}, {.verdict = "known"}}, "known"},
      {"suspicious beats known", {{.verdict = "known"}, {.verdict = "suspicious"}}, "suspicious"},
      {"blocked count", {{.verdict = "suspicious"}, {.verdict = "known", .blocked = 1}}, "blocked"},
      {"blocked verdict", {{.verdict = "odd"}, {.verdict = "blocked"}, {.verdict = "suspicious"}}, "blocked"},
      {"empty verdict word", {{.verdict = ""}}, ""},
  };
  for (const auto& c : cases) {
    Fixture fx;
    EXPECT_EQ(GuardianFlowFacts::worstVerdictWord(fx.make(c.dests)), c.want) << c.name;
  }
}

// Bytes go to the class of each port, but all connections of a destination, TCP and UDP added, go
// to its main class, the one with the most bytes. Host a puts 2 + 1 = 3 on https and none on quic;
// host d puts its 1 on other, as 60 bytes beat 40. Classes with 0 bytes keep a row, which is how
// ssh shows 5 connections.
TEST(GuardianSummaries, BytesAndConnectionsPerClass) {
  Fixture fx;
  const auto facts = fx.make({
      {.host = "a", .connections = 2, .udpConnections = 1, .tcp = {{443, 100}, {22, 0}}, .udp = {{443, 40}}},
      {.host = "b", .connections = 5, .tcp = {{22, 0}}},                   // main class ssh at 0 bytes
      {.host = "c", .connections = 7, .udpConnections = 7},                // no classes: no connections
      {.host = "d", .connections = 1, .tcp = {{53, 40}}, .udp = {{9999, 60}}},  // main other
  });
  EXPECT_EQ(GuardianFlowFacts::byProtocol(facts), (std::vector<Row>{
                                                      {P::https, 100, 3},
                                                      {P::other, 60, 1},
                                                      {P::quic, 40, 0},  // ties with dns: reached first
                                                      {P::dns, 40, 0},
                                                      {P::ssh, 0, 5},
                                                  }));
  EXPECT_EQ(GuardianFlowFacts::leadingProtocol(facts), P::https);

  // Equal bytes: the class met first leads, and the leader and the first row have to agree.
  Fixture tie;
  const auto tied = tie.make({{.host = "x", .tcp = {{53, 5}}}, {.host = "y", .tcp = {{443, 5}}}});
  EXPECT_EQ(GuardianFlowFacts::leadingProtocol(tied), P::dns);
  EXPECT_EQ(GuardianFlowFacts::byProtocol(tied).front().proto, P::dns);

  // Both bytes (kMax twice) and connections (kMax twice, then 1 more) pass the 64-bit range and
  // have to stay at kMax instead of wrapping to a negative number.
  Fixture big;
  const auto huge = big.make({{.connections = kMax, .udpConnections = kMax, .tcp = {{443, kMax}}},
                              {.connections = 1, .tcp = {{443, kMax}}}});
  EXPECT_EQ(GuardianFlowFacts::byProtocol(huge), (std::vector<Row>{{P::https, kMax, kMax}}));
}

// The score's country wins over the flow's and is upper-cased, while the flow's is taken as it
// stands, so "DE" and "de" are two rows. A destination counts at least one connection: DE gets 1
// for host a plus 2 for host c, and the -9 of host f becomes 1. Host d brings US its 4 UDP
// connections.
TEST(GuardianSummaries, Countries) {
  Fixture fx;
  const auto facts = fx.make({
      {.host = "a", .bytes = 10, .verdict = "known", .scoreCC = "de", .connections = 0},  // counts DE once
      {.host = "b", .bytes = 50, .flowCC = "de", .connections = 3},                          // "de", apart
      {.host = "c", .bytes = 30, .verdict = "known", .scoreCC = "DE", .flowCC = "US", .connections = 2},
      {.host = "d", .bytes = 35, .verdict = "known", .flowCC = "US", .udpConnections = 4},  // no score cc
      {.host = "e", .bytes = 999},                                                           // no country
      {.host = "f", .bytes = 5, .flowCC = "\xC3\xA9X", .connections = -9},
  });
  EXPECT_EQ(GuardianFlowFacts::connectionsByCountry(facts),
            (std::vector<CountryRow>{{"US", 4}, {"DE", 3}, {"de", 3}, {"\xC3\xA9X", 1}}));
  // The leader goes by bytes, not connections: "de" has 50, DE 10 + 30 = 40 and US 35, although US
  // heads the rows above.
  EXPECT_EQ(GuardianFlowFacts::leadingCountry(facts), "de");

  // At 5 bytes each the country given first wins, not the alphabetically first.
  Fixture tie;
  EXPECT_EQ(GuardianFlowFacts::leadingCountry(tie.make({{.bytes = 5, .flowCC = "NL"}, {.bytes = 5, .flowCC = "FR"}})),
            "NL");
  EXPECT_FALSE(GuardianFlowFacts::leadingCountry(tie.make({{.bytes = 5}})));
}

TEST(GuardianSummaries, IPv6ShareAndPorts) {
  Fixture fx;
  const auto facts = fx.make({
      {.host = "2001:db8::1", .bytes = 30, .tcp = {{143, 1}, {25, 1}}},
      {.host = "192.0.2.1", .bytes = 70, .tcp = {{110, 1}, {25, 1}, {8080, 1}}, .udp = {{110, 1}}},
  });
  // The caller supplies the total; the function adds only the bytes of hosts that are IPv6
  // literals, here 30 of 100. A total of zero or less gives 0 instead of a division, and a total
  // smaller than the sum gives a share above 1.
  EXPECT_EQ(GuardianFlowFacts::ipv6Share(facts, 100), 0.3);
  EXPECT_EQ(GuardianFlowFacts::ipv6Share(facts, 0), 0.0);
  EXPECT_EQ(GuardianFlowFacts::ipv6Share(facts, -5), 0.0);
  EXPECT_EQ(GuardianFlowFacts::ipv6Share(facts, 10), 3.0);  // not clamped
  // 25, 110 and 143 are mail; only the UDP 110 is mail too, so 8080 alone is unclassified.
  EXPECT_EQ(GuardianFlowFacts::unclassifiedPorts(facts), (std::vector<std::int64_t>{8080}));
  // Ports come back ascending and once each, although 9000 occurs over both TCP and UDP. Port 80
  // is listed because it was used over UDP.
  const auto others = fx.make({{.tcp = {{9000, 1}, {7000, 1}}}, {.udp = {{80, 1}, {9000, 1}}}});
  EXPECT_EQ(GuardianFlowFacts::unclassifiedPorts(others), (std::vector<std::int64_t>{80, 7000, 9000}));
}

TEST(GuardianSummaries, SummaryLine) {
  sarn::platform::testing::TempDir dir("sarn-summary-line");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the localizers below are made.
  std::ofstream(dir / "de.json") << R"({"ask_world_mostly": "Überwiegend %@.", "traffic_needs_attention": "%lld brauchen Aufmerksamkeit"})";
  std::ofstream(dir / "ja.json") << R"({"ask_world_mostly": "\u3002主に%@。"})";
  // No en.json is written, so English comes from the built-in texts; ja.json lacks the attention
  // text, which therefore appears in English.
  const sarn::kit::Localizer en(dir.path(), {"en"}), de(dir.path(), {"de"}), ja(dir.path(), {"ja"});
  const sarn::kit::LocaleFormats enUS("en_US"), deDE("de_DE"), jaJP("ja_JP");
  auto groups = [](std::vector<std::string> names) {
    std::vector<GuardianGroup> out;
    for (auto& n : names) out.push_back({std::move(n), {}});
    return out;
  };
  Fixture fx;
  const auto two = fx.make({{.blocked = 1}, {.verdict = "suspicious"}, {.verdict = "known"}});
  // Enough destinations for the count to need a thousands separator, which differs between the two
  // locales: 12,345 and 12.345.
  std::vector<Dest> many(12345, Dest{.unusual = true});
  const auto lots = fx.make(many);
  const std::string dot = " \u00B7 ";
  // The line joins two parts with the dot. At most three group names are used, and full stops are
  // cut from the ends of the first part only: "x." keeps its stop in the middle, "y.." loses both,
  // and "Nothing needs attention." stays whole.
  struct Case {
    const char* name;
    // A view into two or lots, which have to outlive the table.
    std::span<const GuardianFlowFacts> facts;
    std::vector<GuardianGroup> groups;
    const sarn::kit::Localizer& texts;
    const sarn::kit::LocaleFormats& formats;
    std::string want;
  } cases[] = {
      {"nothing at all", {}, {}, en, enUS, "Nothing needs attention."},
      {"two groups, two need attention", two, groups({"a", "b"}), en, enUS, "Mostly a and b" + dot + "2 needs attention"},
      {"one group", {}, groups({"a"}), en, enUS, "Mostly a" + dot + "Nothing needs attention."},
      {"only the first three", two, groups({"a", "b", "c", "d"}), en, enUS,
       "Mostly a, b, and c" + dot + "2 needs attention"},
      {"names ending in stops lose them at the end", {}, groups({"x.", "y.."}), en, enUS,
       "Mostly x. and y" + dot + "Nothing needs attention."},
      {"grouped count", lots, groups({"a"}), en, enUS, "Mostly a" + dot + "12,345 needs attention"},
      {"German", lots, groups({"a", "b", "c"}), de, deDE,
       "Überwiegend a, b und c" + dot + "12.345 brauchen Aufmerksamkeit"},
      {"ideographic stops at both ends", {}, groups({"a", "b"}), ja, jaJP,
       "主にa、b" + dot + "Nothing needs attention."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GuardianFlowFacts::summaryLine(c.facts, c.groups, c.texts, c.formats), c.want) << c.name;
}

}  // namespace guardian_summaries_test
