/*
 * Computes a turning globe as plain 2D points and line segments for a caller to draw. frame() gets
 * the turn angle from the time, fits a disc to the given size, then sends the grid, the hub dots
 * and the arcs between hubs through one Projection, which keeps them aligned. Positions start as
 * latitude and longitude, become unit vectors and end as screen points with a depth that decides
 * what the globe hides. The hub and grid tables are built once, on first use.
 */
#include <sarnvpn/traffic/travel_globe.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sarn::app {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTilt = 25 * kPi / 180;

// Height of an arc as a factor of the radius: 1 at both ends, 1.18 halfway, at s = 0.5.
double lift(double s) { return 1 + 0.18 * std::sin(kPi * s); }

// Walks the great circle from a to b, omega being the angle between them in radians. It divides by
// sin(omega), so coinciding ends must be kept out; frame() skips small angles for that reason.
TravelGlobe::V slerp(const TravelGlobe::V& a, const TravelGlobe::V& b, double omega, double s) {
  const double sa = std::sin((1 - s) * omega);
  const double sb = std::sin(s * omega);
  const double so = std::sin(omega);
  return {(sa * a.x + sb * b.x) / so, (sa * a.y + sb * b.y) / so, (sa * a.z + sb * b.z) / so};
}

}  // namespace

// x points east, y north and z out through latitude 0, longitude 0: (0, 0) gives {0, 0, 1} and (0,
// 90) gives {1, 0, 0}.
TravelGlobe::V TravelGlobe::V::at(double latitude, double longitude) {
  const double phi = latitude * kPi / 180;
  const double lambda = longitude * kPi / 180;
  return {std::cos(phi) * std::sin(lambda), std::sin(phi), std::cos(phi) * std::cos(lambda)};
}

const std::map<std::string, TravelGlobe::LatLon>& TravelGlobe::hubs() {
  static const std::map<std::string, LatLon> table = {
      {"US", {40.7, -74.0}},  {"CA", {43.7, -79.4}},  {"MX", {19.4, -99.1}},  {"BR", {-23.5, -46.6}},
      {"AR", {-34.6, -58.4}}, {"CO", {4.7, -74.1}},   {"PE", {-12.0, -77.0}}, {"CL", {-33.4, -70.6}},
      {"GB", {51.5, -0.1}},   {"FR", {48.9, 2.4}},    {"DE", {52.5, 13.4}},   {"IT", {41.9, 12.5}},
      {"ES", {40.4, -3.7}},   {"PT", {38.7, -9.1}},   {"NL", {52.4, 4.9}},    {"CH", {47.4, 8.5}},
      {"AT", {48.2, 16.4}},   {"GR", {37.98, 23.7}},  {"HR", {45.8, 16.0}},   {"CZ", {50.1, 14.4}},
      {"PL", {52.2, 21.0}},   {"IE", {53.3, -6.3}},   {"IS", {64.1, -21.9}},  {"TR", {41.0, 29.0}},
      {"AE", {25.2, 55.3}},   {"SA", {21.5, 39.2}},   {"QA", {25.3, 51.5}},   {"EG", {30.0, 31.2}},
      {"MA", {33.6, -7.6}},   {"ZA", {-33.9, 18.4}},  {"KE", {-1.3, 36.8}},   {"TZ", {-6.8, 39.3}},
      {"JP", {35.7, 139.7}},  {"KR", {37.6, 127.0}},  {"CN", {31.2, 121.5}},  {"HK", {22.3, 114.2}},
      {"TW", {25.0, 121.6}},  {"TH", {13.8, 100.5}},  {"VN", {10.8, 106.7}},  {"SG", {1.35, 103.8}},
      {"MY", {3.1, 101.7}},   {"ID", {-8.7, 115.2}},  {"PH", {14.6, 121.0}},  {"IN", {19.1, 72.9}},
      {"AU", {-33.9, 151.2}}, {"NZ", {-36.8, 174.8}},
      {"europe", {50.0, 10.0}},      {"eu-plus-uk", {50.0, 8.0}},      {"asia", {25.0, 105.0}},
      {"middle-east", {27.0, 42.0}}, {"africa", {2.0, 20.0}},          {"north-america", {42.0, -98.0}},
      {"latam", {-12.0, -60.0}},     {"caribbean", {18.0, -70.0}},     {"oceania", {-25.0, 140.0}},
      {"africa-safari", {-3.0, 35.0}},
  };
  return table;
}

const std::vector<std::string>& TravelGlobe::countryHubs() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [key, _] : hubs()) {
      // Length alone tells a country key from a region key such as "asia", so a region key of two
      // letters would be listed as a country.
      if (key.size() == 2) out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return keys;
}

const std::vector<std::vector<TravelGlobe::V>>& TravelGlobe::graticule() {
  static const std::vector<std::vector<V>> lines = [] {
    std::vector<std::vector<V>> out;
    for (int lon = 0; lon < 360; lon += 30) {
      std::vector<V> meridian;
      for (int lat = -84; lat <= 84; lat += 6) meridian.push_back(V::at(lat, lon));
      out.push_back(std::move(meridian));
    }
    for (int lat = -60; lat <= 60; lat += 30) {
      std::vector<V> parallel;
      // Going on to 360 repeats the first point, which closes the ring.
      for (int lon = 0; lon <= 360; lon += 6) parallel.push_back(V::at(lat, lon));
      out.push_back(std::move(parallel));
    }
    return out;
  }();
  return lines;
}

