// Texts made of lines (rule scripts, configuration files) as tests look at them: where a line
// stands, and whether lines stand in a given order.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::testing {

// The lines of `text`, without their "\n"; a last line without one counts too.
inline std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Where `line` first stands in `lines`; lines.size() when it is not there.
inline std::size_t indexOf(const std::vector<std::string>& lines, std::string_view line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return static_cast<std::size_t>(it - lines.begin());
}

// Empty when every one of `expected` stands in `lines`, each after the one before; else the first
// that does not ("missing: …" or "out of order: …").
inline std::string inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const auto& line : expected) {
    const auto at = indexOf(lines, line);
    if (at == lines.size()) return "missing: " + line;
    if (at < next) return "out of order: " + line;
    next = at + 1;
  }
  return {};
}

}  // namespace sarn::testing
