// Plain 2-D values the traffic area's drawings share (points in item coordinates, y down).
#pragma once

namespace sarn::app {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double maxY() const { return y + height; }
};

struct Circle {
  Point centre;
  double radius = 0;
};

// Comets of both decorative views: each crosses its curve in 4 s, is gone for 1 s, and successive
// routes are 2.5 s apart. The phase u at absolute time t (seconds) for route i, or none while the
// comet is away (u above 1) or for the still frame (t below 0).
bool cometPhase(int index, double time, double& u);

}  // namespace sarn::app
