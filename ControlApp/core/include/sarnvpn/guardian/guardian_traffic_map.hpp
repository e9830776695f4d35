// Where the bytes went, laid out for drawing: the traffic map's tiles (the busiest groups as a
// treemap coloured by their worst verdict, with their labels and the summary line) and the traffic
// classes' bar and legend with the plain-HTTP and IPv6 lines. The view's size is a parameter, so
// the layout is a value that tests can read without a window. Pure functions; any thread.
#pragma once

#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/guardian_protocol.hpp>
#include <sarnvpn/guardian/treemap.hpp>
#include <sarnvpn/style/palette.hpp>

#include <optional>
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

}  // namespace sarn::app
