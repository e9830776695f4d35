/*
 * Turns the page state's traffic data into two painted charts, one of them in four kinds. A change
 * of state, data or size calls the virtual rebuild(), which computes whatever depends on size
 * (ticks and value scale, or the ribbon layout), signals QML and asks for a repaint. The paint
 * methods then reuse those results, so the scale has to be rebuilt before a paint can match the
 * labels. Gridlines come from the same tick lists as the labels, and the painted points go through
 * xFor() and yFor(), which keeps the two aligned.
 */
#include "traffic/chart_items.hpp"
#include "qt_text.hpp"

#include <sarnvpn/style/palette.hpp>

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace sarn::app {
namespace {

QColor color(const Color& c, double alpha = 1) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(alpha)); }
// The index wraps, so a chart with more series than the palette has colours starts over instead of
// reading past the end.
QColor series(std::size_t i, double alpha = 1) { return color(Palette::chartSeries[i % Palette::chartSeries.size()], alpha); }

// Per column time, the values of each series (by index in `order`).
std::map<double, std::vector<double>> stack(const std::vector<MacTimelinePage::Point>& points,
                                            const std::vector<std::string>& order) {
  // The map keeps the columns in time order whatever order the points arrive in; the stacked areas
  // are drawn left to right from it.
  std::map<double, std::vector<double>> out;
  for (const auto& p : points) {
    auto& row = out[p.t.unixSeconds()];
    // A series with no point at this time stays 0, so every row has one slot per series and can be
    // indexed by it.
    row.resize(order.size(), 0);
    const auto it = std::ranges::find(order, p.series);
    // Points that share a time and series are summed. A series missing from `order` adds nothing,
    // though its time still gets a column.
    if (it != order.end()) row[std::size_t(it - order.begin())] += p.value;
  }
  return out;
}

}  // namespace

TimelineChart::TimelineChart(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void TimelineChart::setTimeline(TimelineState* s) {
  if (s == state_) return;
  // Without this the previous state would go on triggering rebuilds of a chart that no longer
  // shows it.
  QObject::disconnect(connection_);
  state_ = s;
  if (s) connection_ = connect(s, &TimelineState::changed, this, [this] { rebuild(); });
  Q_EMIT stateChanged();
  rebuild();
}

void TimelineChart::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickPaintedItem::geometryChange(next, old);
  // The layout is in item coordinates, so a move without a resize leaves it valid.
  if (next.size() != old.size()) rebuild();
}

TimeChartItem::TimeChartItem(QQuickItem* parent) : TimelineChart(parent) {}

void TimeChartItem::setKind(const QString& k) {
  if (k == kind_) return;
  kind_ = k;
  Q_EMIT stateChanged();
  // The kind decides the ticks, the value scale and the width kept for the rate axis, so a repaint
  // alone would not do.
  rebuild();
}

void TimeChartItem::setGridColor(const QColor& c) {
  if (c == grid_) return;
  grid_ = c;
  Q_EMIT stateChanged();
  // No tick or scale depends on the colour, so a repaint is enough.
  update();
}

double TimeChartItem::plotRight() const { return width() - (kind_ == QLatin1String("throughput") ? kAxisWidth : 0); }

double TimeChartItem::niceStep(double max, int desired) {
  // Zero, negative, NaN and infinite maxima stop here, before the logarithm; the negated
  // comparison is what catches NaN.
  if (!(max > 0) || !std::isfinite(max) || desired < 1) return 1;
  const double raw = max / desired;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  // For max 87 and 4 steps, raw is 21.75 and mag 10; 10 and 20 are too small, so the step is 50.
  for (const double m : {1.0, 2.0, 5.0, 10.0})
    if (m * mag >= raw) return m * mag;
  return 10 * mag;
}

double TimeChartItem::timeStep(double span, int desired) {
  // The first step that fits wins: an hour with at most 6 ticks gives 600 s, with at most 5 it
  // gives 900 s. Spans too long for the whole list fall back to 12 hours.
  for (const double s : {30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 10800.0, 21600.0})
    if (span / s <= desired) return s;
  return 43200;
}

