// The destination list's filters over built groups, and the title of a class with its ports.
#include <sarnvpn/guardian/traffic_filters.hpp>

#include <gtest/gtest.h>

namespace traffic_filters_test {

using namespace sarn::app;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianScore;
using sarn::kit::GuardianScoreCache;
using Filter = GuardianTrafficFilter;

// Checks which destinations pass the traffic list's filters and how a protocol class is titled
// with its ports. The fixture turns six hand-made flows and a small score cache into grouped facts
// before each test; shown() then flattens what visibleGroups lets through into one string, so a
// table row compares groups, hosts and their order in one go. The title test builds a second set
// of flows against the same cache and also passes slices of the fixture's facts. The two builders
// set just the fields most cases vary, and SetUp patches the others by index before the facts are
// built.
GuardianFlow flow(std::string host, std::int64_t bytes, std::map<std::int64_t, std::int64_t> tcp = {}) {
  GuardianFlow f;
  f.host = std::move(host);
  f.bytesDown = bytes;
  f.portBytes = std::move(tcp);
  return f;
}

GuardianScore score(std::string verdict, std::optional<std::string> service, std::optional<std::string> cc) {
  GuardianScore s;
  s.verdict = std::move(verdict);
  s.service = std::move(service);
  s.cc = std::move(cc);
  return s;
}

class TrafficFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache.entries.emplace("known.svc.test", score("known", "Svc Known", "de"));
    cache.entries.emplace("rare.svc.test", score("clear", "Svc Known", std::nullopt));
    // The verdict here is "clear", so this mark is what lets the host pass the attention filter.
    cache.entries["rare.svc.test"].seenBy = "rare";
    // With neither service nor country in the score, the group is named after the host and the
    // country comes from the flow.
    cache.entries.emplace("nocc.example", score("known", std::nullopt, std::nullopt));
    // known.svc.test has port 443 with 0 bytes, so the https filter must weigh bytes, not the
    // port's presence. The last two flows have no ports at all and are still expected under https.
    flows = {flow("WWW.shop.example", 50, {{443, 50}}), flow("cdn.shop.example", 20, {{80, 20}}),
             flow("known.svc.test", 40, {{443, 0}, {8080, 40}}), flow("rare.svc.test", 30, {{443, 30}}),
             flow("nocc.example", 5), flow("192.0.2.7", 1)};
    // These indexes follow the order of the list above, so a flow inserted there shifts them. The
    // patches must precede build(), which works from the flows as they are then.
    flows[1].blocked = 1;
    flows[1].cc = "de";
    flows[4].cc = "US";
    flows[4].unusual = true;
    flows[5].cc = "DE";
    built = GuardianFlowFacts::build(flows, cache);
  }

  // "group: host host; group: host" of what passes.
  std::string shown(const TrafficFilters& f) const {
    std::string out;
    for (const auto& g : visibleGroups(built.groups, f)) {
      if (!out.empty()) out += "; ";
      out += g.name + ":";
      for (const auto& r : g.rows) out += " " + r.flow().host;
    }
    return out;
  }

  GuardianScoreCache cache;
  std::vector<GuardianFlow> flows;
  GuardianFacts built;
};

TEST_F(TrafficFiltersTest, Table) {
  // The two groups of 70 bytes keep the order of their first destinations.
  const std::string everything =
      "shop.example: WWW.shop.example cdn.shop.example; Svc Known: known.svc.test rare.svc.test; nocc.example: "
      "nocc.example; 192.0.2.7: 192.0.2.7";
  // want is the complete output of shown(), so an empty string means that no group is left.
  struct Case {
    const char* name;
    TrafficFilters f;
    std::string want;
  } cases[] = {
      {"no filters", {}, everything},
      {"blank query", {.query = " \t "}, everything},
      {"query trimmed and lower-cased", {.query = "  SHOP "}, "shop.example: WWW.shop.example cdn.shop.example"},
      {"hosts as stored, not case-folded", {.query = "WWW"}, ""},
      {"a line break is part of the query", {.query = "shop\n"}, ""},
      {"group name matches, hosts do not", {.query = "svc known"}, "Svc Known: known.svc.test rare.svc.test"},
      {"group filter", {.group = "shop.example"}, "shop.example: WWW.shop.example cdn.shop.example"},
      {"group filter beats the search", {.group = "nocc.example", .query = "shop"}, ""},
      {"unknown group", {.group = "nope"}, ""},
      {"known drops the unscored", {.kind = Filter::known}, "Svc Known: known.svc.test; nocc.example: nocc.example"},
      {"attention", {.kind = Filter::attention},
       "shop.example: cdn.shop.example; Svc Known: rare.svc.test; nocc.example: nocc.example"},
      {"class with bytes, not with 0", {.protocol = GuardianProtocol::https},
       "shop.example: WWW.shop.example; Svc Known: rare.svc.test; nocc.example: nocc.example; 192.0.2.7: 192.0.2.7"},
      {"http", {.protocol = GuardianProtocol::http}, "shop.example: cdn.shop.example"},
      {"class nobody has", {.protocol = GuardianProtocol::mail}, ""},
      {"scored country upper-cased", {.country = "DE"}, "Svc Known: known.svc.test; 192.0.2.7: 192.0.2.7"},
      {"unscored country as reported", {.country = "de"}, "shop.example: cdn.shop.example"},
      {"score without a country falls back", {.country = "US"}, "nocc.example: nocc.example"},
      {"all filters together",
       {.group = "Svc Known", .protocol = GuardianProtocol::other, .country = "DE", .kind = Filter::known, .query = "known"},
       "Svc Known: known.svc.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.f), c.want) << c.name;
}

TEST_F(TrafficFiltersTest, ProtocolTitles) {
  const sarn::kit::Localizer en(std::filesystem::temp_directory_path() / "sarn-no-tables", {"en"});
  // The expected title lists the three lowest port numbers, not the busiest: 9000 has 1 + 1 bytes
  // and is still cut, as is 8000. Ports 25 and 110 stay out even over UDP, while UDP 80 counts as
  // other.
  std::vector<GuardianFlow> others = {flow("a", 1, {{143, 1}, {9000, 1}, {25, 1}}), flow("b", 1, {{110, 1}, {9000, 1}})};
  others[0].udpPortBytes = {{25, 1}, {8000, 1}};
  others[1].udpPortBytes = {{110, 1}, {7000, 1}, {80, 1}, {6000, 1}};
  const auto many = GuardianFlowFacts::build(others, cache);
  EXPECT_EQ(protocolTitle(GuardianProtocol::other, many.facts, en), "Other (80, 6000, 7000)");
  EXPECT_EQ(protocolTitle(GuardianProtocol::https, many.facts, en), "HTTPS");
  // The slice relies on facts keeping the order of flows: index 2 is known.svc.test with its 40
  // bytes on 8080. The first two facts have only 443 and 80, so the next title has no brackets.
  EXPECT_EQ(protocolTitle(GuardianProtocol::other, std::span(built.facts).subspan(2, 1), en), "Other (8080)");
  EXPECT_EQ(protocolTitle(GuardianProtocol::other, std::span(built.facts).first(2), en), "Other");
  EXPECT_EQ(protocolTitle(GuardianProtocol::mail, many.facts, en), "Mail");
}

}  // namespace traffic_filters_test
