#include <sarnvpn/guardian/guardian_facts.hpp>

#include <sarnvpn/guardian/guardian_labels.hpp>

#include <sarnsocket/text.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace sarn::app {
namespace {

using Facts = std::span<const GuardianFlowFacts>;

std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Bytes per class over all facts, in the order each class was first reached.
std::vector<GuardianFlowFacts::ProtocolRow> classTotals(Facts facts) {
  std::array<int, guardian_protocol::count> slot;
  slot.fill(-1);
  std::vector<GuardianFlowFacts::ProtocolRow> rows;
  for (const auto& f : facts)
    for (const auto p : guardian_protocol::allCases) {
      const auto& bytes = f.protocols()[guardian_protocol::index(p)];
      if (!bytes) continue;
      int& at = slot[guardian_protocol::index(p)];
      if (at < 0) {
        at = static_cast<int>(rows.size());
        rows.push_back({p, 0, 0});
      }
      rows[static_cast<std::size_t>(at)].bytes = add(rows[static_cast<std::size_t>(at)].bytes, *bytes);
    }
  return rows;
}

// A value summed per country, in the order each country was first reached.
template <typename Value>
std::vector<std::pair<std::string, std::int64_t>> perCountry(Facts facts, Value value) {
  std::unordered_map<std::string, std::size_t> slot;
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (const auto& f : facts) {
    auto cc = f.country();
    if (!cc) continue;
    const auto [it, added] = slot.try_emplace(std::move(*cc), rows.size());
    if (added) rows.emplace_back(it->first, 0);
    rows[it->second].second = add(rows[it->second].second, value(f));
  }
  return rows;
}

template <typename Row, typename Key>
void sortLargestFirst(std::vector<Row>& rows, Key key) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) > key(b); });
}

int verdictRank(std::string_view word) {
  if (word == "blocked") return 0;
  if (word == "suspicious") return 1;
  if (word == "known") return 2;
  return 3;
}

}  // namespace

GuardianFlowFacts::GuardianFlowFacts(const kit::GuardianFlow& flow, const kit::GuardianScore* score)
    : flow_(&flow), score_(score), group_(GuardianAskEngine::groupName(flow, score)) {
  auto count = [&](std::int64_t port, bool udp, std::int64_t bytes) {
    const auto p = guardian_protocol::classify(port, udp);
    auto& entry = protocols_[guardian_protocol::index(p)];
    entry = add(entry.value_or(0), bytes);
    if (p == GuardianProtocol::other) otherPorts_.push_back(port);
  };
  for (const auto& [port, bytes] : flow.portBytes) count(port, false, bytes);
  for (const auto& [port, bytes] : flow.udpPortBytes) count(port, true, bytes);
  const bool anyClass = std::any_of(protocols_.begin(), protocols_.end(), [](const auto& b) { return b.has_value(); });
  // Without per-port figures the whole total goes to the first port's class, as TCP.
  if (!anyClass && totalBytes() >= 1) count(flow.ports.empty() ? 443 : flow.ports.front(), false, totalBytes());
  std::sort(otherPorts_.begin(), otherPorts_.end());
  otherPorts_.erase(std::unique(otherPorts_.begin(), otherPorts_.end()), otherPorts_.end());
}

std::int64_t GuardianFlowFacts::connectionCount() const { return add(flow_->connections, flow_->udpConnections); }

std::optional<GuardianProtocol> GuardianFlowFacts::mainProtocol() const {
  std::optional<GuardianProtocol> best;
  std::int64_t most = 0;
  for (const auto p : guardian_protocol::allCases) {
    const auto& bytes = protocols_[guardian_protocol::index(p)];
    if (bytes && (!best || *bytes > most)) {
      best = p;
      most = *bytes;
    }
  }
  return best;
}

int GuardianFlowFacts::attentionRank() const {
  if (score_ && score_->isRare() && flow_->unusual) return 0;
  if (flow_->blocked > 0 || (score_ && score_->verdict == "blocked")) return 1;
  if (!score_) return 3;
  if (score_->verdict == "suspicious") return 2;
  return 3;
}

bool GuardianFlowFacts::needsAttention() const {
  return flow_->blocked > 0 || (score_ && score_->isFlagged()) || flow_->unusual || (score_ && score_->isRare());
}

std::optional<std::string> GuardianFlowFacts::country() const {
  if (score_ && score_->cc) return ss::text::ascii_upper_copy(*score_->cc);
  return flow_->cc;
}

