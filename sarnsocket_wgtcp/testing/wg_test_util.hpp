/*
 * Converts between hex text, plain text and byte vectors for tests.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wgtcp::test {

// Separators are dropped before pairing, so "de:ad" gives 0xde and 0xad. A single digit left at
// the end is ignored; a character in a pair that is not hex throws.
inline std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("hex");
  };
  std::string clean;
  for (char c : h)
    if (c != ' ' && c != ':' && c != '\n') clean += c;
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(std::uint8_t(v(clean[i]) << 4 | v(clean[i + 1])));
  return out;
}

template <typename Bytes>
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    // The cast keeps the index within 0 to 15 for signed character types.
    s += d[std::uint8_t(x) >> 4];
    s += d[std::uint8_t(x) & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace wgtcp::test
