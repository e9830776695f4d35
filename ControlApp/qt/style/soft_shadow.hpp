// Painted shadows (the software renderer has no shader effects): a filled shape blurred once into
// an image, drawn under the shape.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>

namespace sarn::app {

// The shape blurred by `blur` (a shadow radius: the Gaussian's deviation is half of it), in
// `color`. The image covers the shape's bounds grown by 2 × blur on every side, at `scale` device
// pixels per unit; `origin` receives where its top-left corner falls, in the shape's units.
QImage softShadow(const QPainterPath& shape, double blur, const QColor& color, double scale, QPointF* origin);

}  // namespace sarn::app
