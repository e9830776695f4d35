/*
 * Loads symbol SVGs from the resources once per name and paints them in a requested colour,
 * parsing the recoloured text on each draw.
 */
#include "style/symbols.hpp"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace sarn::app {
namespace {

const QByteArray& source(const QString& name) {
  static QHash<QString, QByteArray> cache;  // GUI thread only, like every painter here
  auto it = cache.find(name);
  if (it == cache.end()) {
    QFile file(QStringLiteral(":/sarnvpn/symbols/%1.svg").arg(name));
    // A missing file is cached as empty text, so it is not looked up again. A later insertion can
    // invalidate the returned reference, so callers must not hold it.
    it = cache.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
  }
  return *it;
}

}  // namespace

bool symbolKnown(const QString& name) { return !source(name).isEmpty(); }

void paintSymbol(QPainter& painter, const QString& name, const QColor& color, const QRectF& target) {
  QByteArray text = source(name);
  if (text.isEmpty()) return;
  // Works on a detached copy, leaving the placeholder in the cache. HexRgb carries no alpha, hence
  // the opacity below.
  text.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(text);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(painter.opacity() * color.alphaF());
  renderer.render(&painter, target);
  painter.restore();
}

}  // namespace sarn::app
