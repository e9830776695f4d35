/*
 * Copies what a context-lines model reports into a QML map, converting its strings to QString;
 * only the rdns and accessible texts are worded with the given localizer. The map is a snapshot,
 * so a changed model needs another call.
 */
#include "guardian/guardian_context_lines_map.hpp"

namespace sarn::app {

QVariantMap guardianContextLinesMap(const GuardianContextLinesModel& lines, const kit::Localizer& texts) {
  const auto q = [](const std::string& s) { return QString::fromStdString(s); };
  return QVariantMap{{"empty", lines.isEmpty()},
                     {"showsReason", lines.showsReason()},
                     {"reason", q(lines.reason())},
                     {"showsWho", lines.showsWho()},
                     {"who", q(lines.who())},
                     {"showsRdns", lines.showsRdns()},
                     {"rdns", q(lines.rdnsLine(texts))},
                     {"reasonMaxLines", lines.reasonMaxLines()},
                     {"whoMaxLines", lines.whoMaxLines()},
                     {"accessible", q(lines.accessibilityText(texts))}};
}

}  // namespace sarn::app
