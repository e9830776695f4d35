// What the traffic views' painters share: colours at an opacity, batched circles, the dashed route
// line and the two-circle comet.
#pragma once

#include <sarnvpn/traffic/geometry.hpp>

#include <QColor>
#include <QPainterPath>
#include <QPen>

#include <vector>

class QPainter;

namespace sarn::app {

QColor withAlpha(QColor c, double alpha);
// All circles in one path, filled at once.
QPainterPath circles(const std::vector<Circle>& all);
// Round caps, miter joins with limit 10, dashes of 3 points on and 3 off.
QPen dashedPen(const QColor& colour, double width);
// 12 points across at 0.22, then 6 points across at full opacity.
void drawComet(QPainter& painter, Point at, const QColor& colour);

}  // namespace sarn::app
