// Destination facts: bytes per class from the per-port figures (and the fallback without them),
// unclassified ports, the main class, exact score lookup, group order and row order, and the sums
// that must not overflow on outside figures.
#include <sarnvpn/guardian/guardian_facts.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace guardian_facts_test {

using namespace sarn::app;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianScore;
using sarn::kit::GuardianScoreCache;
using Bytes = GuardianFlowFacts::ProtocolBytes;
namespace gp = sarn::app::guardian_protocol;

// Checks how a flow's byte counts become protocol classes, and how a list of flows becomes facts,
// groups and a total. The first test constructs one fact per table row; the build tests pass whole
// lists together with a score cache. A fact refers back to the caller's flow instead of holding
// its own, which the tests check by address, so the flows have to stay alive and in place while
// facts are read. The extreme values here feed the saturation rows and the last test.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// A class listed with 0 is written, while one not listed keeps its initial value. The main-class
// rows depend on this difference: ports 22 and 443 with 0 bytes expect https, but no classes at
// all expect no main class.
Bytes bytesOf(std::initializer_list<std::pair<GuardianProtocol, std::int64_t>> entries) {
  Bytes b{};
  for (const auto& [p, n] : entries) b[gp::index(p)] = n;
  return b;
}

// tcp and udp are the per-port figures. The ports list and the three totals matter in the rows
// where both maps are empty, since that is when the fallback runs. wantOther is in ascending order
// without duplicates.
struct FlowCase {
  const char* name;
  std::map<std::int64_t, std::int64_t> tcp, udp;
  std::vector<std::int64_t> ports;
  std::int64_t up = 0, down = 0, udpBytes = 0;
  Bytes wantProtocols;
  std::vector<std::int64_t> wantOther;
  std::optional<GuardianProtocol> wantMain;
};

// The main class is the one with the most bytes, and a tie goes to the class declared first: with
// 5 bytes each for ssh, dns and http the answer is http, although the table lists ssh first.
TEST(GuardianFlowFacts, ClassesFromPortsAndTheirFallback) {
  using P = GuardianProtocol;
  // Unclassified ports from both maps are merged: 9000 over tcp (1) and udp (2) plus 7000 (3) give
  // 6 bytes and the ports 7000, 9000. The fallback adds up, down and udp bytes and gives the sum
  // to the first listed port's class, or to https without ports, so 3 + 0 + 4 becomes 7 for https.
  // A sum of zero or less creates no class. With minimum bytes for https and -1 for other, other
  // is the main class because -1 is larger.
  const FlowCase cases[] = {
      {"tcp and udp 443", {{443, 1000}}, {{443, 500}}, {}, 0, 0, 0, bytesOf({{P::https, 1000}, {P::quic, 500}}), {}, P::https},
      {"a zero entry still counts", {{8080, 10}, {443, 0}}, {}, {}, 0, 0, 0, bytesOf({{P::other, 10}, {P::https, 0}}),
       {8080}, P::other},
      {"udp 80 is not http", {}, {{80, 100}}, {}, 0, 0, 0, bytesOf({{P::other, 100}}), {80}, P::other},
      {"same other port twice", {{9000, 1}}, {{9000, 2}, {7000, 3}}, {}, 0, 0, 0, bytesOf({{P::other, 6}}), {7000, 9000},
       P::other},
      {"fallback to the first port", {}, {}, {22}, 5, 5, 0, bytesOf({{P::ssh, 10}}), {}, P::ssh},
      {"fallback without ports", {}, {}, {}, 3, 0, 4, bytesOf({{P::https, 7}}), {}, P::https},
      {"fallback to an other port", {}, {}, {9000, 443}, 20, 30, 0, bytesOf({{P::other, 50}}), {9000}, P::other},
      {"fallback is tcp even for udp bytes", {}, {}, {443}, 0, 0, 9, bytesOf({{P::https, 9}}), {}, P::https},
      {"nothing sent", {}, {}, {443}, 0, 0, 0, {}, {}, std::nullopt},
      {"negative total", {}, {}, {443}, -5, 0, 0, {}, {}, std::nullopt},
      {"only zero classes: the first in declaration order", {{22, 0}, {443, 0}}, {}, {}, 0, 0, 0,
       bytesOf({{P::ssh, 0}, {P::https, 0}}), {}, P::https},
      {"tied classes: the first in declaration order", {{22, 5}, {53, 5}, {80, 5}}, {}, {}, 0, 0, 0,
       bytesOf({{P::ssh, 5}, {P::dns, 5}, {P::http, 5}}), {}, P::http},
      {"impossible ports", {{0, 1}, {-1, 1}, {70000, 1}}, {}, {}, 0, 0, 0, bytesOf({{P::other, 3}}), {-1, 0, 70000},
       P::other},
      {"sums saturate", {{443, kMax}, {8443, kMax}}, {{443, kMax}}, {}, 0, 0, 0,
       bytesOf({{P::https, kMax}, {P::other, kMax}, {P::quic, kMax}}), {8443}, P::https},
      {"negative counts saturate down", {{443, kMin}, {8443, -1}}, {}, {}, 0, 0, 0,
       bytesOf({{P::https, kMin}, {P::other, -1}}), {8443}, P::other},
      {"saturated total in the fallback", {}, {}, {}, kMax, kMax, 1, bytesOf({{P::https, kMax}}), {}, P::https},
  };
  for (const auto& c : cases) {
    GuardianFlow flow;
    flow.host = "example.com";
    flow.portBytes = c.tcp;
    flow.udpPortBytes = c.udp;
    flow.ports = c.ports;
    flow.bytesUp = c.up;
    flow.bytesDown = c.down;
    flow.udpBytes = c.udpBytes;
    // A null score is a valid argument and means unscored, which is checked for every row.
    const GuardianFlowFacts facts(flow, nullptr);
    EXPECT_EQ(facts.protocols(), c.wantProtocols) << c.name;
    EXPECT_EQ(facts.otherPorts(), c.wantOther) << c.name;
    EXPECT_EQ(facts.mainProtocol(), c.wantMain) << c.name;
    EXPECT_TRUE(facts.isUnscored()) << c.name;
    // Compares addresses, not contents: the fact must return the very flow it was given.
    EXPECT_EQ(&facts.flow(), &flow) << c.name;
  }
}

