// The row maps the Guardian list pages hand to QML: a kind and a text, and a section's rows
// marked by where they sit so QML can round their card at its ends.
#pragma once

#include "qt_text.hpp"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <string_view>

namespace sarn::app::section_rows {

using app::q;

inline QVariantMap row(const char* kind, const QString& text = {}) { return QVariantMap{{"kind", kind}, {"text", text}}; }

inline void appendSection(QVariantList& out, const QVariantList& section) {
  for (qsizetype i = 0; i < section.size(); ++i) {
    auto r = section[i].toMap();
    r["position"] = section.size() == 1 ? "only" : i == 0 ? "first" : i + 1 == section.size() ? "last" : "middle";
    out.push_back(r);
  }
}

}  // namespace sarn::app::section_rows
