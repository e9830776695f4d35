// The Map page's rules: bubble sizes and colours, the selection, the country list's rows and
// summaries, the destinations of the selected country, the legend's time and the empty texts. It
// reads the traffic atlas's published places and hosts and computes nothing else.
#pragma once

#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <SarnVPNKit/localizer.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

// The atlas's published rows, as the page reads them.
using MapPlace = MacTrafficAtlas::Place;
using MapHost = MacTrafficAtlas::Host;

class MacMapPage {
 public:
  enum class BubbleColour { crimson, deepCrimson };
  enum class HostDot { deepCrimson, orange, green };
  // An app identifier's display name (the firewall's appIdentity); always a name.
  using AppName = std::function<std::string(const std::string& app)>;

  MacMapPage(const kit::Localizer& texts, AppName appName);

  void setData(std::vector<MapPlace> places, std::vector<MapHost> hosts, std::optional<platform::Date> updatedAt);
  const std::vector<MapPlace>& places() const { return places_; }
  const std::vector<MapHost>& hosts() const { return hosts_; }

  // The selected country's id; kept when its place drops out of the data.
  const std::optional<std::string>& selected() const { return selected_; }
  void select(std::optional<std::string> id) { selected_ = std::move(id); }

  // 14 + 40 · √(bytes / D), D the largest bytes of all places when at least 2, else 1; bytes below
  // 0 count as 0.
  double bubbleDiameter(const MapPlace& p) const;
  static BubbleColour bubbleColour(const MapPlace& p);
  // 0.85 for the selected place, else 0.55.
  double bubbleOpacity(const MapPlace& p) const;

  // Flag, blank, name.
  std::string countryTitle(const MapPlace& p) const;
  std::string countrySummary(const MapPlace& p) const;
  // Display names sorted by code point; "A, B, C" or "A, B, C +N" from four on; "" for none.
  std::string appsSummary(const std::set<std::string>& apps) const;
  // Bytes in units of 1024 ("Zero KB" for 0 and below).
  static std::string bytesText(std::int64_t bytes);

  // "Destinations in <name>" (the bare id when no place has it); none without a selection.
  std::optional<std::string> destinationsHeader() const;
  // Hosts whose code, upper-cased, equals the selection, in the atlas's order.
  std::vector<MapHost> destinationRows() const;
  static HostDot hostDot(const MapHost& h);
  // The organisation and the apps, each only when present, joined by " · ".
  std::string hostDetail(const MapHost& h) const;

  // Below the empty country list: "No traffic yet." or "Countries appear as destinations are
  // scored."; none while there are places.
  std::optional<std::string> emptyText() const;
  // The last refresh in the short time style of the localizer's language; none before it.
  std::optional<std::string> legendTime(std::string_view timeZone = {}) const;

  // Each scalar of the code moved into the regional-indicator range ("DE": the German flag).
  static std::string flag(std::string_view code);

 private:
  const kit::Localizer& texts_;
  AppName appName_;
  std::vector<MapPlace> places_;
  std::vector<MapHost> hosts_;
  std::optional<platform::Date> updatedAt_;
  std::optional<std::string> selected_;
};

}  // namespace sarn::app
