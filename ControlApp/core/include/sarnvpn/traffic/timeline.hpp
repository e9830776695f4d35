// The Timeline page's data: the atlas's content turned into chart points for a chosen window
// (15 minutes, an hour, a day), the busiest destinations, the apps with the most connections and
// the apps-to-countries links. Pure functions of the atlas, an app-name function and a given now.
#pragma once

#include <sarnvpn/traffic/sankey.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <platform/date.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

class MacTimelinePage {
 public:
  enum class Window { quarter, hour, day };
  static constexpr std::array<Window, 3> kWindows{Window::quarter, Window::hour, Window::day};
  static constexpr std::size_t kMaxLeft = 8;
  static constexpr std::size_t kMaxRight = 10;
  static constexpr std::size_t kTopRows = 10;

  // "15 min", "1 h", "24 h": the picker's labels, never translated.
  static std::string_view label(Window w);
  static std::optional<Window> window(std::string_view label);
  static double span(Window w);
  static double bucket(Window w);
  // The subtitles' argument: "minute", or "15 min" in the day window.
  static std::string_view perText(Window w);
  // The column width of the Connections and Blocked charts: a minute, an hour in the day window.
  static double chartUnit(Window w);

  struct Point {
    platform::Date t;
    std::string series;
    double value = 0;
    // "<seconds since 1970, shortest round trip, at least one decimal>-<series>".
    std::string id() const;
    friend bool operator==(const Point&, const Point&) = default;
  };
  struct AppShare {
    std::string id;
    std::string name;
    std::int64_t connections = 0;
    std::int64_t blocked = 0;
    friend bool operator==(const AppShare&, const AppShare&) = default;
  };
  struct Busiest {
    std::vector<MacTrafficAtlas::Host> rows;  // at most 10, busiest first
    std::int64_t total = 1;                   // all hosts' bytes, at least 1
  };
  using AppName = std::function<std::string(const std::string& appId)>;

  // Two points per sample in the window: "Download" (rx), then "Upload" (tx), under the given names.
  static std::vector<Point> throughputPoints(const MacTrafficAtlas& atlas, Window w, platform::Date now,
                                             const std::string& download = "Download",
                                             const std::string& upload = "Upload");
  // Firewall rows in the window per bucket and app display name, by time.
  static std::vector<Point> connectionSeries(const MacTrafficAtlas& atlas, const AppName& name, Window w,
                                             platform::Date now);
  // Refusal times in the window per bucket ("blocked"), by time.
  static std::vector<Point> blockedSeries(const MacTrafficAtlas& atlas, Window w, platform::Date now);
  // The points summed into columns of the window's chart unit, per series, in time order: the
  // stacked charts need one value per column and series.
  static std::vector<Point> columns(const std::vector<Point>& points, Window w);
  // The `keep` series with the largest totals as they are, the rest summed per time into one
  // series named `other`; in time order. A stacked chart of hundreds of apps reads as noise and
  // its colours repeat after ten.
  static std::vector<Point> foldSeries(const std::vector<Point>& points, std::size_t keep, const std::string& other);
  static constexpr std::size_t kMaxSeries = 9;
  static std::vector<AppShare> appShares(const MacTrafficAtlas& atlas, const AppName& name);
  static Busiest busiestHosts(const MacTrafficAtlas& atlas);
  static std::vector<MacSankeyView::Link> countryLinks(const MacTrafficAtlas& atlas);
  // A right node's title: the fold stays "Other"; a code becomes its region name, else stays.
  static std::string rightTitle(const MacSankeyView::Node& node,
                                const std::function<std::optional<std::string>(std::string_view)>& regionName);

  // "%.1f MB/s", "%.0f KB/s" or "%.0f B/s", powers of two.
  static std::string rateLabel(double bytesPerSecond);
  // "%.1f%%" of bytes × 100 / total.
  static std::string shareText(std::int64_t bytes, std::int64_t total);
  // A busiest row's bar: width × bytes / first row's bytes, at least 2.
  static double barLength(double width, std::int64_t bytes, std::int64_t firstBytes);
  // floor(s / bucket) × bucket on Unix seconds.
  static platform::Date bucketStart(platform::Date t, double bucket);
};

}  // namespace sarn::app
