/*
 * Converts guardian facts into display-ready values: treemap tiles, protocol bar segments with a
 * legend, attention cards and country chips. Each builder is a pure step from facts, filters and
 * texts to plain structs, and keeps no state between calls. Filters do not remove anything here;
 * they only dim tiles and segments or mark a chip as selected, so the proportions stay the same
 * while the user picks. Verdict words drive both the tile colours and the look of the cards.
 */
#include <sarnvpn/guardian/guardian_traffic_map.hpp>

#include <sarnvpn/guardian/guardian_labels.hpp>
#include <sarnvpn/guardian/traffic_filters.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <algorithm>
#include <cmath>

namespace sarn::app {
namespace {

// Halves round away from zero, so a share of 0.125 gives 13. Shares are rounded one by one, so a
// set of percentages need not add up to 100.
long roundedPercent(double share) { return std::lround(share * 100); }

}  // namespace

Dynamic<Color> guardianVerdictColor(std::string_view word, const Palette& palette) {
  if (word == "blocked") return palette.named(NamedColor::red);
  if (word == "suspicious") return palette.named(NamedColor::orange);
  // Any word other than blocked, suspicious or known, including an empty one, gets the second,
  // greyer colour. Both halves of the returned pair are equal, so these two colours do not vary as
  // the palette's named ones can.
  const Color fixed = word == "known" ? Color{0.30, 0.45, 0.66} : Color{0.46, 0.53, 0.62};
  return {fixed, fixed};
}

TrafficMap TrafficMapModel::build(const GuardianFacts& facts, const std::optional<std::string>& groupFilter,
                                  double width, double height, const Palette& palette, const kit::Localizer& texts,
                                  const kit::LocaleFormats& formats) {
  TrafficMap out;
  out.summary = GuardianFlowFacts::summaryLine(facts.facts, facts.groups, texts, formats);
  std::vector<const GuardianGroup*> shown;
  std::vector<double> values;
  for (const auto& g : facts.groups) {
    const auto bytes = GuardianFlowFacts::totalBytes(g.rows);
    // A group without traffic has no area to draw. Skipping it before both pushes keeps shown and
    // values in step, which the tile loop relies on when it uses one index for both.
    if (bytes <= 0) continue;
    shown.push_back(&g);
    values.push_back(static_cast<double>(bytes));
  }
  if (shown.size() >= 10) {
    shown.resize(kMaxTiles);
    values.resize(kMaxTiles);
  }
  // Shares are measured against the total of all facts, not of the tiles drawn, so groups left out
  // still count. With 200 bytes in total, a 50-byte group has share 0.25 and shows 25%. The floor
  // of 1 avoids division by zero.
  const double mapTotal = std::max(1.0, static_cast<double>(facts.totalBytes));
  const auto rects = treemapLayout(values, {0, 0, std::max(0.0, width), std::max(0.0, height)});
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto& g = *shown[i];
    TrafficMapTile t;
    t.group = g.name;
    const auto& r = rects[i];
    // The inset comes off both sides, hence twice from each dimension; a tile narrower than that
    // ends at size 0 rather than negative.
    t.rect = {r.x + kInset, r.y + kInset, std::max(0.0, r.width - 2 * kInset), std::max(0.0, r.height - 2 * kInset)};
    t.share = values[i] / mapTotal;
    t.percent = roundedPercent(t.share);
    t.fill = guardianVerdictColor(GuardianFlowFacts::worstVerdictWord(g.rows), palette);
    // Without a filter every tile is at full strength; with one, only the matching group is.
    t.opacity = !groupFilter || *groupFilter == g.name ? 0.9 : 0.35;
    // One unusual flow is enough to outline the whole group.
    t.outline = std::any_of(g.rows.begin(), g.rows.end(), [](const GuardianFlowFacts& f) { return f.flow().unusual; })
                    ? 3
                    : 0;
    // The limits apply to the inset rectangle and are strict: a tile 46 wide gets no label, and
    // one 44 high gets a single name line.
    t.labels = t.rect.width > 46 && t.rect.height > 26;
    t.nameLines = t.rect.height > 44 ? 2 : 1;
    t.accessibility = g.name + ", " + std::to_string(t.percent) + "%";
    out.tiles.push_back(std::move(t));
  }
  return out;
}