GuardianFacts GuardianFlowFacts::build(const std::vector<kit::GuardianFlow>& flows, const kit::GuardianScoreCache& cache) {
  GuardianFacts out;
  out.facts.reserve(flows.size());
  std::unordered_map<std::string_view, std::size_t> groupOf;
  for (const auto& flow : flows) {
    out.facts.emplace_back(flow, cache.score(flow.host));
    const auto& facts = out.facts.back();
    out.totalBytes = add(out.totalBytes, facts.totalBytes());
  }
  // Grouped after all facts exist: the keys view the facts' own group names.
  for (const auto& facts : out.facts) {
    const auto [it, added] = groupOf.try_emplace(facts.group(), out.groups.size());
    if (added) out.groups.push_back({facts.group(), {}});
    out.groups[it->second].rows.push_back(facts);
  }
  std::vector<std::int64_t> totals;
  totals.reserve(out.groups.size());
  for (auto& group : out.groups) {
    sortLargestFirst(group.rows, [](const GuardianFlowFacts& f) { return f.totalBytes(); });
    totals.push_back(totalBytes(group.rows));
  }
  // Ordered through their totals, so each total is summed once.
  std::vector<std::size_t> order(out.groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  sortLargestFirst(order, [&](std::size_t i) { return totals[i]; });
  std::vector<GuardianGroup> sorted;
  sorted.reserve(order.size());
  for (const auto i : order) sorted.push_back(std::move(out.groups[i]));
  out.groups = std::move(sorted);
  return out;
}

std::int64_t GuardianFlowFacts::totalBytes(Facts facts) {
  std::int64_t sum = 0;
  for (const auto& f : facts) sum = add(sum, f.totalBytes());
  return sum;
}

bool GuardianFlowFacts::anyNeedsAttention(Facts facts) {
  return std::any_of(facts.begin(), facts.end(), [](const GuardianFlowFacts& f) { return f.needsAttention(); });
}

std::vector<GuardianFlowFacts> GuardianFlowFacts::needingAttention(Facts facts) {
  std::vector<GuardianFlowFacts> out;
  for (const auto& f : facts)
    if (f.needsAttention()) out.push_back(f);
  std::stable_sort(out.begin(), out.end(), [](const GuardianFlowFacts& a, const GuardianFlowFacts& b) {
    const int ra = a.attentionRank(), rb = b.attentionRank();
    return ra != rb ? ra < rb : a.totalBytes() > b.totalBytes();
  });
  return out;
}

std::string GuardianFlowFacts::worstVerdictWord(Facts facts) {
  std::string_view worst = "clear";
  int worstRank = 4;
  for (const auto& f : facts) {
    std::string_view word = "clear";
    if (f.flow().blocked > 0 || (f.score() && f.score()->verdict == "blocked")) word = "blocked";
    else if (f.score()) word = f.score()->verdict;
    const int rank = verdictRank(word);
    if (rank < worstRank) {
      worst = word;
      worstRank = rank;
    }
  }
  return std::string(worst);
}

std::vector<GuardianFlowFacts::ProtocolRow> GuardianFlowFacts::byProtocol(Facts facts) {
  auto rows = classTotals(facts);
  for (const auto& f : facts) {
    const auto main = f.mainProtocol();
    if (!main) continue;
    for (auto& row : rows)
      if (row.proto == *main) row.connections = add(row.connections, f.connectionCount());
  }
  sortLargestFirst(rows, [](const ProtocolRow& r) { return r.bytes; });
  return rows;
}

std::optional<GuardianProtocol> GuardianFlowFacts::leadingProtocol(Facts facts) {
  const auto rows = classTotals(facts);
  const auto best = std::max_element(rows.begin(), rows.end(),
                                     [](const ProtocolRow& a, const ProtocolRow& b) { return a.bytes < b.bytes; });
  if (best == rows.end()) return std::nullopt;
  return best->proto;
}

std::optional<std::string> GuardianFlowFacts::leadingCountry(Facts facts) {
  const auto rows = perCountry(facts, [](const GuardianFlowFacts& f) { return f.totalBytes(); });
  const auto best =
      std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (best == rows.end()) return std::nullopt;
  return best->first;
}

std::vector<GuardianFlowFacts::CountryRow> GuardianFlowFacts::connectionsByCountry(Facts facts) {
  const auto sums =
      perCountry(facts, [](const GuardianFlowFacts& f) { return std::max<std::int64_t>(1, f.connectionCount()); });
  std::vector<CountryRow> rows;
  rows.reserve(sums.size());
  for (const auto& [cc, connections] : sums) rows.push_back({cc, connections});
  sortLargestFirst(rows, [](const CountryRow& r) { return r.connections; });
  return rows;
}

double GuardianFlowFacts::ipv6Share(Facts facts, std::int64_t total) {
  if (total < 1) return 0;
  std::int64_t v6 = 0;
  for (const auto& f : facts)
    if (f.flow().host.find(':') != std::string::npos) v6 = add(v6, f.totalBytes());
  return static_cast<double>(v6) / static_cast<double>(total);
}

std::vector<std::int64_t> GuardianFlowFacts::unclassifiedPorts(Facts facts) {
  std::vector<std::int64_t> ports;
  for (const auto& f : facts) ports.insert(ports.end(), f.otherPorts().begin(), f.otherPorts().end());
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::string GuardianFlowFacts::summaryLine(Facts facts, std::span<const GuardianGroup> groups,
                                           const kit::Localizer& texts, const kit::LocaleFormats& formats) {
  std::string line;
  if (!groups.empty()) {
    std::vector<std::string> names;
    for (const auto& group : groups.first(std::min<std::size_t>(groups.size(), 3))) names.push_back(group.name);
    std::string mostly = texts.localized("ask_world_mostly", "Mostly %@.", {formats.listAnd(names)});
    // Full stops, Latin and ideographic, at either end.
    static constexpr std::string_view kIdeographicStop = "\u3002";
    bool trimmed = true;
    while (trimmed) {
      trimmed = false;
      for (const std::string_view stop : {std::string_view("."), kIdeographicStop}) {
        if (mostly.starts_with(stop)) mostly.erase(0, stop.size()), trimmed = true;
        if (mostly.ends_with(stop)) mostly.erase(mostly.size() - stop.size()), trimmed = true;
      }
    }
    line = std::move(mostly);
    line += kGuardianSeparator;
  }
  const auto attention = std::count_if(facts.begin(), facts.end(), [](const GuardianFlowFacts& f) { return f.needsAttention(); });
  if (attention > 0)
    line += texts.localized("traffic_needs_attention", "%lld needs attention", {formats.integer(attention)});
  else
    line += texts.localized("Nothing needs attention.", "Nothing needs attention.");
  return line;
}

}  // namespace sarn::app
