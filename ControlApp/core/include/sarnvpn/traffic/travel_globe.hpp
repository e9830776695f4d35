// The travel globe's geometry: hubs on a unit sphere turned about its axis and tilted 25° toward
// the viewer, a grid of meridians and parallels, great-circle arcs lifted off the surface and the
// comets on them. A frame is computed in item coordinates; the Qt item fills and strokes it.
#pragma once

#include <sarnvpn/traffic/geometry.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app {

struct TravelGlobe {
  // A point on the unit sphere: y north, z toward the viewer at turn angle 0, x to the right.
  struct V {
    double x = 0, y = 0, z = 0;
    static V at(double latitude, double longitude);
  };
  struct LatLon {
    double lat = 0;
    double lon = 0;
  };

  // Hub key to (latitude, longitude): 46 countries and 10 travel regions. Built once per process.
  static const std::map<std::string, LatLon>& hubs();
  // The two-letter keys of `hubs`, sorted.
  static const std::vector<std::string>& countryHubs();
  // 12 meridians, then 5 parallels.
  static const std::vector<std::vector<V>>& graticule();

  // Turn angle at absolute time t: -15° for the still frame (t below 0), and for a `period` that is
  // not a finite positive number of seconds.
  static double turnAngle(double time, double period);

  struct Projected {
    Point at;
    double depth = 0;  // above 0 on the front half
  };
  struct Projection {
    double radius = 0;
    Point centre;
    double theta = 0;
    Projected operator()(const V& v, double lift = 1) const;
  };
  // R = min(w, 1.3 · h) / 2 - 2 around the centre; none drawn (radius 0) for an empty size.
  static Projection projection(double width, double height, double theta);

  struct Frame {
    double radius = 0;  // 0: draw nothing
    Point centre;
    double lineOpacity = 0;
    std::vector<std::pair<Point, Point>> grid;
    std::vector<Circle> halos;
    std::vector<Circle> cores;
    struct Arc {
      std::vector<std::vector<Point>> runs;  // visible stretches, each drawn as one subpath
      std::optional<Point> comet;
    };
    std::vector<Arc> arcs;  // in route order, skipped routes left out
  };
  static Frame frame(const std::vector<std::string>& dots, const std::vector<std::pair<std::string, std::string>>& routes,
                     double period, double lineOpacity, double width, double height, double time);
};

}  // namespace sarn::app
