// ASCII lower-casing of host names as the filter compares them.
#pragma once

#include <algorithm>
#include <string>

namespace sarn::filter {

inline std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace sarn::filter
