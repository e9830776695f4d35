// The dotted world map's and its route layer's geometry (the dots drawn in eight column bands that
// fade in from the left, the route places, their bowed curves and comets), computed in item
// coordinates for a canvas width; the Qt items only fill and stroke what these give.
#pragma once

#include <sarnvpn/traffic/geometry.hpp>
#include <sarnvpn/traffic/world_dots_data.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app {

// The width-to-height ratio the views assume when the dot resource is missing.
inline constexpr double kWorldDotsFallbackAspect = 1.2135;

struct WorldDotsMap {
  static constexpr int kBands = 8;
  static constexpr double kRevealSeconds = 0.8;
  // The reveal's timeline stops after this; the still map follows.
  static constexpr double kRevealDoneSeconds = 0.85;

  // ⌊8 · x⌋ within 0…7 (x = 1 is band 7).
  static int band(double x);
  // 1 when progress is 1 or more, else (p - 0.06 · i) / 0.52 within 0…1.
  static double bandFactor(int band, double progress);
  // width · dot_radius_rel · dotScale, at least 0.6 points.
  static double dotRadius(double width, double dotRadiusRel, double dotScale);
  // Progress of a reveal `elapsed` seconds after it began: 0…1 (0 before it begins).
  static double revealProgress(std::optional<double> elapsed);

  // Dot centres per band for a canvas width; computed once per width and reused every frame.
  struct Bands {
    double radius = 0;
    std::array<std::vector<Point>, kBands> centres;
  };
  static Bands layout(const WorldDotsData& data, double width, double top, double dotScale);
};

struct WorldDotsRoutes {
  // Place key to relative position (x, y) in the map rectangle; built once per process.
  static const std::map<std::string, Point>& points();

  struct Curve {
    Point a, control, b;
    std::optional<Point> comet;
  };
  struct Frame {
    std::vector<Circle> halos;  // radius 5
    std::vector<Circle> cores;  // radius 2.4
    std::vector<Curve> curves;  // in route order, skipped routes left out
  };
  // One frame for canvas width `width`, rectangle aspect `aspect` (the resource's, or the fallback),
  // top inset `top` and time `time` (-1: the still frame, no comets). Keys missing from the table
  // are skipped; a skipped route still takes its index.
  static Frame frame(const std::vector<std::pair<std::string, std::string>>& routes,
                     const std::vector<std::string>& dots, double width, double aspect, double top, double time);
  // The point of the quadratic curve at u in 0…1.
  static Point along(const Curve& c, double u);
};

}  // namespace sarn::app
