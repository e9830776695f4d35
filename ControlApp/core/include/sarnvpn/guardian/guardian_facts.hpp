// What the Guardian screens know of each destination the computer reached: its flow and cached
// score, its group, its bytes per traffic class and its unclassified ports; the groups ordered by
// traffic; and the summaries over them (attention order, worst verdict, per-class and per-country
// figures, the IPv6 share, the summary line). Pure functions of their inputs; any thread.
//
// Facts point into the flow report and score cache they were built from, which the caller keeps
// alive (and unchanged) as long as the facts: a rebuild over thousands of flows every few seconds
// copies no flow or port map. Every sum saturates at the 64-bit limits.
//
// Ties the rules leave open are fixed: the main class is the first of the tied in declaration order;
// rows per class and per country, and the leading class and country, go by the first reached in
// input order; equal groups and rows keep their order. `unclassifiedPorts` is also known as
// `sortedForDisplay`.
#pragma once

#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <sarnvpn/guardian/guardian_protocol.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sarn::app {

struct GuardianGroup;
struct GuardianFacts;

class GuardianFlowFacts {
 public:
  // Bytes per class, by guardian_protocol::index; absent: the destination has no such traffic.
  using ProtocolBytes = std::array<std::optional<std::int64_t>, guardian_protocol::count>;

  struct ProtocolRow {
    GuardianProtocol proto;
    std::int64_t bytes;
    std::int64_t connections;
    friend bool operator==(const ProtocolRow&, const ProtocolRow&) = default;
  };
  struct CountryRow {
    std::string cc;
    std::int64_t connections;
    friend bool operator==(const CountryRow&, const CountryRow&) = default;
  };

  // `score` may be null; both must outlive the facts.
  GuardianFlowFacts(const kit::GuardianFlow& flow, const kit::GuardianScore* score);

  const kit::GuardianFlow& flow() const { return *flow_; }
  const kit::GuardianScore* score() const { return score_; }
  const std::string& group() const { return group_; }
  const ProtocolBytes& protocols() const { return protocols_; }
  // Distinct ports whose class was `other`, ascending.
  const std::vector<std::int64_t>& otherPorts() const { return otherPorts_; }

  // bytesUp + bytesDown + udpBytes.
  std::int64_t totalBytes() const { return flow_->totalBytes(); }
  // connections + udpConnections.
  std::int64_t connectionCount() const;
  // The class with the strictly largest bytes; none without classes.
  std::optional<GuardianProtocol> mainProtocol() const;
  bool isUnscored() const { return score_ == nullptr; }
  // 0 rare and unusual, 1 blocked, 2 suspicious, 3 the rest (the unscored among them).
  int attentionRank() const;
  // Blocked, flagged, unusual or rare.
  bool needsAttention() const;
  // The score's country upper-cased, else the flow's as reported.
  std::optional<std::string> country() const;

  // One fact per flow in flow order (duplicates included), the groups largest first with their
  // rows largest first (both stable), and the sum of all byte totals.
  static GuardianFacts build(const std::vector<kit::GuardianFlow>& flows, const kit::GuardianScoreCache& cache);

  static std::int64_t totalBytes(std::span<const GuardianFlowFacts> facts);
  static bool anyNeedsAttention(std::span<const GuardianFlowFacts> facts);
  // Those that need attention, by rank, then bytes (largest first), then input order.
  static std::vector<GuardianFlowFacts> needingAttention(std::span<const GuardianFlowFacts> facts);
  // "blocked", "suspicious", a scored verdict word, else "clear": the most severe, the first of equals.
  static std::string worstVerdictWord(std::span<const GuardianFlowFacts> facts);
  // Bytes per class (classes with 0 bytes listed), each destination's connections on its main
  // class; most bytes first.
  static std::vector<ProtocolRow> byProtocol(std::span<const GuardianFlowFacts> facts);
  static std::optional<GuardianProtocol> leadingProtocol(std::span<const GuardianFlowFacts> facts);
  // The country with the strictly largest byte total; destinations without one are skipped.
  static std::optional<std::string> leadingCountry(std::span<const GuardianFlowFacts> facts);
  // Connections per country, each destination counting at least once; most first.
  static std::vector<CountryRow> connectionsByCountry(std::span<const GuardianFlowFacts> facts);
  // Bytes of destinations whose host contains ":" over `total`; 0 for a total below 1; unclamped.
  static double ipv6Share(std::span<const GuardianFlowFacts> facts, std::int64_t total);
  static std::vector<std::int64_t> unclassifiedPorts(std::span<const GuardianFlowFacts> facts);
  // "Mostly a, b, and c · 2 needs attention", or "… · Nothing needs attention.".
  static std::string summaryLine(std::span<const GuardianFlowFacts> facts, std::span<const GuardianGroup> groups,
                                 const kit::Localizer& texts, const kit::LocaleFormats& formats);

 private:
  const kit::GuardianFlow* flow_;
  const kit::GuardianScore* score_;
  std::string group_;
  ProtocolBytes protocols_{};
  std::vector<std::int64_t> otherPorts_;
};

struct GuardianGroup {
  std::string name;
  std::vector<GuardianFlowFacts> rows;  // largest byte total first
};

struct GuardianFacts {
  std::vector<GuardianFlowFacts> facts;
  std::vector<GuardianGroup> groups;
  std::int64_t totalBytes = 0;
};

}  // namespace sarn::app
