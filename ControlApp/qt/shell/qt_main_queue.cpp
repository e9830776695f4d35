/*
 * Runs tasks on the thread of a context object, at once through queued calls or later through one
 * single-shot timer per task, kept by id until it fires or is cancelled.
 */
#include "shell/qt_main_queue.hpp"

#include <QMetaObject>
#include <QTimer>

#include <chrono>

namespace sarn::app {

QtMainQueue::QtMainQueue(QObject* context) : context_(context) {}

QtMainQueue::~QtMainQueue() {
  for (auto& [id, timer] : timers_) delete timer;
}

void QtMainQueue::post(Task task) {
  QMetaObject::invokeMethod(context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

MainQueue::TimerId QtMainQueue::postAfter(Clock::duration delay, Task task) {
  const TimerId id = ++nextId_;
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, context_, [this, id, task = std::move(task)] {
    // The entry goes before the task runs, so a task may cancel its own id without effect. The
    // timer is still emitting, hence deleteLater.
    if (auto it = timers_.find(id); it != timers_.end()) {
      it->second->deleteLater();
      timers_.erase(it);
    }
    task();
  });
  timers_.emplace(id, timer);
  // Rounding up keeps a task from running early: 1.2 ms becomes 2 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  timer->start(int(std::max<long long>(0, std::min<long long>(ms, std::numeric_limits<int>::max()))));
  return id;
}

void QtMainQueue::cancel(TimerId id) {
  if (auto it = timers_.find(id); it != timers_.end()) {
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }
}

}  // namespace sarn::app
