// ConnectDial: the painted connect dial for QML. It repaints on a 33 ms timer only while its rings
// or its scale move, and never while still. Clicks count inside its circle only; Space and Return
// click it too.
#pragma once

#include "home/dial_painter.hpp"

#include <sarnvpn/home/dial_model.hpp>

#include <QColor>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class AppContext;

// Setters may run before componentComplete(); they store and signal their value, and rebuild()
// hands it to the new model. rebuild() can run again later and replaces both model and painter, so
// a pointer from model() must not be kept across a change of coreGround.
class DialItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(ConnectDial)
  Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY phaseChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(QColor coreGround READ coreGround WRITE setCoreGround NOTIFY coreGroundChanged)
  Q_PROPERTY(QString markSource READ markSource WRITE setMarkSource NOTIFY markSourceChanged)
  Q_PROPERTY(QString accessibleText READ accessibleText NOTIFY accessibleTextChanged)
  Q_PROPERTY(qreal side READ side NOTIFY geometryChanged)
  Q_PROPERTY(qreal diskDiameter READ diskDiameter NOTIFY geometryChanged)
  Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)
  Q_PROPERTY(bool pressed READ pressed NOTIFY pressedChanged)
  Q_PROPERTY(bool showsBrandMark READ showsBrandMark NOTIFY markSourceChanged)

 public:
  // 1000 / 33 gives about 30 steps a second.
  static constexpr int kFrameMs = 33;
  // A Qt resource path. The painter also accepts the same path written with a qrc: prefix.
  static constexpr const char* kDefaultMark = ":/sarnvpn/brand/BrandDialMark.svg";

  explicit DialItem(QQuickItem* parent = nullptr);
  ~DialItem() override;

  QString phase() const { return phase_; }
  void setPhase(const QString& phase);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);
  QColor coreGround() const { return coreGround_; }
  void setCoreGround(const QColor& c);
  QString markSource() const { return markSource_; }
  void setMarkSource(const QString& source);
  QString accessibleText() const;
  qreal side() const;
  qreal diskDiameter() const;
  // Read straight from the timer, so code that starts or stops it must emit animatingChanged()
  // afterwards.
  bool animating() const { return timer_.isActive(); }
  bool pressed() const { return model_ && model_->pressed(); }
  // True only if the model gives a scale for the mark and the painter managed to load one.
  bool showsBrandMark() const;
  const DialModel* model() const { return model_.get(); }

  // What a click does; the keyboard and assistive technology use it too.
  Q_INVOKABLE void click() { Q_EMIT clicked(); }
  // The painted pictures so far (for tests and measurements).
  Q_INVOKABLE int paints() const { return paints_; }

  void paint(QPainter* painter) override;
  // Replaces the item's rectangle with its inscribed circle. Press and release both ask it, so
  // they agree on the edge.
  bool contains(const QPointF& point) const override;

 Q_SIGNALS:
  void clicked();
  void phaseChanged();
  void darkChanged();
  void reduceMotionChanged();
  void coreGroundChanged();
  void markSourceChanged();
  void accessibleTextChanged();
  void geometryChanged();
  void animatingChanged();
  void pressedChanged();

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  double now() const;
  void rebuild();
  void frame();
  // Call this after a change to the model that may start motion: a still dial has no running timer
  // to notice it. A call while the timer runs does nothing.
  void ensureFrames();

  // Not owned. Null until completion, and now() and accessibleText() have a fallback for that
  // case.
  AppContext* context_ = nullptr;
  // Its clock callback captures this item, so the model must not outlive it.
  std::unique_ptr<DialModel> model_;
  std::unique_ptr<DialPainter> painter_;
  QString phase_ = QStringLiteral("disconnected");
  // Handed to the painter with each paint, so a change needs a repaint but no word to the model.
  bool dark_ = false;
  bool reduceMotion_ = false;
  QColor coreGround_ = Qt::white;
  QString markSource_ = QString::fromLatin1(kDefaultMark);
  QTimer timer_;
  // The level last painted, which frame() compares with the current one to skip needless repaints.
  // It is -1 before the first paint.
  double paintedLevel_ = -1;
  int paints_ = 0;
};

}  // namespace sarn::app
