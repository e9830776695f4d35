// A decorative painted view that animates only while it can be seen: on screen, within the main
// screen's height, in an active scene, with motion allowed; 16 ms frames, 33 ms in low-power mode.
// Its phase comes from absolute time, so a view that resumes jumps to the current picture. Each
// frame is drawn by `render`, which tests also call into an image.
#pragma once

#include <sarnvpn/traffic/animation_gate.hpp>

#include <QColor>
#include <QMetaObject>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace sarn::app {

class DecorativeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY inputsChanged)
  Q_PROPERTY(QColor ink READ ink WRITE setInk NOTIFY inputsChanged)
  Q_PROPERTY(QColor crimson READ crimson WRITE setCrimson NOTIFY inputsChanged)
  Q_PROPERTY(bool running READ running NOTIFY gateChanged)
  Q_PROPERTY(bool inView READ inView NOTIFY gateChanged)
  Q_PROPERTY(bool lowPower READ lowPower NOTIFY gateChanged)
  Q_PROPERTY(int frameInterval READ frameInterval NOTIFY gateChanged)

 public:
  explicit DecorativeItem(QQuickItem* parent = nullptr);
  ~DecorativeItem() override;

  bool reduceMotion() const { return gate_.reduceMotion; }
  void setReduceMotion(bool on);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  QColor ink() const { return ink_; }
  void setInk(const QColor& c);
  QColor crimson() const { return crimson_; }
  void setCrimson(const QColor& c);
  bool running() const { return timer_.isActive(); }
  bool inView() const { return gate_.inView; }
  bool lowPower() const { return gate_.lowPower; }
  int frameInterval() const { return gate_.frameMs(); }
  const AnimationGate& gate() const { return gate_; }

  // One frame at `time` (seconds since 2001-01-01 UTC, -1: the still frame).
  virtual void render(QPainter& painter, QSizeF size, double time) const = 0;
  // The time this item draws now: -1 when it shows the still frame.
  double frameTime() const;
  void paint(QPainter* painter) override;
  Q_INVOKABLE int paints() const { return paints_; }

 Q_SIGNALS:
  void reduceMotionChanged();
  void inputsChanged();
  void gateChanged();

 protected:
  // For views with an `animated` switch of their own.
  void setAnimated(bool animated);
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;
  // Recomputes the gate's inputs and starts or stops the frames.
  void refresh();

 private:
  void watchWindow(QQuickWindow* window);
  void updateInView();

  AnimationGate gate_;
  Qt::ApplicationState appState_;
  QTimer timer_;
  QColor ink_;
  QColor crimson_;
  bool dark_ = false;
  int paints_ = 0;
  QList<QMetaObject::Connection> windowConnections_;
};

}  // namespace sarn::app
