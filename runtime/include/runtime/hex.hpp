// Bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sarn::rt {

// Turns bytes into hexadecimal text, high half first, so 0x0f becomes "0f". The text overload
// views its characters as unsigned bytes and forwards them here; empty input gives an empty
// string.
inline std::string hexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::string hexText(std::string_view bytes) {
  return hexText(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace sarn::rt