// Puts all bytes in bytesDown, so the flow's total equals the argument.
GuardianFlow flow(std::string host, std::int64_t bytes) {
  GuardianFlow f;
  f.host = std::move(host);
  f.bytesDown = bytes;
  return f;
}

// The optional service becomes the group name when a flow matches this score. The grouping test
// relies on it to put hosts of different domains together.
GuardianScore scored(std::string host, std::optional<std::string> service = std::nullopt) {
  GuardianScore s;
  s.host = std::move(host);
  s.verdict = "known";
  s.service = std::move(service);
  return s;
}

// Reads each host through the fact's reference to its flow, so the vector the facts were built
// from must still exist.
std::vector<std::string> hostsOf(const std::vector<GuardianFlowFacts>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.flow().host);
  return out;
}

TEST(GuardianFlowFactsBuild, NoFlows) {
  // Temporaries are fine as arguments here because no fact is made that could point into them; the
  // tests below keep their flows in named variables.
  const auto built = GuardianFlowFacts::build({}, GuardianScoreCache{});
  EXPECT_TRUE(built.facts.empty());
  EXPECT_TRUE(built.groups.empty());
  EXPECT_EQ(built.totalBytes, 0);
  EXPECT_EQ(GuardianFlowFacts::totalBytes({}), 0);
}

