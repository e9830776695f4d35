/*
 * Paints a globe with dots and dashed routes from hub keys set in QML. The list setters keep both
 * the QML value and a converted copy, so render() converts nothing per frame; setting an equal
 * value does nothing. render() takes all geometry for the given time from TravelGlobe::frame() and
 * paints it back to front: shaded disc, outline, grid, dots, then routes with their comets.
 */
#include "traffic/travel_globe_item.hpp"

#include "traffic/paint_helpers.hpp"

#include <sarnvpn/traffic/travel_globe.hpp>

#include <QPainter>
#include <QRadialGradient>

namespace sarn::app {

std::vector<std::pair<std::string, std::string>> routePairs(const QVariantList& routes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const QVariant& r : routes) {
    const QVariantList pair = r.toList();
    if (pair.size() == 2) {
      out.emplace_back(pair[0].toString().toStdString(), pair[1].toString().toStdString());
    } else {
      // The empty pair holds the place: in [["US","GB"],["US"],["FR","DE"]] the last route keeps
      // index 2.
      out.emplace_back();
    }
  }
  return out;
}

std::vector<std::string> keyList(const QStringList& keys) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(keys.size()));
  for (const QString& k : keys) out.push_back(k.toStdString());
  return out;
}

TravelGlobeItem::TravelGlobeItem(QQuickItem* parent) : DecorativeItem(parent) {}

void TravelGlobeItem::setDots(const QStringList& dots) {
  if (dots == dots_) return;
  dots_ = dots;
  dotKeys_ = keyList(dots);
  Q_EMIT dotsChanged();
  update();
}

void TravelGlobeItem::setRoutes(const QVariantList& routes) {
  if (routes == routes_) return;
  routes_ = routes;
  routeKeys_ = routePairs(routes);
  Q_EMIT routesChanged();
  update();
}

void TravelGlobeItem::setPeriod(double period) {
  if (period == period_) return;
  period_ = period;
  Q_EMIT periodChanged();
  update();
}

void TravelGlobeItem::setAnimatedView(bool animated) {
  // The switch lives in the base class's gate, so it is compared there and no second copy can
  // drift from it. render() never reads it and depends only on the time it is given.
  if (animated == gate().animated) return;
  setAnimated(animated);
  Q_EMIT animatedChanged();
}

void TravelGlobeItem::setLineOpacity(double opacity) {
  if (opacity == lineOpacity_) return;
  lineOpacity_ = opacity;
  Q_EMIT lineOpacityChanged();
  update();
}

QStringList TravelGlobeItem::countryHubs() {
  QStringList out;
  for (const auto& k : TravelGlobe::countryHubs()) out << QString::fromStdString(k);
  return out;
}

void TravelGlobeItem::render(QPainter& p, QSizeF size, double time) const {
  const auto f = TravelGlobe::frame(dotKeys_, routeKeys_, period_, lineOpacity_, size.width(), size.height(), time);
  // Written as a negated test so that a NaN radius is turned away along with zero and negative
  // ones.
  if (!(f.radius > 0)) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(f.centre.x, f.centre.y);
  // The gradient sits up and to the left of the centre: for radius 100 at (200, 200) it is centred
  // on (165, 160) and reaches 140, so the shade has faded out before the lower right rim.
  QRadialGradient shade(QPointF(f.centre.x - 0.35 * f.radius, f.centre.y - 0.4 * f.radius), 1.4 * f.radius);
  shade.setColorAt(0, withAlpha(ink(), dark() ? 0.08 : 0.05));
  shade.setColorAt(1, withAlpha(ink(), 0));
  p.setPen(Qt::NoPen);
  p.setBrush(shade);
  p.drawEllipse(centre, f.radius, f.radius);
  // The brush is cleared so that the outline does not fill the disc with the shade a second time.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(withAlpha(ink(), 0.9 * f.lineOpacity), 0.8));
  p.drawEllipse(centre, f.radius, f.radius);

  QPainterPath grid;
  for (const auto& [a, b] : f.grid) {
    // Each segment starts with its own moveTo, so separate grid lines are not joined.
    grid.moveTo(a.x, a.y);
    grid.lineTo(b.x, b.y);
  }
  p.strokePath(grid, QPen(withAlpha(ink(), f.lineOpacity), 0.6));

  p.fillPath(circles(f.halos), withAlpha(crimson(), 0.18));
  p.fillPath(circles(f.cores), crimson());

  const QPen arcPen = dashedPen(withAlpha(crimson(), 0.55), 1.2);
  for (const auto& arc : f.arcs) {
    QPainterPath path;
    for (const auto& run : arc.runs) {
      // A new moveTo per run leaves the gaps between runs open. Runs must not be empty, since
      // front() has no value to give there.
      path.moveTo(run.front().x, run.front().y);
      for (std::size_t i = 1; i < run.size(); ++i) path.lineTo(run[i].x, run[i].y);
    }
    p.strokePath(path, arcPen);
    // Drawn after its own arc so that it lies on top of the dashes; an arc without a comet at this
    // time has only its line.
    if (arc.comet) drawComet(p, *arc.comet, crimson());
  }
  p.restore();
}

}  // namespace sarn::app
