// The Timeline page's painted charts. TimeChartItem draws one of four kinds over the page state's
// data (area, stacked area, bars over time, horizontal stacked bars); SankeyItem draws the
// apps-to-countries ribbons and bars. Both repaint only when their data or size change; their
// texts (axis labels, node titles) are published for StyledText items over them.
#pragma once

#include "traffic/timeline_state.hpp"

#include <QColor>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace sarn::app {

// A painted item over the page state's data, built again when the data or its size change.
class TimelineChart : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(sarn::app::TimelineState* timeline READ timeline WRITE setTimeline NOTIFY stateChanged)

 public:
  explicit TimelineChart(QQuickItem* parent = nullptr);
  TimelineState* timeline() const { return state_; }
  void setTimeline(TimelineState* s);

 Q_SIGNALS:
  void stateChanged();

 protected:
  void geometryChange(const QRectF& next, const QRectF& old) override;
  virtual void rebuild() { update(); }

  QPointer<TimelineState> state_;

 private:
  QMetaObject::Connection connection_;
};

class TimeChartItem : public TimelineChart {
  Q_OBJECT
  QML_ELEMENT
  // "throughput" (areas, not stacked), "connections" (stacked areas), "blocked" (bars over time)
  // or "apps" (horizontal stacked bars, one row of 24 per app).
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY stateChanged)
  Q_PROPERTY(QColor gridColor READ gridColor WRITE setGridColor NOTIFY stateChanged)
  // [{x, text}] under the plot and [{y, text}] beside it, for the page's labels.
  Q_PROPERTY(QVariantList xTicks READ xTicks NOTIFY ticksChanged)
  Q_PROPERTY(QVariantList yTicks READ yTicks NOTIFY ticksChanged)
  Q_PROPERTY(double plotRight READ plotRight NOTIFY ticksChanged)

 public:
  static constexpr double kAxisWidth = 72;  // the trailing rate axis of the throughput chart
  static constexpr double kAxisHeight = 18;
  static constexpr double kRow = 24;

  explicit TimeChartItem(QQuickItem* parent = nullptr);
  QString kind() const { return kind_; }
  void setKind(const QString& k);
  QColor gridColor() const { return grid_; }
  void setGridColor(const QColor& c);
  QVariantList xTicks() const { return xTicks_; }
  QVariantList yTicks() const { return yTicks_; }
  double plotRight() const;
  // Where a time (Unix seconds) and a value sit in the plot, as painted.
  double xFor(double unixSeconds) const;
  double yFor(double value) const;

  void paint(QPainter* painter) override;

  // A step of 1, 2 or 5 times a power of ten giving about `desired` steps up to `max`.
  static double niceStep(double max, int desired);
  // The time step (from 30 s to 6 h) giving at most `desired` ticks over `span` seconds.
  static double timeStep(double span, int desired);

 Q_SIGNALS:
  void ticksChanged();

 protected:
  void rebuild() override;

 private:
  QString kind_ = QStringLiteral("throughput");
  QColor grid_ = Qt::gray;
  QVariantList xTicks_, yTicks_;
  double yMax_ = 1;
};

class SankeyItem : public TimelineChart {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor rightBarColor READ rightBarColor WRITE setRightBarColor NOTIFY stateChanged)
  // [{text, x, y, width, trailing}] for the labels over the chart.
  Q_PROPERTY(QVariantList labels READ labels NOTIFY labelsChanged)

 public:
  explicit SankeyItem(QQuickItem* parent = nullptr);
  QColor rightBarColor() const { return rightBar_; }
  void setRightBarColor(const QColor& c);
  QVariantList labels() const { return labels_; }
  const MacSankeyView::Drawing& drawing() const { return drawing_; }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void labelsChanged();

 protected:
  void rebuild() override;

 private:
  QColor rightBar_ = Qt::gray;
  MacSankeyView::Drawing drawing_;
  QVariantList labels_;
};

}  // namespace sarn::app