double TravelGlobe::turnAngle(double time, double period) {
  // Bad input, NaN included, gives a fixed rest angle of -15 degrees, with longitude 15 east
  // facing the viewer.
  if (!(time >= 0) || !std::isfinite(time) || !(period > 0) || !std::isfinite(period)) return -kPi / 12;
  return -2 * kPi * std::fmod(time, period) / period;
}

TravelGlobe::Projection TravelGlobe::projection(double width, double height, double theta) {
  Projection p;
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return p;
  // At 300 by 200 this is min(300, 260) / 2 - 2 = 128, so in a wide view the globe runs past the
  // top and bottom edges.
  p.radius = std::max(0.0, std::min(width, 1.3 * height) / 2 - 2);
  p.centre = {width / 2, height / 2};
  p.theta = theta;
  return p;
}

// Turns the point about the vertical axis by theta, then tilts it by kTilt, which brings latitude
// 25 north on the facing longitude to the centre. Depth is 1 at the centre, 0 on the rim and
// negative behind; l moves the screen point outwards but leaves the depth alone. Screen y grows
// downwards, hence the minus.
TravelGlobe::Projected TravelGlobe::Projection::operator()(const V& v, double l) const {
  const double x1 = v.x * std::cos(theta) + v.z * std::sin(theta);
  const double z1 = v.z * std::cos(theta) - v.x * std::sin(theta);
  const double y2 = v.y * std::cos(kTilt) - z1 * std::sin(kTilt);
  const double d = v.y * std::sin(kTilt) + z1 * std::cos(kTilt);
  return {{centre.x + x1 * radius * l, centre.y - y2 * radius * l}, d};
}

TravelGlobe::Frame TravelGlobe::frame(const std::vector<std::string>& dots,
                                      const std::vector<std::pair<std::string, std::string>>& routes, double period,
                                      double lineOpacity, double width, double height, double time) {
  Frame f;
  const Projection project = projection(width, height, turnAngle(time, period));
  if (!(project.radius > 0)) return f;
  // With no valid period there is no turn, so there are no comets either.
  const bool moving = time >= 0 && std::isfinite(time) && period > 0 && std::isfinite(period);
  f.radius = project.radius;
  f.centre = project.centre;
  f.lineOpacity = std::isfinite(lineOpacity) ? std::clamp(lineOpacity, 0.0, 1.0) : 0;

  for (const auto& line : graticule()) {
    for (std::size_t i = 1; i < line.size(); ++i) {
      const auto a = project(line[i - 1]);
      const auto b = project(line[i]);
      if (a.depth > 0 && b.depth > 0) f.grid.emplace_back(a.at, b.at);
    }
  }
  for (const auto& key : dots) {
    const auto it = hubs().find(key);
    if (it == hubs().end()) continue;
    const auto p = project(V::at(it->second.lat, it->second.lon));
    if (p.depth <= 0.05) continue;
    const double s = 0.6 + 0.4 * p.depth;
    f.halos.push_back({p.at, 5 * s});
    f.cores.push_back({p.at, 2.2 * s});
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto from = hubs().find(routes[i].first);
    const auto to = hubs().find(routes[i].second);
    if (from == hubs().end() || to == hubs().end()) continue;
    const V a = V::at(from->second.lat, from->second.lon);
    const V b = V::at(to->second.lat, to->second.lon);
    // Rounding can push the dot product just past 1, where acos returns NaN.
    const double omega = std::acos(std::clamp(a.x * b.x + a.y * b.y + a.z * b.z, -1.0, 1.0));
    if (omega <= 0.01) continue;
    auto sample = [&](double s) -> std::optional<Point> {
      const double l = lift(s);
      const auto p = project(slerp(a, b, omega, s), l);
      // The limit is 0 at the ends and -0.027 at the top of the arc, so the raised part stays
      // visible slightly beyond the rim.
      if (!(p.depth > 0.15 - 0.15 * l)) return std::nullopt;
      return p.at;
    };
    Frame::Arc arc;
    bool previous = false;
    for (int k = 0; k <= 40; ++k) {
      const auto p = sample(k / 40.0);
      if (p) {
        // A visible sample after a hidden one opens a new run, so no line is drawn across the
        // hidden part.
        if (!previous) arc.runs.emplace_back();
        arc.runs.back().push_back(*p);
      }
      previous = p.has_value();
    }
    double u = 0;
    // i counts skipped routes too, so a route keeps its comet timing when another has unknown
    // hubs. The comet stays empty while its point is hidden.
    if (moving && cometPhase(static_cast<int>(i), time, u)) arc.comet = sample(u);
    f.arcs.push_back(std::move(arc));
  }
  return f;
}

}  // namespace sarn::app
