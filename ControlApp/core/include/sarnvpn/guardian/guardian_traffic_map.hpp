// Where the bytes went, laid out for drawing: the traffic map's tiles (the busiest groups as a
// treemap coloured by their worst verdict, with their labels and the summary line) and the traffic
// classes' bar and legend with the plain-HTTP and IPv6 lines; and what needs a look: a card per
// destination needing attention with its Trust and Block, and a chip per country reached. The
// view's size is a parameter, so the layout is a value that tests can read without a window. Pure
// functions; any thread.
#pragma once

#include <sarnvpn/guardian/guardian_context_lines.hpp>
#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/guardian_protocol.hpp>
#include <sarnvpn/guardian/treemap.hpp>
#include <sarnvpn/style/palette.hpp>

#include <SarnVPNKit/guardian/context_text.hpp>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class LocaleFormats;
class Localizer;
}  // namespace sarn::kit

namespace sarn::app {

// The fill of a tile by a verdict word: red, orange, a blue grey for "known", a grey otherwise.
Dynamic<Color> guardianVerdictColor(std::string_view word, const Palette& palette);

struct TrafficMapTile {
  std::string group;
  TreemapRect rect;         // inset by 1.5 on every side, never negative
  double share = 0;         // of all bytes
  long percent = 0;         // share × 100, halves away from zero
  Dynamic<Color> fill;
  double opacity = 0.9;     // 0.35 while another group is selected
  double outline = 0;       // 3: a row is unusual (purple)
  bool labels = false;      // the tile is above 46 × 26
  int nameLines = 1;        // 2 above 44 high
  std::string accessibility;  // "name, p%"
};

struct TrafficMap {
  std::vector<TrafficMapTile> tiles;
  std::string summary;
};

struct TrafficMapModel {
  static constexpr std::size_t kMaxTiles = 9;
  static constexpr double kInset = 1.5;
  // Tiles for the groups with bytes, the first nine when there are ten or more, in a map of
  // `width` × `height` (a size of 0 gives tiles of size 0, never NaN).
  static TrafficMap build(const GuardianFacts& facts, const std::optional<std::string>& groupFilter, double width,
                          double height, const Palette& palette, const kit::Localizer& texts,
                          const kit::LocaleFormats& formats);
};

struct ClassSegment {
  GuardianProtocol proto;
  double width = 0;  // bytes / classTotal × (W − 2n), at least 3
  double opacity = 1;
  std::string title;
};

struct ClassLegendEntry {
  GuardianProtocol proto;
  std::string label;  // with up to three unclassified ports for `other`
  bool warning = false;  // plain HTTP: orange
  std::string figures;   // "q% · connections"
};

struct ClassBar {
  std::vector<ClassSegment> segments;
  std::vector<ClassLegendEntry> legend;
  std::optional<std::string> httpLine;
  std::optional<std::string> ipv6Line;
};

struct ClassBarModel {
  static constexpr double kMinSegment = 3;
  // The bar of `width` for every class row; the IPv6 share is of all destinations' bytes.
  static ClassBar build(const GuardianFacts& facts, const std::optional<GuardianProtocol>& protocolFilter,
                        double width, const kit::Localizer& texts, std::string_view displayName);
};

// A destination that needs attention, as its card shows it.
struct AttentionCard {
  std::string host;
  bool blocked = false;     // the tunnel refused it, or its score says "blocked"
  bool suspicious = false;  // not blocked, scored "suspicious"
  bool allowed = false;     // in the allow list, exact string
  bool denied = false;      // in the deny list, exact string
  NamedColor accent = NamedColor::purple;
  std::string symbol;
  std::string tags;  // the reason, "Rare", "Unusual", "Blocked"; present ones joined with " · "
  kit::GuardianContextText context;
  std::string trustLabel;    // "Trusted" when allowed, else "Trust"
  std::string blockLabel;    // "Blocked" when denied, else "Block"
  std::string trustVerdict;  // what Trust sends: "clear" when allowed (the host leaves the list), else "allow"
  std::string blockVerdict;  // "clear" when denied, else "deny"
  // The compact context lines under the tags, without the reason (the tags line holds it).
  GuardianContextLinesModel contextLines() const { return {context, false, true}; }
  friend bool operator==(const AttentionCard&, const AttentionCard&) = default;
};

struct AttentionCardModel {
  using Hosts = std::set<std::string, std::less<>>;
  static AttentionCard card(const GuardianFlowFacts& facts, const Hosts& allow, const Hosts& deny,
                            const kit::Localizer& texts);
  // A card for every destination that needs attention, most urgent first; no cap.
  static std::vector<AttentionCard> build(std::span<const GuardianFlowFacts> facts, const Hosts& allow,
                                          const Hosts& deny, const kit::Localizer& texts);
};

struct CountryChip {
  std::string cc;
  std::string label;  // the flag, else the code as reported
  std::string count;  // connections in decimal
  bool selected = false;
  std::string accessibility;  // "country name, connections"; the code when the locale names none
  friend bool operator==(const CountryChip&, const CountryChip&) = default;
};

struct CountryChipModel {
  // A chip per country, most connections first; no cap.
  static std::vector<CountryChip> build(std::span<const GuardianFlowFacts> facts,
                                        const std::optional<std::string>& countryFilter, const kit::Localizer& texts);
};

}  // namespace sarn::app
