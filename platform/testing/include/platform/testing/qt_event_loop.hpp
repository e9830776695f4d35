// For tests of Qt code without windows: one QCoreApplication per test program, and running its
// event loop until a condition holds.
#pragma once

#include <QCoreApplication>

#include <chrono>

namespace sarn::platform::testing {

inline QCoreApplication& coreApplication() {
  static int argc = 1;
  static char name[] = "sarn-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop until `condition` holds; false when `limit` passed first.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace sarn::platform::testing
