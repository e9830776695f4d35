/*
 * Draws a map that can be panned and zoomed, with labelled bubbles over land outlines, and turns
 * input into camera moves or a tapped signal. Drawing and hit testing both use camera_, so a tap
 * finds what the last camera state shows. Mouse and one-finger touch share pressAt, moveTo and
 * releaseAt, with dragging_ deciding between pan and tap. The camera is given its view size before
 * it is framed, and render keeps that order.
 */
#include "traffic/world_map_item.hpp"

#include "traffic/land_resources.hpp"
#include "traffic/paint_helpers.hpp"

#include <sarnvpn/traffic/world_dots_data.hpp>

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTouchEvent>
#include <QWheelEvent>

#include <cmath>

namespace sarn::app {
namespace {

// A press that moves less than this is a tap.
constexpr double kTapSlop = 4;
constexpr double kLandOpacity = 0.1;

}  // namespace

// Qt Quick items accept no mouse buttons or touches by default, so both are switched on here. Tab
// focus makes the key handling reachable without a pointer. The default land is loaded at once,
// and a landSource set later replaces it.
WorldMapItem::WorldMapItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
  setActiveFocusOnTab(true);
  setLandSource(QString::fromUtf8(kWorldLandResource));
}

// List order becomes drawing order. Every Bubble field is filled from the map, so a missing key
// gives 0, false or an empty string and not the member's default: without "diameter" the bubble
// has size 0, not 14.
void WorldMapItem::setPlaces(const QVariantList& places) {
  if (places == places_) return;
  places_ = places;
  bubbles_.clear();
  for (const QVariant& v : places) {
    const QVariantMap m = v.toMap();
    bubbles_.push_back({m.value("id").toString(), m.value("name").toString(),
                        GeoPoint{m.value("lat").toDouble(), m.value("lon").toDouble()}, m.value("diameter").toDouble(),
                        m.value("deep").toBool(), m.value("opacity").toDouble()});
  }
  Q_EMIT placesChanged();
  update();
}

void WorldMapItem::setSelected(const QString& id) {
  if (id == selected_) return;
  selected_ = id;
  Q_EMIT selectedChanged();
  update();
}

void WorldMapItem::setInk(const QColor& c) {
  if (c == ink_) return;
  ink_ = c;
  Q_EMIT coloursChanged();
  update();
}

void WorldMapItem::setCrimson(const QColor& c) {
  if (c == crimson_) return;
  crimson_ = c;
  Q_EMIT coloursChanged();
  update();
}

void WorldMapItem::setDeepCrimson(const QColor& c) {
  if (c == deepCrimson_) return;
  deepCrimson_ = c;
  Q_EMIT coloursChanged();
  update();
}

// The old outline is dropped before reading, so a file that cannot be read or decoded leaves an
// empty path and landAvailable false, with landChanged still emitted.
void WorldMapItem::setLandSource(const QString& path) {
  if (path == landSource_) return;
  landSource_ = path;
  land_ = QPainterPath();
  if (const auto bytes = readBounded(path)) {
    if (const auto land = WorldLand::decode(*bytes)) {
      for (const auto& ring : land->polygons) {
        // Each ring needs at least one point here. Latitude is negated because view y grows
        // downwards: 60° north is stored as y = -60 and so lies above the equator.
        land_.moveTo(ring[0].lon, -ring[0].lat);
        for (std::size_t i = 1; i < ring.size(); ++i) land_.lineTo(ring[i].lon, -ring[i].lat);
        land_.closeSubpath();
      }
    }
  }
  Q_EMIT landChanged();
  update();
}

void WorldMapItem::setShowsLand(bool on) {
  if (on == showsLand_) return;
  showsLand_ = on;
  Q_EMIT landChanged();
  update();
}

QPointF WorldMapItem::viewPoint(double lat, double lon) const {
  const Point p = camera_.toView({lat, lon});
  return {p.x, p.y};
}