TEST(GuardianFlowFactsBuild, ScoresByExactHost) {
  // The cached names are in lower case without a final dot, so UPPER.example and "dot.example."
  // must both miss: the lookup neither folds case nor trims the dot.
  GuardianScoreCache cache;
  cache.entries.emplace("exact.example", scored("exact.example", "Exact"));
  cache.entries.emplace("upper.example", scored("upper.example"));
  cache.entries.emplace("dot.example", scored("dot.example"));
  const std::vector<GuardianFlow> flows = {flow("exact.example", 1), flow("UPPER.example", 1), flow("dot.example.", 1),
                                           flow("exact.example", 2)};
  const auto built = GuardianFlowFacts::build(flows, cache);
  // The checks below index up to 3, so a wrong count has to stop the test here.
  ASSERT_EQ(built.facts.size(), 4u);
  EXPECT_EQ(built.facts[0].score(), cache.score("exact.example"));
  EXPECT_EQ(built.facts[0].group(), "Exact");
  EXPECT_TRUE(built.facts[1].isUnscored());
  EXPECT_TRUE(built.facts[2].isUnscored());
  // A host twice is two facts, each pointing at its own flow.
  EXPECT_EQ(&built.facts[3].flow(), &flows[3]);
  EXPECT_EQ(built.facts[3].score(), built.facts[0].score());
}

TEST(GuardianFlowFactsBuild, GroupsAndRowsLargestFirstAndStable) {
  // Both hosts share the service "Svc", which takes precedence over their domains, so api.svc.test
  // and cdn.other.test land in one group.
  GuardianScoreCache cache;
  cache.entries.emplace("api.svc.test", scored("api.svc.test", "Svc"));
  cache.entries.emplace("cdn.other.test", scored("cdn.other.test", "Svc"));
  const std::vector<GuardianFlow> flows = {
      flow("a.small.example", 10),                           // group small.example: 10
      flow("x.big.example", 5),  flow("y.big.example", 9),  // big.example: 5 + 9 + 5 + 11 = 30
      flow("z.big.example", 5),  flow("api.svc.test", 4),   // Svc: 4 + 6 = 10
      flow("w.big.example", 11), flow("cdn.other.test", 6), flow("192.0.2.1", 10),
      flow("idle.example", 0),
  };
  const auto built = GuardianFlowFacts::build(flows, cache);
  // 10 + 30 + 10 + 10 + 0: every flow counts once, whatever its group.
  EXPECT_EQ(built.totalBytes, 60);
  ASSERT_EQ(built.facts.size(), flows.size());
  // The facts keep the order of the input; sorting applies to the groups and their rows.
  for (std::size_t i = 0; i < flows.size(); ++i) EXPECT_EQ(&built.facts[i].flow(), &flows[i]);
  std::vector<std::string> names;
  for (const auto& g : built.groups) names.push_back(g.name);
  // Equal totals (10) keep the order in which their first destination came.
  EXPECT_EQ(names, (std::vector<std::string>{"big.example", "small.example", "Svc", "192.0.2.1", "idle.example"}));
  // 11 and 9 come first, then the two rows of 5 in input order, x before z.
  EXPECT_EQ(hostsOf(built.groups[0].rows),
            (std::vector<std::string>{"w.big.example", "y.big.example", "x.big.example", "z.big.example"}));
  EXPECT_EQ(hostsOf(built.groups[2].rows), (std::vector<std::string>{"cdn.other.test", "api.svc.test"}));
  EXPECT_EQ(GuardianFlowFacts::totalBytes(built.groups[0].rows), 30);
}

// The order of adding matters here: a and b saturate at the maximum and c then brings the total to
// -1. Adding c between them would give one less than the maximum instead.
TEST(GuardianFlowFactsBuild, OutsideFiguresNeverOverflow) {
  std::vector<GuardianFlow> flows = {flow("a.example", kMax), flow("b.example", kMax), flow("c.example", kMin)};
  // With bytesDown already at the maximum, this flow's own sum of up, down and udp has to saturate
  // before any flows are added together.
  flows[0].bytesUp = kMax;
  flows[0].udpBytes = kMax;
  const auto built = GuardianFlowFacts::build(flows, GuardianScoreCache{});
  // (max + max) saturates at max before min is added.
  EXPECT_EQ(built.totalBytes, kMax + kMin);
  EXPECT_EQ(GuardianFlowFacts::totalBytes(std::span(built.facts).first(2)), kMax);
  // a and b both stand at the maximum, so the tie is settled by which came first.
  EXPECT_EQ(built.groups.front().name, "a.example");
}

}  // namespace guardian_facts_test
