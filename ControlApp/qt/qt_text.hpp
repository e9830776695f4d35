// The one conversion of the core's UTF-8 texts into Qt's strings that the states share.
#pragma once

#include <QString>

#include <string_view>

namespace sarn::app {

inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace sarn::app