void WorldMapItem::zoomBy(double x, double y, double factor) {
  camera_.zoomAbout({x, y}, factor);
  update();
}

// A hit is measured in view units from the bubble's centre, edge included: a diameter of 14
// accepts distances up to 7. Labels do not count.
QString WorldMapItem::placeAt(double x, double y) const {
  // Later bubbles are drawn over earlier ones, so the search runs backwards.
  for (auto it = bubbles_.rbegin(); it != bubbles_.rend(); ++it) {
    const Point c = camera_.toView(it->at);
    if (std::hypot(c.x - x, c.y - y) <= it->diameter / 2) return it->id;
  }
  return {};
}

// Keeps the camera's size current between paints, so viewPoint and placeAt calls made before the
// next render use the new geometry.
void WorldMapItem::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickPaintedItem::geometryChange(now, before);
  camera_.setViewSize(now.width(), now.height());
}

// Runs on each render but acts only until the camera is framed. While the item is hidden it waits,
// so places set before the first showing are still included.
void WorldMapItem::frameIfReady() {
  if (camera_.framed() || !isVisible()) return;
  std::vector<GeoPoint> at;
  for (const auto& b : bubbles_) at.push_back(b.at);
  camera_.frameOnce(at);
}

void WorldMapItem::paint(QPainter* painter) { render(*painter, size()); }

void WorldMapItem::render(QPainter& p, QSizeF size) {
  camera_.setViewSize(size.width(), size.height());
  frameIfReady();
  const double s = camera_.scale();
  // Written as a negated comparison so that a NaN scale is rejected along with zero and negative
  // ones.
  if (!(s > 0)) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (showsLand_ && !land_.isEmpty()) {
    // The transform below must agree with camera_.toView, or bubbles would drift off the land.
    // With width 800, scale 4 and centre longitude 10, longitude 30 maps to 4 * 30 + 400 - 40 =
    // 480, which is 80 right of the middle.
    const GeoPoint c = camera_.centre();
    // Without antialiasing: at this faint opacity its edges do not show, and the antialiased fill
    // of the coastlines costs six times as much on every frame of a pan.
    const QTransform toView(s, 0, 0, s, size.width() / 2 - s * c.lon, size.height() / 2 + s * c.lat);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillPath(toView.map(land_), withAlpha(ink_, kLandOpacity));
    p.setRenderHint(QPainter::Antialiasing, true);
  }
  QFont font = p.font();
  font.setPixelSize(11);
  p.setFont(font);
  const QFontMetricsF metrics(font);
  const QPen rim(withAlpha(Qt::white, 0.8), 1);
  for (const auto& b : bubbles_) {
    const Point c = camera_.toView(b.at);
    const double r = b.diameter / 2;
    // Skips bubbles out of view, with a margin for labels, which spread sideways and hang below.
    // At radius 7, x = -90 gives -3 and is skipped, while x = -80 gives 7 and is drawn. The bottom
    // edge needs no margin, as nothing is drawn above a bubble.
    if (c.x + r + 80 < 0 || c.x - r - 80 > size.width() || c.y + r + 20 < 0 || c.y - r > size.height()) continue;
    const QPointF centre(c.x, c.y);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(b.deep ? deepCrimson_ : crimson_, b.id == selected_ ? 0.85 : b.opacity));
    p.drawEllipse(centre, r, r);
    p.setBrush(Qt::NoBrush);
    p.setPen(rim);
    p.drawEllipse(centre, r, r);
    p.setPen(ink_);
    // drawText takes the baseline, so the ascent is added to put the top of the text 2 units under
    // the bubble.
    const double w = metrics.horizontalAdvance(b.name);
    p.drawText(QPointF(c.x - w / 2, c.y + r + 2 + metrics.ascent()), b.name);
  }
  p.restore();
}

void WorldMapItem::pressAt(QPointF at) {
  pressAt_ = lastAt_ = at;
  dragging_ = false;
  forceActiveFocus(Qt::MouseFocusReason);
}

