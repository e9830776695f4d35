/*
 * Converts bytes to padded base64 text and back, accepting only the canonical form. Both
 * directions share one alphabet: encoding indexes it directly, while decoding uses a reverse table
 * computed from it at compile time. Decoding checks the length first, then runs a fast loop over
 * the groups that may not hold padding, and treats the last group separately. The first failure
 * ends it with a kind and an offset into the text.
 */
#include "runtime/base64.hpp"

#include <array>

namespace sarn::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Inverse of kAlphabet. Symbols map to 0..63, so their top two bits are clear, which the decoder's
// combined check relies on.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t k = 0; k < 64; ++k) t[static_cast<unsigned char>(kAlphabet[k])] = k;
  return t;
}();

int value_of(char c) {
  const std::uint8_t v = kValues[static_cast<unsigned char>(c)];
  return v == kInvalid ? -1 : v;
}

}  // namespace

// `out` must have room for four characters per started group of three bytes; no terminator is
// written. The single byte 0x4D gives "TQ==".
void encode_to(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_to(bytes, out.data());
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view s, DecodeError* error) {
  auto fail = [&](DecodeError::Kind kind, std::size_t offset) -> std::optional<std::vector<std::uint8_t>> {
    // `error` may be null, and it is left untouched on success.
    if (error) *error = DecodeError{kind, offset};
    return std::nullopt;
  };
  if (s.size() % 4 != 0) return fail(DecodeError::Kind::length, s.size());
  if (s.empty()) return std::vector<std::uint8_t>();
  // Reading the second-last character is in range because the text holds at least four here.
  // "TWE=" has pad 1, so the output is 4 / 4 * 3 - 1 = 2 bytes.
  const std::size_t pad = s.back() != '=' ? 0 : s[s.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out(s.size() / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  // Every group before the last has no padding: four table reads, one check of them all.
  const std::size_t body = s.size() - 4;
  for (std::size_t i = 0; i < body; i += 4, o += 3) {
    const std::uint8_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    if (((a | b | c | d) & 0xC0) != 0) {  // kInvalid has the high bits no symbol has
      for (std::size_t j = 0; j < 4; ++j)
        if (kValues[in[i + j]] == kInvalid) return fail(DecodeError::Kind::symbol, i + j);
    }
    const std::uint32_t w = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | d;
    o[0] = std::uint8_t(w >> 16);
    o[1] = std::uint8_t(w >> 8);
    o[2] = std::uint8_t(w);
  }
  // The last group, where padding may stand.
  int v[4];
  int padded = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const char c = s[body + j];
    if (c == '=' && j >= 2) {
      v[j] = 0;
      ++padded;
      continue;
    }
    // Rejects a symbol after padding ("TW=E") and a '=' in the first two places ("T===").
    if (padded > 0 || (v[j] = value_of(c)) < 0) return fail(DecodeError::Kind::symbol, body + j);
  }
  const std::uint32_t w = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 |
                          std::uint32_t(v[3]);
  // Canonical: the bits the padding leaves over must be zero.
  if (padded == 2 && (w & 0xFFFF) != 0) return fail(DecodeError::Kind::last_symbol, body + 1);
  // "TWE=" gives 0x4D6100 and passes; "TWF=" gives 0x4D6140, whose leftover 0x40 would be lost, so
  // two texts would decode to the same bytes.
  if (padded == 1 && (w & 0xFF) != 0) return fail(DecodeError::Kind::last_symbol, body + 2);
  o[0] = std::uint8_t(w >> 16);
  if (padded < 2) o[1] = std::uint8_t(w >> 8);
  if (padded < 1) o[2] = std::uint8_t(w);
  return out;
}

}  // namespace sarn::base64
