/*
 * Drives repaints of an animated decoration and stops them when the gate says it should not run.
 * Settings, power mode, application state, window exposure and position all feed gate_, and
 * refresh() alone starts or stops the timer from it. A timer tick asks for an update, and paint()
 * hands render() the current frame time.
 */
#include "traffic/decorative_item.hpp"

#include "traffic/power_profiles.hpp"

#include <platform/date.hpp>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

namespace sarn::app {

// The application state is read once here because the signal reports only later changes.
DecorativeItem::DecorativeItem(QQuickItem* parent)
    : QQuickPaintedItem(parent), appState_(QGuiApplication::applicationState()) {
  setAntialiasing(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { update(); });
  // The state comes with the signal, so whatever reports it (the platform, a test) is followed.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    appState_ = s;
    refresh();
  });
  auto& power = PowerProfiles::shared();
  connect(&power, &PowerProfiles::lowPowerChanged, this, &DecorativeItem::refresh);
}

DecorativeItem::~DecorativeItem() {
  // Cut before the members are destroyed, as the base class would drop these connections only
  // afterwards.
  for (const auto& c : windowConnections_) disconnect(c);
}

void DecorativeItem::setReduceMotion(bool on) {
  if (on == gate_.reduceMotion) return;
  gate_.reduceMotion = on;
  Q_EMIT reduceMotionChanged();
  refresh();
  // With the timer stopped no further tick comes, so the still frame has to be requested here.
  update();
}

void DecorativeItem::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  Q_EMIT inputsChanged();
  update();
}

void DecorativeItem::setInk(const QColor& c) {
  if (c == ink_) return;
  ink_ = c;
  Q_EMIT inputsChanged();
  update();
}

void DecorativeItem::setCrimson(const QColor& c) {
  if (c == crimson_) return;
  crimson_ = c;
  Q_EMIT inputsChanged();
  update();
}

void DecorativeItem::setAnimated(bool animated) {
  if (animated == gate_.animated) return;
  gate_.animated = animated;
  refresh();
  update();
}

// -1 tells render() that the frame is a still one; otherwise it gets the wall clock.
double DecorativeItem::frameTime() const { return gate_.still() ? -1 : platform::Date::now().sinceReference; }

void DecorativeItem::paint(QPainter* painter) {
  ++paints_;
  render(*painter, size(), frameTime());
}

void DecorativeItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  // The window is null when the item leaves its scene, which just drops the old connections.
  if (change == ItemSceneChange) watchWindow(value.window);
  if (change == ItemSceneChange || change == ItemVisibleHasChanged) refresh();
}

void DecorativeItem::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickPaintedItem::geometryChange(now, before);
  updateInView();
}

void DecorativeItem::watchWindow(QQuickWindow* w) {
  for (const auto& c : windowConnections_) disconnect(c);
  windowConnections_.clear();
  if (!w) return;
  // Whatever moves the item (a scroll included) renders a frame; its position is checked then, and
  // the window's exposure, which has no signal of its own.
  windowConnections_ << connect(w, &QQuickWindow::afterAnimating, this, [this] {
    updateInView();
    refresh();
  });
  windowConnections_ << connect(w, &QWindow::visibilityChanged, this, &DecorativeItem::refresh);
  windowConnections_ << connect(w, &QWindow::screenChanged, this, &DecorativeItem::updateInView);
}

void DecorativeItem::updateInView() {
  QQuickWindow* w = window();
  if (!w) return;
  const QPointF topLeft = mapToGlobal(QPointF(0, 0));
  std::optional<double> screenHeight;
  double screenTop = 0;
  if (QScreen* s = w->screen()) {
    screenHeight = s->geometry().height();
    // Global coordinates span all screens, so the screen's top is subtracted: an item at 1200 on a
    // screen starting at 1080 is at 120.
    screenTop = s->geometry().y();
  }
  if (gate_.updateInView({topLeft.x(), topLeft.y() - screenTop, width(), height()}, screenHeight)) {
    refresh();
    // refresh() copies the gate after inView has already changed, so it cannot notice that change
    // and the signal is sent here.
    Q_EMIT gateChanged();
  }
}

void DecorativeItem::refresh() {
  QQuickWindow* w = window();
  const AnimationGate before = gate_;
  gate_.onScreen = w && isVisible() && w->isVisible();
  gate_.active = appState_ == Qt::ApplicationActive && w && w->isExposed();
  gate_.lowPower = PowerProfiles::shared().lowPower();
  const bool run = gate_.running();
  const bool wasRunning = timer_.isActive();
  const int interval = gate_.frameMs();
  // refresh() also runs after every window frame; restarting a timer whose interval is unchanged
  // would keep pushing its next tick back.
  if (run && (!wasRunning || timer_.interval() != interval)) {
    timer_.start(interval);
    update();
  } else if (!run && wasRunning) {
    timer_.stop();
  }
  if (run != wasRunning || before.onScreen != gate_.onScreen || before.active != gate_.active ||
      before.lowPower != gate_.lowPower || before.inView != gate_.inView || before.still() != gate_.still()) {
    Q_EMIT gateChanged();
  }
}

}  // namespace sarn::app