// Without a state, or for "apps", the tick lists stay empty and the scale stays 1. ticksChanged
// goes out regardless, since plotRight shares that signal and changes with kind and width.
void TimeChartItem::rebuild() {
  xTicks_.clear();
  yTicks_.clear();
  yMax_ = 1;
  if (state_ && kind_ != QLatin1String("apps")) {
    const auto& d = state_->data();
    const double span = MacTimelinePage::span(d.window);
    const double end = d.now.unixSeconds(), start = end - span;
    const double w = plotRight();
    const double step = timeStep(span, kind_ == QLatin1String("throughput") ? 6 : 5);
    // Starts at the first multiple of the step inside the window, so ticks sit on round Unix times
    // and slide left as now advances: from 1000 with a step of 600, the first is 1200.
    for (double t = std::ceil(start / step) * step; t <= end; t += step)
      xTicks_.push_back(QVariantMap{{"x", (t - start) / span * w},
                                    {"text", QDateTime::fromSecsSinceEpoch(qint64(t)).toString(QStringLiteral("HH:mm"))}});
    double top = 0;
    if (kind_ == QLatin1String("throughput")) {
      for (const auto& p : d.throughput) top = std::max(top, p.value);
    } else if (kind_ == QLatin1String("connections")) {
      // The bands are piled up, so the scale must fit the tallest column's sum, not its largest
      // single value.
      for (const auto& [t, row] : stack(d.connections, d.connectionSeries)) {
        double sum = 0;
        for (double v : row) sum += v;
        top = std::max(top, sum);
      }
    } else {
      for (const auto& p : d.blocked) top = std::max(top, p.value);
    }
    const double ystep = niceStep(top > 0 ? top : 1, 4);
    // Rounds the top up to a whole step: 87 with a step of 50 gives 100. With no data the ceiling
    // is 0, and the max keeps one step, so yFor() never divides by zero.
    yMax_ = std::max(ystep, std::ceil(top / ystep) * ystep);
    const double h = height() - kAxisHeight;
    // The half step of slack keeps the top tick when repeated addition of a fractional step lands
    // slightly above yMax_.
    for (double v = 0; v <= yMax_ + ystep / 2; v += ystep)
      yTicks_.push_back(QVariantMap{
          {"y", h - v / yMax_ * h},
          {"text", kind_ == QLatin1String("throughput") ? q(MacTimelinePage::rateLabel(v)) : QString::number(v, 'g', 6)}});
  }
  Q_EMIT ticksChanged();
  update();
}

double TimeChartItem::xFor(double t) const {
  if (!state_) return 0;
  const auto& d = state_->data();
  const double span = MacTimelinePage::span(d.window);
  // Points after now are clipped at the domain's edge.
  return std::clamp((t - (d.now.unixSeconds() - span)) / span, 0.0, 1.0) * plotRight();
}

// Item y grows downwards, so 0 maps to the plot's bottom and yMax_ to 0. Values outside the scale
// are held at the edges.
double TimeChartItem::yFor(double v) const {
  const double h = height() - kAxisHeight;
  return h - std::clamp(v / yMax_, 0.0, 1.0) * h;
}