ClassBar ClassBarModel::build(const GuardianFacts& facts, const std::optional<GuardianProtocol>& protocolFilter,
                              double width, const kit::Localizer& texts, std::string_view displayName) {
  ClassBar out;
  const auto rows = GuardianFlowFacts::byProtocol(facts.facts);
  double sum = 0;
  for (const auto& r : rows) sum += static_cast<double>(r.bytes);
  const double classTotal = std::max(1.0, sum);
  // Two units per segment are set aside for spacing before the rest is shared out. At width 300
  // with three protocols, 294 remain, and a share of 0.5 becomes 147. Very small shares are raised
  // to kMinSegment so that they stay visible.
  const double usable = std::max(0.0, width) - 2.0 * static_cast<double>(rows.size());
  for (const auto& r : rows) {
    const double share = static_cast<double>(r.bytes) / classTotal;
    out.segments.push_back({.proto = r.proto,
                            .width = std::max(kMinSegment, share * usable),
                            .opacity = !protocolFilter || *protocolFilter == r.proto ? 1.0 : 0.35,
                            .title = guardian_protocol::title(r.proto, texts)});
    out.legend.push_back({.proto = r.proto,
                          .label = protocolTitle(r.proto, facts.facts, texts),
                          .warning = r.proto == GuardianProtocol::http,
                          .figures = std::to_string(roundedPercent(share)) + "% \u00B7 " + std::to_string(r.connections)});
    if (r.proto == GuardianProtocol::http)
      out.httpLine = texts.localized("traffic_http_line",
                                     "HTTP went without encryption; %@'s tunnel still covers it to the exit.",
                                     {displayName});
  }
  // The line depends on the unrounded share, so 0.004 still produces it, reading 0%.
  if (const double s = GuardianFlowFacts::ipv6Share(facts.facts, facts.totalBytes); s > 0)
    out.ipv6Line = texts.localized("traffic_ipv6_share", "IPv6: %@ of the traffic",
                                   {std::to_string(roundedPercent(s)) + "%"});
  return out;
}

AttentionCard AttentionCardModel::card(const GuardianFlowFacts& facts, const Hosts& allow, const Hosts& deny,
                                       const kit::Localizer& texts) {
  const auto& flow = facts.flow();
  const auto* score = facts.score();
  AttentionCard c;
  c.host = flow.host;
  // Blocked wins over suspicious: connections that were actually blocked count even when the score
  // says otherwise or is absent. The accent and symbol below follow the same order.
  c.blocked = flow.blocked > 0 || (score && score->verdict == "blocked");
  c.suspicious = !c.blocked && score && score->verdict == "suspicious";
  c.allowed = allow.contains(flow.host);
  c.denied = deny.contains(flow.host);
  if (c.blocked) {
    c.accent = NamedColor::red;
    c.symbol = "hand.raised.fill";
  } else if (c.suspicious) {
    c.accent = NamedColor::orange;
    c.symbol = "exclamationmark.shield.fill";
  } else {
    c.accent = NamedColor::purple;
    c.symbol = "waveform.path.ecg";
  }
  // Points into the score owned by facts, so it is valid only while facts is; null when there is
  // no score or the score has no context.
  const kit::GuardianContext* ctx = score && score->ctx ? &*score->ctx : nullptr;
  c.context = kit::GuardianContextText(ctx, score, flow.cc, texts);
  const std::optional<std::string> parts[] = {
      c.context.reason,
      score && score->isRare() ? std::optional(texts.localized("Rare", "Rare")) : std::nullopt,
      flow.unusual ? std::optional(texts.localized("Unusual", "Unusual")) : std::nullopt,
      c.blocked ? std::optional(texts.localized("Blocked", "Blocked")) : std::nullopt,
  };
  c.tags = guardianJoinedParts(parts);
  c.trustLabel = c.allowed ? texts.localized("Trusted", "Trusted") : texts.localized("Trust", "Trust");
  c.blockLabel = c.denied ? texts.localized("Blocked", "Blocked") : texts.localized("Block", "Block");
  // A button whose rule is already set carries clear instead of allow or deny, so the same button
  // sets and removes the rule.
  c.trustVerdict = c.allowed ? "clear" : "allow";
  c.blockVerdict = c.denied ? "clear" : "deny";
  return c;
}

std::vector<AttentionCard> AttentionCardModel::build(std::span<const GuardianFlowFacts> facts, const Hosts& allow,
                                                     const Hosts& deny, const kit::Localizer& texts) {
  std::vector<AttentionCard> out;
  for (const auto& f : GuardianFlowFacts::needingAttention(facts)) out.push_back(card(f, allow, deny, texts));
  return out;
}

std::vector<CountryChip> CountryChipModel::build(std::span<const GuardianFlowFacts> facts,
                                                 const std::optional<std::string>& countryFilter,
                                                 const kit::Localizer& texts) {
  std::vector<CountryChip> out;
  for (const auto& row : GuardianFlowFacts::connectionsByCountry(facts)) {
    CountryChip c;
    c.cc = row.cc;
    c.label = guardianFlagEmoji(row.cc).value_or(row.cc);
    c.count = std::to_string(row.connections);
    // An empty optional never equals a string, so no chip is selected without a filter.
    c.selected = countryFilter == row.cc;
    // An empty country code is not looked up; the accessibility text then falls back on the code
    // itself.
    const auto name = row.cc.empty() ? std::nullopt : texts.knownRegionName(row.cc);
    c.accessibility = name.value_or(row.cc) + ", " + c.count;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace sarn::app
