/*
 * Paints a dotted world map and, as a separate item, the routes that lie over it. The setters
 * store a value, emit its signal and ask for a repaint; paint then hands size and progress to a
 * const render, which keeps the band paths between frames. The reveal runs on a clock that
 * beginReveal starts once, while the timer only asks for frames, so a late tick drops a frame but
 * does not stretch the reveal. Both items compute positions from their own width and mapTop, so
 * these must match for routes to meet the dots.
 */
#include "traffic/world_dots_item.hpp"

#include "traffic/land_resources.hpp"
#include "traffic/paint_helpers.hpp"
#include "traffic/travel_globe_item.hpp"

#include <QPainter>

namespace sarn::app {

WorldDotsItem::WorldDotsItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  timer_.setTimerType(Qt::PreciseTimer);
  // The timer is stopped before the signal goes out because revealing() reads the timer's state.
  // The update() after it is still needed: it paints the final frame, for which progress() now
  // returns 1.
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (start_ && start_->elapsed() >= static_cast<qint64>(WorldDotsMap::kRevealDoneSeconds * 1000)) {
      done_ = true;
      timer_.stop();
      Q_EMIT revealingChanged();
    }
    update();
  });
}

void WorldDotsItem::setTint(const QColor& c) {
  if (c == tint_) return;
  tint_ = c;
  Q_EMIT tintChanged();
  update();
}

void WorldDotsItem::setReveal(bool on) {
  if (on == reveal_) return;
  reveal_ = on;
  Q_EMIT revealChanged();
  if (isVisible() && window()) beginReveal();
  update();
}

void WorldDotsItem::setDotScale(double s) {
  if (s == dotScale_) return;
  dotScale_ = s;
  Q_EMIT dotScaleChanged();
  update();
}

void WorldDotsItem::setMapTop(double top) {
  if (top == top_) return;
  top_ = top;
  Q_EMIT mapTopChanged();
  update();
}

// Stopping the timer does not set done_; the whole map appears because progress() tests
// reduceMotion_ first.
void WorldDotsItem::setReduceMotion(bool on) {
  if (on == reduceMotion_) return;
  reduceMotion_ = on;
  Q_EMIT reduceMotionChanged();
  if (on && timer_.isActive()) {
    timer_.stop();
    Q_EMIT revealingChanged();
  }
  update();
}

double WorldDotsItem::aspect() {
  const auto& d = sharedWorldDots();
  return d ? d->aspect : kWorldDotsFallbackAspect;
}

bool WorldDotsItem::hasData() { return sharedWorldDots().has_value(); }

// An item can become visible before or after it enters a window, so either event may be the one
// that completes the conditions. Repeated calls do no harm, as beginReveal returns once start_ is
// set.
void WorldDotsItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  if ((change == ItemVisibleHasChanged || change == ItemSceneChange) && isVisible() && window()) beginReveal();
}

void WorldDotsItem::componentComplete() {
  QQuickPaintedItem::componentComplete();
  if (isVisible() && window()) beginReveal();
}

void WorldDotsItem::beginReveal() {
  // The reveal plays once per item, after its properties are all set; reduced motion shows the
  // whole map at once.
  if (!isComponentComplete() || !reveal_ || reduceMotion_ || done_ || start_) return;
  // start_ is never reset, which is what keeps the reveal from replaying when the item is hidden
  // and shown again.
  start_.emplace();
  start_->start();
  timer_.start(AnimationGate::kFrameMs);
  Q_EMIT revealingChanged();
}

// The order of the tests matters: the cases that show the whole map win over a clock that has not
// started. With 400 ms elapsed, revealProgress is given 0.4.
double WorldDotsItem::progress() const {
  if (!reveal_ || reduceMotion_ || done_) return 1;
  if (!start_) return 0;
  return WorldDotsMap::revealProgress(static_cast<double>(start_->elapsed()) / 1000);
}

void WorldDotsItem::paint(QPainter* painter) {
  ++paints_;
  render(*painter, size(), progress(), sharedWorldDots());
}

void WorldDotsItem::render(QPainter& p, QSizeF size, double progress, const std::optional<WorldDotsData>& data) const {
  if (!data || !(size.width() > 0)) return;
  // The initial cached width of -1 cannot equal a positive width, so the first call builds the
  // paths. Data is compared by address, not content. Progress and tint are not part of the key
  // because they affect only the fill colour.
  if (cache_.width != size.width() || cache_.scale != dotScale_ || cache_.top != top_ || cache_.data != &*data) {
    const auto bands = WorldDotsMap::layout(*data, size.width(), top_, dotScale_);
    for (std::size_t i = 0; i < bands.centres.size(); ++i) {
      QPainterPath path;
      for (const auto& c : bands.centres[i]) path.addEllipse(QPointF(c.x, c.y), bands.radius, bands.radius);
      cache_.bands[i] = std::move(path);
    }
    cache_.width = size.width();
    cache_.scale = dotScale_;
    cache_.top = top_;
    cache_.data = &*data;
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < WorldDotsMap::kBands; ++i) {
    const double f = WorldDotsMap::bandFactor(i, progress);
    if (f <= 0 || cache_.bands[static_cast<std::size_t>(i)].isEmpty()) continue;
    p.fillPath(cache_.bands[static_cast<std::size_t>(i)], withAlpha(tint_, f));
  }
  p.restore();
}

WorldDotsRoutesItem::WorldDotsRoutesItem(QQuickItem* parent) : DecorativeItem(parent) {}

void WorldDotsRoutesItem::setRoutes(const QVariantList& routes) {
  if (routes == routes_) return;
  routes_ = routes;
  routeKeys_ = routePairs(routes);
  Q_EMIT routesChanged();
  update();
}

void WorldDotsRoutesItem::setDots(const QStringList& dots) {
  if (dots == dots_) return;
  dots_ = dots;
  dotKeys_ = keyList(dots);
  Q_EMIT dotsChanged();
  update();
}

void WorldDotsRoutesItem::setMapTop(double top) {
  if (top == top_) return;
  top_ = top;
  Q_EMIT mapTopChanged();
  update();
}

// Painting order sets the layering: halos, then cores, then each curve with its comet on top. The
// aspect has a fallback, so routes are still laid out when the dot data is absent.
void WorldDotsRoutesItem::render(QPainter& p, QSizeF size, double time) const {
  const auto f = WorldDotsRoutes::frame(routeKeys_, dotKeys_, size.width(), WorldDotsItem::aspect(), top_, time);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(circles(f.halos), withAlpha(crimson(), 0.18));
  p.fillPath(circles(f.cores), crimson());
  const QPen pen = dashedPen(withAlpha(crimson(), 0.6), 1.3);
  for (const auto& c : f.curves) {
    QPainterPath path(QPointF(c.a.x, c.a.y));
    path.quadTo(QPointF(c.control.x, c.control.y), QPointF(c.b.x, c.b.y));
    p.strokePath(path, pen);
    if (c.comet) drawComet(p, *c.comet, crimson());
  }
  p.restore();
}

}  // namespace sarn::app
