// A flow report as the tunnel might send it, through the facts, every summary and the list's
// filters. Input: one byte choosing the kind and class filters, three lines (query, group,
// country; an empty line is no filter), then the "guardian-flows" reply. Every third host gets a
// score, so the scored rules run too.
#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/traffic_filters.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

std::string_view line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto out = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::app;
  if (size < 1) return 0;
  static const sarn::kit::Localizer texts("/nonexistent", {"en"});
  static const sarn::kit::LocaleFormats formats("en_US");
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  TrafficFilters filters;
  filters.kind = static_cast<GuardianTrafficFilter>(data[0] % 3);
  if ((data[0] >> 2) % 9 < guardian_protocol::count) filters.protocol = guardian_protocol::allCases[(data[0] >> 2) % 9];
  filters.query = std::string(line(rest));
  if (const auto group = line(rest); !group.empty()) filters.group = std::string(group);
  if (const auto country = line(rest); !country.empty()) filters.country = std::string(country);

  const auto flows = sarn::kit::GuardianFlows::fromJSONText(rest);
  if (!flows) return 0;
  sarn::kit::GuardianScoreCache cache;
  const char* verdicts[] = {"blocked", "suspicious", "known", "clear"};
  for (std::size_t i = 0; i < flows->flows.size(); i += 3) {
    sarn::kit::GuardianScore s;
    s.host = flows->flows[i].host;
    s.verdict = verdicts[i % 4];
    if (i % 2) s.service = flows->flows[i].host.substr(0, 3);
    if (i % 5 == 0) s.seenBy = "rare";
    s.cc = flows->flows[i].cc;
    cache.entries.emplace(s.host, std::move(s));
  }

  const auto built = GuardianFlowFacts::build(flows->flows, cache);
  if (built.facts.size() != flows->flows.size()) std::abort();
  std::size_t rows = 0;
  for (const auto& g : built.groups) {
    if (g.rows.empty()) std::abort();
    for (const auto& r : g.rows)
      if (r.group() != g.name) std::abort();
    rows += g.rows.size();
  }
  if (rows != built.facts.size()) std::abort();

  const auto attention = GuardianFlowFacts::needingAttention(built.facts);
  if (attention.empty() == GuardianFlowFacts::anyNeedsAttention(built.facts)) std::abort();
  (void)GuardianFlowFacts::worstVerdictWord(built.facts);
  (void)GuardianFlowFacts::byProtocol(built.facts);
  (void)GuardianFlowFacts::leadingProtocol(built.facts);
  (void)GuardianFlowFacts::leadingCountry(built.facts);
  (void)GuardianFlowFacts::connectionsByCountry(built.facts);
  (void)GuardianFlowFacts::ipv6Share(built.facts, built.totalBytes);
  (void)GuardianFlowFacts::unclassifiedPorts(built.facts);
  (void)GuardianFlowFacts::summaryLine(built.facts, built.groups, texts, formats);
  for (const auto p : guardian_protocol::allCases) (void)protocolTitle(p, built.facts, texts);

  std::size_t shown = 0;
  for (const auto& g : visibleGroups(built.groups, filters)) {
    if (g.rows.empty() || (filters.group && g.name != *filters.group)) std::abort();
    shown += g.rows.size();
  }
  if (shown > rows) std::abort();
  return 0;
}
