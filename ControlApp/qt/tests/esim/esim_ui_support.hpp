// Small reads the eSIM ui tests share: an item's text and whether a named item shows.
#pragma once

#include "ui_harness.hpp"

#include <scoring_service/scoring_service.hpp>

#include <nlohmann/json.hpp>

#include <QQuickItem>
#include <QString>

#include <string>
#include <vector>

namespace sarn::app::esim_ui {

inline QString textOf(QObject* item) { return item ? item->property("text").toString() : QString("<missing>"); }

// Under a window or an item.
inline bool shown(QObject* root, const char* name) {
  auto* item = testing::find<QQuickItem>(root, name);
  return item && item->isVisible();
}

// How many analytics events of that name the service received.
inline std::size_t eventCount(const std::vector<scoring::RecordedRequest>& requests, const std::string& name) {
  std::size_t n = 0;
  for (const auto& r : requests)
    if (r.path == "/v1/events") {
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("events") && body["events"].is_array())
        for (const auto& e : body["events"]) n += e.is_object() && e.value("name", "") == name;
    }
  return n;
}

}  // namespace sarn::app::esim_ui