// The slop is measured from the press, and once passed the gesture stays a drag even if the
// pointer returns. lastAt_ follows the small moves too, so the map does not jump when dragging
// starts: moves to 3 and then 5 pan by 2.
void WorldMapItem::moveTo(QPointF at) {
  if (!dragging_ && QLineF(pressAt_, at).length() >= kTapSlop) dragging_ = true;
  if (dragging_) {
    camera_.pan(at.x() - lastAt_.x(), at.y() - lastAt_.y());
    update();
  }
  lastAt_ = at;
}

void WorldMapItem::releaseAt(QPointF at) {
  if (!dragging_) {
    const QString id = placeAt(at.x(), at.y());
    if (!id.isEmpty()) Q_EMIT tapped(id);
  }
  dragging_ = false;
}

void WorldMapItem::mousePressEvent(QMouseEvent* e) {
  pressAt(e->position());
  e->accept();
}

void WorldMapItem::mouseMoveEvent(QMouseEvent* e) {
  moveTo(e->position());
  e->accept();
}

void WorldMapItem::mouseReleaseEvent(QMouseEvent* e) {
  releaseAt(e->position());
  e->accept();
}

// Touches are taken here rather than as synthesised mouse events: a synthesised drag follows the first
// finger only, so it would pan the map while the pinch handler zooms it.
void WorldMapItem::touchEvent(QTouchEvent* e) {
  const auto& points = e->points();
  if (points.size() != 1) {
    // A second finger makes the gesture a pinch: no pan and no tap until all fingers lift.
    dragging_ = true;
    multiTouch_ = true;
    e->accept();
    return;
  }
  const QEventPoint& p = points.front();
  // A pinch whose fingers lift together leaves dragging_ and multiTouch_ set; a new touch clears
  // both, the first here and the second through pressAt.
  if (e->type() == QEvent::TouchBegin) {
    multiTouch_ = false;
    pressAt(p.position());
  } else if (multiTouch_) {
    // Back to one finger after a pinch: it pans from where it is now, and lifting it is no tap.
    multiTouch_ = false;
    // Without this the first pan would include the distance covered during the pinch. dragging_
    // stays true, so the next move pans without the slop.
    lastAt_ = p.position();
    if (e->type() == QEvent::TouchEnd) dragging_ = false;
  } else if (e->type() == QEvent::TouchEnd) {
    releaseAt(p.position());
  } else {
    moveTo(p.position());
  }
  e->accept();
}

// The touch was taken over elsewhere, so its release will not arrive here. The state is cleared
// without releaseAt, so no tap is emitted.
void WorldMapItem::touchUngrabEvent() {
  dragging_ = false;
  multiTouch_ = false;
}

void WorldMapItem::wheelEvent(QWheelEvent* e) {
  camera_.wheel({e->position().x(), e->position().y()}, e->angleDelta().y());
  update();
  e->accept();
}

// Equal counts as plus because many keyboards have both on one key. Unknown keys are ignored so
// that a parent can handle them; known ones are accepted even when the camera reports no change.
void WorldMapItem::keyPressEvent(QKeyEvent* e) {
  std::optional<MapCamera::Key> key;
  switch (e->key()) {
    case Qt::Key_Left: key = MapCamera::Key::left; break;
    case Qt::Key_Right: key = MapCamera::Key::right; break;
    case Qt::Key_Up: key = MapCamera::Key::up; break;
    case Qt::Key_Down: key = MapCamera::Key::down; break;
    case Qt::Key_Plus:
    case Qt::Key_Equal: key = MapCamera::Key::zoomIn; break;
    case Qt::Key_Minus: key = MapCamera::Key::zoomOut; break;
    default: break;
  }
  if (!key) {
    e->ignore();
    return;
  }
  if (camera_.key(*key)) update();
  e->accept();
}

}  // namespace sarn::app
