/*
 * Lays out a flat dotted world map and the curved routes over it, in screen points for a caller to
 * draw. Map positions are fractions of the width and height, and the height follows from the width
 * and the aspect ratio. layout() sorts the dots into vertical bands so that bandFactor() can
 * reveal them from left to right, while WorldDotsRoutes::frame() places hubs and curves.
 * cometPhase() times the moving comets here and on the globe.
 */
#include <sarnvpn/traffic/world_dots.hpp>

#include <algorithm>
#include <cmath>

namespace sarn::app {

// Each comet has a cycle of 5 seconds: it travels for 4 while u goes from 0 to 1, then pauses for
// 1. Odd indexes run 2.5 seconds ahead of even ones. At time 2, index 0 gives u = 0.5, and index 1
// gives 1.125 and so false, with u already overwritten.
bool cometPhase(int index, double time, double& u) {
  if (!(time >= 0) || !std::isfinite(time)) return false;
  u = std::fmod(2.5 * index + time, 5.0) * 0.25;
  return u <= 1;
}

int WorldDotsMap::band(double x) {
  const double b = std::floor(kBands * x);
  if (!(b > 0)) return 0;  // also NaN
  // Limited before the cast, because converting a double that does not fit an int is undefined. x
  // = 1 lands in the last band.
  return b >= kBands - 1 ? kBands - 1 : static_cast<int>(b);
}

// Each band starts 0.06 of the progress after the one before and takes 0.52 to fill: band 2 at
// progress 0.38 gives (0.38 - 0.12) / 0.52 = 0.5. The early return fills every band at the end,
// even one whose own ramp would run past 1.
double WorldDotsMap::bandFactor(int band, double progress) {
  if (progress >= 1) return 1;
  const double f = (progress - 0.06 * band) / 0.52;
  return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0;
}

double WorldDotsMap::dotRadius(double width, double dotRadiusRel, double dotScale) {
  const double r = width * dotRadiusRel * dotScale;
  return std::isfinite(r) ? std::max(r, 0.6) : 0.6;
}

double WorldDotsMap::revealProgress(std::optional<double> elapsed) {
  if (!elapsed || !(*elapsed > 0)) return 0;
  return std::min(*elapsed / kRevealSeconds, 1.0);
}

WorldDotsMap::Bands WorldDotsMap::layout(const WorldDotsData& data, double width, double top, double dotScale) {
  Bands b;
  if (!(width > 0) || !(data.aspect > 0)) return b;
  b.radius = dotRadius(width, data.dot_radius_rel, dotScale);
  const double height = width / data.aspect;
  for (const auto& d : data.dots) {
    b.centres[static_cast<std::size_t>(band(d[0]))].push_back({d[0] * width, top + d[1] * height});
  }
  return b;
}

const std::map<std::string, Point>& WorldDotsRoutes::points() {
  static const std::map<std::string, Point> table = {
      {"US", {0.3901, 0.3339}}, {"MIA", {0.1989, 0.5639}}, {"MX", {0.0452, 0.6463}}, {"BR", {0.5064, 0.7748}},
      {"SP", {0.4553, 0.8835}}, {"GB", {0.8567, 0.1447}},  {"FR", {0.8856, 0.2028}}, {"PT", {0.7912, 0.3287}},
      {"ES", {0.8075, 0.3287}}, {"IT", {0.9324, 0.306}},   {"MA", {0.7722, 0.3923}}, {"NG", {0.8155, 0.6541}},
      {"EG", {0.9861, 0.4127}},
  };
  return table;
}

Point WorldDotsRoutes::along(const Curve& c, double u) {
  const double v = 1 - u;
  return {v * v * c.a.x + 2 * v * u * c.control.x + u * u * c.b.x,
          v * v * c.a.y + 2 * v * u * c.control.y + u * u * c.b.y};
}

WorldDotsRoutes::Frame WorldDotsRoutes::frame(const std::vector<std::pair<std::string, std::string>>& routes,
                                              const std::vector<std::string>& dots, double width, double aspect,
                                              double top, double time) {
  Frame f;
  if (!(width > 0) || !std::isfinite(width)) return f;
  if (!(aspect > 0) || !std::isfinite(aspect)) aspect = kWorldDotsFallbackAspect;
  const double height = width / aspect;
  auto screen = [&](const std::string& key) -> std::optional<Point> {
    const auto it = points().find(key);
    if (it == points().end()) return std::nullopt;
    return Point{it->second.x * width, top + it->second.y * height};
  };
  for (const auto& key : dots) {
    if (const auto p = screen(key)) {
      f.halos.push_back({*p, 5});
      f.cores.push_back({*p, 2.4});
    }
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto a = screen(routes[i].first);
    const auto b = screen(routes[i].second);
    if (!a || !b) continue;
    const double chord = std::hypot(b->x - a->x, b->y - a->y);
    // The control point sits above the higher end by 0.17 of the chord. Ends at (100, 200) and
    // (400, 200) put it at (250, 149), and the curve itself peaks at y = 174.5.
    Curve c{*a, {(a->x + b->x) / 2, std::min(a->y, b->y) - 0.17 * chord}, *b, std::nullopt};
    double u = 0;
    if (cometPhase(static_cast<int>(i), time, u)) c.comet = along(c, u);
    f.curves.push_back(c);
  }
  return f;
}

}  // namespace sarn::app
