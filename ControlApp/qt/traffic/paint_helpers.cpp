/*
 * Stateless helpers that make the colours, paths and pens for the painters, and draw the comet
 * mark.
 */
#include "traffic/paint_helpers.hpp"

#include <QPainter>

#include <algorithm>

namespace sarn::app {

QColor withAlpha(QColor c, double alpha) {
  // Scales the colour's own alpha instead of replacing it: 0.5 on a colour at 0.4 gives 0.2.
  c.setAlphaF(static_cast<float>(c.alphaF() * std::clamp(alpha, 0.0, 1.0)));
  return c;
}

QPainterPath circles(const std::vector<Circle>& all) {
  QPainterPath path;
  for (const auto& c : all) path.addEllipse(QPointF(c.centre.x, c.centre.y), c.radius, c.radius);
  return path;
}

// The width divides the dash lengths, so it must be above zero; at 1.2 the pattern is 2.5 widths
// on and 2.5 off.
QPen dashedPen(const QColor& colour, double width) {
  QPen pen(colour, width, Qt::CustomDashLine, Qt::RoundCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  // Qt counts dashes in line widths.
  pen.setDashPattern({3 / width, 3 / width});
  pen.setDashOffset(0);
  return pen;
}

void drawComet(QPainter& p, Point at, const QColor& colour) {
  const QPointF c(at.x, at.y);
  // The caller's pen and brush come back at restore().
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(colour, 0.22));
  p.drawEllipse(c, 6, 6);
  p.setBrush(colour);
  p.drawEllipse(c, 3, 3);
  p.restore();
}

}  // namespace sarn::app
