// The project's one Base64 (standard alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::base64 {

// The length of the text for `bytes` bytes.
constexpr std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string encode(std::span<const std::uint8_t> bytes);
// Writes exactly encoded_size(bytes.size()) characters at `out`, so a caller can put the text in
// place inside a larger buffer (a frame, a JSON text) without a copy.
void encode_to(std::span<const std::uint8_t> bytes, char* out);

// Where strict decoding failed: a length that is no multiple of 4, a character outside the alphabet
// (or data after padding), or a last character whose unused bits are not zero (not canonical).
struct DecodeError {
  enum class Kind { length, symbol, last_symbol } kind;
  std::size_t offset = 0;  // of the offending character; the text's length for `length`
};

// Strict: padding required and canonical; nothing else (no white space) is accepted.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, DecodeError* error = nullptr);

}  // namespace sarn::base64
