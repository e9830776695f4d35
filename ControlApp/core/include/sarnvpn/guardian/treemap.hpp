// The squarified treemap behind the traffic map: one rectangle per value, its area proportional to
// the value, rows laid along the shorter side of the space left while a row's worst aspect ratio
// does not grow. Larger values are placed first; equal values in index order.
#pragma once

#include <span>
#include <vector>

namespace sarn::app {

struct TreemapRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const TreemapRect&, const TreemapRect&) = default;
};

// Index-aligned with `values`, always finite. A negative, NaN or infinite value counts as 0; a
// rectangle that is not finite, or has no positive width and height, or values that sum to
// nothing, give (0, 0, 0, 0) for every value. Values of 0 get a zero-size rectangle at the corner
// of the space left when they are placed.
std::vector<TreemapRect> treemapLayout(std::span<const double> values, const TreemapRect& in);

}  // namespace sarn::app
