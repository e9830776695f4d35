// The main queue on Qt's GUI thread: posts go through the event loop, delays through timers.
#pragma once

#include <sarnvpn/shell/main_queue.hpp>

#include <QObject>

#include <map>

class QTimer;

namespace sarn::app {

class QtMainQueue final : public MainQueue {
 public:
  // `context` lives on the GUI thread; tasks run there and are dropped when it goes away.
  explicit QtMainQueue(QObject* context);
  ~QtMainQueue() override;

  void post(Task task) override;
  TimerId postAfter(Clock::duration delay, Task task) override;
  void cancel(TimerId id) override;
  Clock::time_point now() const override { return Clock::now(); }

 private:
  QObject* context_;
  std::map<TimerId, QTimer*> timers_;
  TimerId nextId_ = 0;
};

}  // namespace sarn::app
