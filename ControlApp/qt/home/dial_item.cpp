/*
 * Runs a painted dial as a Qt Quick item, turning property, mouse and key input into calls on a
 * model that computes its motion and a painter that draws it. Both are made when the component
 * completes, and again when the core ground colour changes after that. A change that may start
 * motion ends in ensureFrames(), which starts the timer if the model asks for frames. Each tick
 * goes to frame(), which sets the scale, repaints when the level has moved and stops the timer
 * once the model is at rest.
 */
#include "home/dial_item.hpp"

#include "app_context.hpp"

#include <sarnvpn/shell/ui_language.hpp>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickWindow>

#include <chrono>
#include <cmath>

namespace sarn::app {

DialItem::DialItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Quick items accept no mouse buttons by default, so the press handlers would not run without
  // this.
  setAcceptedMouseButtons(Qt::LeftButton);
  setActiveFocusOnTab(true);
  setAntialiasing(true);
  timer_.setInterval(kFrameMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &DialItem::frame);
}

DialItem::~DialItem() = default;

double DialItem::now() const {
  // Both clocks count seconds. The model reads the time through this method too, and context_ is
  // set before the model is made, so one model never sees the clock switch.
  if (context_) return context_->seconds();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void DialItem::componentComplete() {
  QQuickPaintedItem::componentComplete();
  context_ = AppContext::of(qmlEngine(this));
  rebuild();
}

void DialItem::rebuild() {
  DialModel::BrandLook look;
  if (context_) look = DialModel::BrandLook::of(context_->brand());
  const QColor g = coreGround_.toRgb();
  model_ = std::make_unique<DialModel>([this] { return now(); }, look, Color{g.redF(), g.greenF(), g.blueF()});
  // A new model knows nothing of the stored properties, so they are put in before appear(). An
  // unknown phase name counts as disconnected.
  model_->setReduceMotion(reduceMotion_);
  model_->setState(VpnState::kindNamed(phase_.toStdString()).value_or(VpnState::Kind::disconnected));
  painter_ = std::make_unique<DialPainter>(markSource_);
  setImplicitSize(model_->side(), model_->side());
  model_->appear();
  Q_EMIT geometryChanged();
  Q_EMIT accessibleTextChanged();
  Q_EMIT markSourceChanged();
  // Needed on its own, because a dial at rest gets no timer from ensureFrames() and so no repaint.
  update();
  ensureFrames();
}

void DialItem::setPhase(const QString& phase) {
  if (phase == phase_) return;
  phase_ = phase;
  Q_EMIT phaseChanged();
  if (!model_) return;
  model_->setState(VpnState::kindNamed(phase.toStdString()).value_or(VpnState::Kind::disconnected));
  Q_EMIT accessibleTextChanged();
  update();
  ensureFrames();
}

void DialItem::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  Q_EMIT darkChanged();
  update();
}

void DialItem::setReduceMotion(bool on) {
  if (on == reduceMotion_) return;
  reduceMotion_ = on;
  Q_EMIT reduceMotionChanged();
  if (!model_) return;
  model_->setReduceMotion(on);
  update();
  ensureFrames();
}

void DialItem::setCoreGround(const QColor& c) {
  if (c == coreGround_) return;
  coreGround_ = c;
  Q_EMIT coreGroundChanged();
  // The model takes this colour only when it is made, so a change needs a new one. Before
  // completion the stored value is enough.
  if (isComponentComplete()) rebuild();
}

void DialItem::setMarkSource(const QString& source) {
  if (source == markSource_) return;
  markSource_ = source;
  if (isComponentComplete()) {
    // The painter loads its mark in the constructor, so a new source needs a new painter; the
    // model and its motion carry on.
    painter_ = std::make_unique<DialPainter>(markSource_);
    update();
  }
  // showsBrandMark shares this signal and asks the painter, so the painter must be replaced before
  // it is sent.
  Q_EMIT markSourceChanged();
}

