// Small reads the eSIM ui tests share: an item's text and whether a named item shows.
#pragma once

#include "ui_harness.hpp"

#include <QQuickItem>
#include <QString>

namespace sarn::app::esim_ui {

inline QString textOf(QObject* item) { return item ? item->property("text").toString() : QString("<missing>"); }

// Under a window or an item.
inline bool shown(QObject* root, const char* name) {
  auto* item = testing::find<QQuickItem>(root, name);
  return item && item->isVisible();
}

}  // namespace sarn::app::esim_ui