void TimeChartItem::paint(QPainter* p) {
  if (!state_) return;
  const auto& d = state_->data();
  const double w = plotRight();
  const double h = kind_ == QLatin1String("apps") ? height() : height() - kAxisHeight;
  if (w <= 0 || h <= 0) return;
  p->setRenderHint(QPainter::Antialiasing);

  if (kind_ == QLatin1String("apps")) {
    // Starting at 1 avoids dividing by zero when no app has connections.
    double top = 1;
    for (const auto& a : d.apps) top = std::max<double>(top, double(a.connections));
    for (std::size_t i = 0; i < d.apps.size(); ++i) {
      const auto& a = d.apps[i];
      const double y = double(i) * kRow + 4, bh = kRow - 8;
      // Blocked connections are part of the total, so they are taken out of the first bar and
      // drawn after it. With 10 connections, 4 blocked, a top of 20 and a width of 400, the bars
      // are 120 and 80 wide.
      const double allowed = double(std::max<std::int64_t>(0, a.connections - a.blocked)) / top * w;
      const double refused = double(std::max<std::int64_t>(0, a.blocked)) / top * w;
      p->fillRect(QRectF(0, y, allowed, bh), color(Palette::crimson));
      p->fillRect(QRectF(allowed, y, refused, bh), color(Palette::brandDeep));
    }
    return;
  }

  const auto x = [&](double t) { return xFor(t); };
  const auto y = [&](double v) { return yFor(v); };

  p->setPen(QPen(QColor(grid_.red(), grid_.green(), grid_.blue(), 60), 1));
  for (const auto& t : yTicks_) {
    const double gy = t.toMap().value("y").toDouble();
    p->drawLine(QPointF(0, gy), QPointF(w, gy));
  }

  if (kind_ == QLatin1String("throughput")) {
    // Download in crimson, upload in blue: the order of the points within a sample. A day holds
    // 17,280 samples for a few hundred pixels: each pixel column keeps its first, lowest, highest
    // and last point, which draws the same envelope at a fraction of the vertices.
    for (int s = 0; s < 2; ++s) {
      QPainterPath line;
      bool any = false;
      double firstX = 0, lastX = 0;
      struct Column {
        int px;
        QPointF first, low, high, last;
        std::size_t lowAt, highAt;
      };
      std::optional<Column> col;
      // Adds the finished pixel column to the line. Its low and high go in the order they
      // occurred, so the stroke does not run backwards in time within the column.
      const auto flush = [&] {
        if (!col) return;
        std::vector<QPointF> pts{col->first};
        if (col->lowAt < col->highAt) pts.insert(pts.end(), {col->low, col->high});
        else pts.insert(pts.end(), {col->high, col->low});
        pts.push_back(col->last);
        for (const auto& pt : pts) {
          if (!any) {
            line.moveTo(pt);
            firstX = pt.x();
            any = true;
          } else {
            line.lineTo(pt);
          }
          lastX = pt.x();
        }
      };
      // The two directions alternate in one list: even indexes are download, odd ones upload. The
      // list has to keep strict pairs for this stride to hold.
      for (std::size_t i = std::size_t(s); i < d.throughput.size(); i += 2) {
        const QPointF pt(x(d.throughput[i].t.unixSeconds()), y(d.throughput[i].value));
        const int px = int(std::floor(pt.x()));
        if (!col || col->px != px) {
          flush();
          col = Column{px, pt, pt, pt, pt, i, i};
          continue;
        }
        // A larger y is lower on screen, so this keeps the smallest value and the next line the
        // largest.
        if (pt.y() > col->low.y()) col->low = pt, col->lowAt = i;
        if (pt.y() < col->high.y()) col->high = pt, col->highAt = i;
        col->last = pt;
      }
      // Columns are otherwise flushed only when a later one begins, so the last needs its own
      // call.
      flush();
      if (!any) continue;
      const QColor c = s == 0 ? color(Palette::crimson) : color(Palette::chartBlue);
      // The fill closes a copy down to the baseline; the line itself stays open, so the stroke
      // does not outline the sides and bottom.
      QPainterPath area = line;
      area.lineTo(lastX, h);
      area.lineTo(firstX, h);
      area.closeSubpath();
      p->fillPath(area, QColor(c.red(), c.green(), c.blue(), int(0.35 * 255)));
      p->strokePath(line, QPen(c, 1.5));
    }
    return;
  }

  const double unit = MacTimelinePage::chartUnit(d.window);
  if (kind_ == QLatin1String("connections")) {
    const auto columns = stack(d.connections, d.connectionSeries);
    // Running height of each column, raised by each series in turn: values 3 and 4 give bands from
    // 0 to 3 and from 3 to 7.
    std::vector<double> base(columns.size(), 0);
    for (std::size_t s = 0; s < d.connectionSeries.size(); ++s) {
      QPainterPath area;
      std::vector<QPointF> lower;
      std::size_t i = 0;
      for (const auto& [t, row] : columns) {
        const double b = base[i], v = b + row[s];
        const QPointF upper(x(t), y(v));
        if (i == 0) area.moveTo(upper);
        else area.lineTo(upper);
        lower.emplace_back(x(t), y(b));
        base[i] = v;
        ++i;
      }
      // A single point encloses no area, so both edges are extended to the right by one unit.
      if (columns.size() == 1) {  // one column: a band one unit wide
        const double t = columns.begin()->first;
        area.lineTo(x(t + unit), area.currentPosition().y());
        lower.emplace_back(x(t + unit), lower.back().y());
      }
      // The lower edge is walked right to left, so the outline runs around the band instead of
      // crossing itself.
      for (auto it = lower.rbegin(); it != lower.rend(); ++it) area.lineTo(*it);
      area.closeSubpath();
      p->fillPath(area, series(s));
    }
    return;
  }

  // Blocked: one bar per column, one unit wide.
  for (const auto& pt : d.blocked) {
    const double t = pt.t.unixSeconds();
    const double x0 = x(t), x1 = x(t + unit);
    // Half a pixel is left free on either side as a gap: a bar from 10 to 20 is painted from 10.5
    // to 19.5. The max keeps it 1 pixel wide when units are narrow or xFor() clamps both ends to
    // the same edge.
    p->fillRect(QRectF(QPointF(x0 + 0.5, y(pt.value)), QPointF(std::max(x0 + 1.5, x1 - 0.5), h)), color(Palette::brandDeep));
  }
}

