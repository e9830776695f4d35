// The app's symbols: one-colour SVGs in the resources (":/sarnvpn/symbols/<name>.svg", "currentColor"
// standing for the colour), named as the pages name them.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace sarn::app {

bool symbolKnown(const QString& name);
// Draws the symbol into `target` in `color` (its alpha included); nothing for an unknown name.
void paintSymbol(QPainter& painter, const QString& name, const QColor& color, const QRectF& target);

}  // namespace sarn::app