QString DialItem::accessibleText() const {
  if (!model_) return {};
  if (context_) return QString::fromStdString(model_->accessibilityText(usesEnglishUI(context_->texts()), context_->texts()));
  return QString::fromStdString(model_->accessibilityText(true, kit::Localizer::shared()));
}

qreal DialItem::side() const { return model_ ? model_->side() : 260; }
// The fallbacks give a layout something to use before the model exists: 139.1 is 0.535 of 260, the
// disk's share of the face in the painter.
qreal DialItem::diskDiameter() const { return model_ ? model_->diskDiameter() : 139.1; }

bool DialItem::showsBrandMark() const { return model_ && painter_ && model_->brandMarkScale() && painter_->hasBrandMark(); }

void DialItem::paint(QPainter* painter) {
  if (!model_ || !painter_) return;
  ++paints_;
  const double t = now();
  paintedLevel_ = model_->level(t);
  const double dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  painter_->paint(*painter, boundingRect(), *model_, paintedLevel_, dark_ ? Appearance::dark : Appearance::light, dpr);
}

bool DialItem::contains(const QPointF& point) const {
  const QPointF c = boundingRect().center();
  const double r = std::min(width(), height()) / 2;
  const double dx = point.x() - c.x(), dy = point.y() - c.y();
  // Points on the edge count. With a side of 260 the radius is 130, so an offset of 78 by 104 is
  // just inside (6084 + 10816 = 16900), while a corner gives 33800 and is outside.
  return dx * dx + dy * dy <= r * r;
}

void DialItem::frame() {
  if (!model_) return;
  const double t = now();
  setScale(model_->faceScale(t));
  // A change of scale alone needs no repaint, since Qt Quick scales the picture already painted.
  if (model_->level(t) != paintedLevel_) update();
  if (!model_->needsFrames(t)) {
    // animating is read from the timer, so the timer stops before the signal goes out.
    timer_.stop();
    setScale(model_->faceScale(t));
    Q_EMIT animatingChanged();
  }
}

void DialItem::ensureFrames() {
  if (!model_ || timer_.isActive()) return;
  if (!model_->needsFrames(now())) {
    // Nothing is moving, but the resting scale may differ from the one last set.
    setScale(model_->faceScale(now()));
    return;
  }
  timer_.start();
  Q_EMIT animatingChanged();
  // The first step is taken at once instead of one interval later.
  frame();
}

void DialItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  // A hidden dial needs no frames. When it is shown again, ensureFrames() picks the motion up if
  // the model still wants it.
  if (change == ItemVisibleHasChanged && !value.boolValue) {
    timer_.stop();
    Q_EMIT animatingChanged();
  } else if (change == ItemVisibleHasChanged) {
    ensureFrames();
  }
}

void DialItem::mousePressEvent(QMouseEvent* event) {
  if (!model_ || !contains(event->position())) {
    // An ignored press goes on to the items beneath, so the corners outside the circle do not
    // block them.
    event->ignore();
    return;
  }
  event->accept();
  model_->pressBegin();
  Q_EMIT pressedChanged();
  ensureFrames();
}

void DialItem::mouseReleaseEvent(QMouseEvent* event) {
  if (!model_) return;
  const bool inside = contains(event->position());
  // The press ends wherever the button is let go; only the click depends on being inside. It comes
  // last, so a click handler sees the dial released.
  model_->pressEnd();
  Q_EMIT pressedChanged();
  ensureFrames();
  if (inside) click();
}

void DialItem::mouseUngrabEvent() {
  // Losing the mouse grab ends the press without a click. If a release has ended it already, this
  // check prevents a second pressedChanged().
  if (!model_ || !model_->pressed()) return;
  model_->pressEnd();
  Q_EMIT pressedChanged();
  ensureFrames();
}

void DialItem::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      click();
      return;
    default: QQuickPaintedItem::keyPressEvent(event);
  }
}

}  // namespace sarn::app
