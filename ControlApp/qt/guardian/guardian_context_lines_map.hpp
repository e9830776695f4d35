// What GuardianContextLines.qml draws, as the map its `lines` property takes: {empty, showsReason,
// reason, showsWho, who, showsRdns, rdns, reasonMaxLines, whoMaxLines, accessible}.
#pragma once

#include <sarnvpn/guardian/guardian_context_lines.hpp>

#include <QVariantMap>

namespace sarn::app {

QVariantMap guardianContextLinesMap(const GuardianContextLinesModel& lines, const kit::Localizer& texts);

}  // namespace sarn::app