SankeyItem::SankeyItem(QQuickItem* parent) : TimelineChart(parent) {}

void SankeyItem::setRightBarColor(const QColor& c) {
  if (c == rightBar_) return;
  rightBar_ = c;
  Q_EMIT stateChanged();
  update();
}

// Clearing first means that without a state the chart paints nothing and publishes no labels.
void SankeyItem::rebuild() {
  drawing_ = {};
  labels_.clear();
  if (state_) {
    const auto& d = state_->data();
    // Finds a node's title by its address in the vector, so nodes with equal names keep separate
    // titles. A node that is not an element of that vector, or has no title at its index, shows
    // its own name.
    const auto title = [](const std::vector<std::string>& titles, const std::vector<MacSankeyView::Node>& nodes) {
      return [&titles, &nodes](const MacSankeyView::Node& n) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
          if (&nodes[i] == &n && i < titles.size()) return titles[i];
        return n.name;
      };
    };
    drawing_ = MacSankeyView::draw(d.sankey, width(), height(), title(d.leftTitles, d.sankey.left),
                                   title(d.rightTitles, d.sankey.right));
    for (const auto& l : drawing_.labels)
      labels_.push_back(QVariantMap{{"text", q(l.text)}, {"x", l.x}, {"centerY", l.centerY}, {"width", l.width},
                                    {"trailing", l.trailing}});
  }
  Q_EMIT labelsChanged();
  update();
}

void SankeyItem::paint(QPainter* p) {
  p->setRenderHint(QPainter::Antialiasing);
  // Ribbons go first and translucent, so crossing flows show through each other and the solid bars
  // cover their ends.
  for (const auto& r : drawing_.ribbons) {
    QPainterPath path(QPointF(r.start.x, r.start.y));
    path.cubicTo(r.c1.x, r.c1.y, r.c2.x, r.c2.y, r.end.x, r.end.y);
    path.lineTo(r.lineTo.x, r.lineTo.y);
    path.cubicTo(r.d1.x, r.d1.y, r.d2.x, r.d2.y, r.back.x, r.back.y);
    path.closeSubpath();
    p->fillPath(path, series(r.palette, 0.45));
  }
  // A negative palette index marks a bar that takes the colour set from QML instead of a series
  // colour.
  for (const auto& b : drawing_.bars)
    p->fillRect(QRectF(b.x, b.y, b.width, b.height), b.palette < 0 ? rightBar_ : series(std::size_t(b.palette)));
}

}  // namespace sarn::app
