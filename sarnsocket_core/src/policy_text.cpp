/*
 * Turns text into forms that can be compared: lower-cased strings, leading characters, and
 * addresses and prefix lengths as integers. The parsers return nullopt on malformed input, whereas
 * lower-casing always returns a string, if need be an unconverted one. IPv4 is a 32-bit value and
 * IPv6 two 64-bit halves, both with the first address byte most significant, and the masks have
 * the same layout so that they can be ANDed with an address.
 */
#include "policy_text.hpp"
#include <runtime/utf8.hpp>

#include <unicode/ucasemap.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>

namespace ss::policy_text {

// Decodes one character at i; a byte that does not start a well-formed sequence decodes as
// U+FFFD of length 1.
std::size_t utf8_next(std::string_view s, std::size_t i, char32_t& out) {
  std::size_t bad = 0;
  const std::size_t n = sarn::utf8::decode(s, i, out, bad);
  if (n != 0) return n;
  out = 0xFFFD;  // an ill-formed byte stands alone
  return 1;
}

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  if (is_ascii(s)) {
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  if (!sarn::utf8::valid(s)) {  // only ASCII letters change in text that is not UTF-8
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  struct Closer {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  // One case map per thread, opened on first use. If opening fails the pointer stays null, and
  // non-ASCII text on that thread comes back unchanged.
  thread_local std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, Closer>(ucasemap_open("", 0, &err));
  }();
  if (!map || s.size() > 0x3FFFFFFF) return out;
  std::string dest(s.size() * 3 + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), dest.data(), static_cast<int32_t>(dest.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &err);
  // Lower-casing can lengthen UTF-8 text. On overflow ICU still returns the full length needed, so
  // the second call has a buffer of exactly that size.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dest.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), dest.data(), static_cast<int32_t>(dest.size()), s.data(),
                             static_cast<int32_t>(s.size()), &err);
  }
  if (U_FAILURE(err)) return out;
  dest.resize(static_cast<std::size_t>(n));
  return dest;
}

// Counts characters, not bytes: a two-byte letter followed by "1x" gives 3 bytes for n = 2. An
// ill-formed byte counts as one character. The result points into s and lives no longer than its
// text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t c;
    i += utf8_next(s, i, c);
  }
  return s.substr(0, i);
}

namespace {

// Standard dotted IPv4: four decimal parts of 0..255, no leading zeros (as inet_pton reads it).
std::optional<std::uint32_t> parse_v4(std::string_view s) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    std::uint32_t part = 0;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(s[i] - '0');
      // Runs before i moves on, so a fourth digit is refused even when the value is small, as in
      // "0001"; "256" fails on its value.
      if (part > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Address> parse_address(std::string_view s) {
  // 45 characters is the longest textual IPv6 form, one with a dotted IPv4 tail; with its
  // terminator it fits the buffer below.
  if (s.empty() || s.size() > 45) return std::nullopt;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parse_v4(s);
    if (!v4) return std::nullopt;
    Address a;
    a.v4 = *v4;
    return a;
  }
  char buf[48];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  Address a;
  if (s.find(':') == std::string_view::npos) {
    in_addr v4;
    if (inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
    a.v4 = ntohl(v4.s_addr);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  a.v6 = true;
  for (int k = 0; k < 8; ++k) a.v6_value.hi = (a.v6_value.hi << 8) | v6.s6_addr[k];
  for (int k = 8; k < 16; ++k) a.v6_value.lo = (a.v6_value.lo << 8) | v6.s6_addr[k];
  return a;
}

std::optional<std::uint32_t> v4_mapped(const blocklist::U128& a) {
  if (a.hi != 0 || (a.lo >> 32) != 0xFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(a.lo);
}

// 0 is a case of its own because shifting a 32-bit value by 32 is undefined. A prefix of 24 gives
// ~(2^8 - 1) = 0xFFFFFF00.
std::uint32_t v4_mask(unsigned prefix) {
  return prefix == 0 ? 0u : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
}

// Past 64 the high half is full and the rest counts in the low half: 72 sets its top 8 bits,
// 0xFF00000000000000.
blocklist::U128 v6_mask(unsigned prefix) {
  auto m64 = [](unsigned p) -> std::uint64_t { return p == 0 ? 0 : (p >= 64 ? ~0ull : ~((1ull << (64 - p)) - 1)); };
  if (prefix <= 64) return {m64(prefix), 0};
  return {~0ull, m64(prefix - 64)};
}

// Accepts one leading plus and leading zeros. Stopping above 255 keeps v from overflowing on long
// input, but the result is not held to 32 or 128 here; that limit depends on the address family.
std::optional<unsigned> parse_prefix(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
    if (v > 255) return std::nullopt;
  }
  return v;
}

}  // namespace ss::policy_text
