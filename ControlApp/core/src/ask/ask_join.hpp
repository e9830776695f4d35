// The parts of a line joined by a separator, as the snapshot's and the tools' texts join them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sarn::app {

inline std::string askJoin(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace sarn::app
