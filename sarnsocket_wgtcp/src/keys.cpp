#include "wgtcp/keys.hpp"

#include "wgtcp/crypto.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace wgtcp {

Key::Key(std::span<const std::uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

Key::~Key() { crypto::wipe(bytes_.data(), kSize); }

bool Key::is_zero() const {
  std::uint8_t acc = 0;
  for (auto b : bytes_) acc |= b;
  return acc == 0;
}

bool operator==(const Key& a, const Key& b) { return CRYPTO_memcmp(a.data(), b.data(), Key::kSize) == 0; }

KeyPairText::~KeyPairText() {
  crypto::wipe(private_key.data(), private_key.size());
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard Base64: padding required and canonical, leftover bits zero. The error texts
// name positions and kinds only, never the characters, since the text may be a secret.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
  if (s.size() % 4 != 0) return Error("invalid length " + std::to_string(s.size()));
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = b64_value(c)) < 0) {
        return Error("invalid symbol at offset " + std::to_string(i + j));
      }
    }
    std::uint32_t w = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
    if (pad == 2 && (w & 0xFFFF) != 0) return Error("invalid last symbol at offset " + std::to_string(i + 1));
    if (pad == 1 && (w & 0xFF) != 0) return Error("invalid last symbol at offset " + std::to_string(i + 2));
    out.push_back(std::uint8_t(w >> 16));
    if (pad < 2) out.push_back(std::uint8_t(w >> 8));
    if (pad < 1) out.push_back(std::uint8_t(w));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length in bytes of a Unicode white-space character starting at s[i] (UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = s.substr(i);
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    std::size_t n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    bool cut = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (space_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

}  // namespace

KeyPairText generate_keypair() {
  std::uint8_t secret[32];
  if (getentropy(secret, sizeof secret) != 0) {
    int e = errno;
    throw std::runtime_error("OS randomness unavailable: " + std::system_category().message(e));
  }
  Key priv{std::span<const std::uint8_t, 32>(secret, 32)};
  crypto::wipe(secret, sizeof secret);
  KeyPairText out;
  out.private_key = wg::key_to_base64(priv);
  out.public_key = wg::key_to_base64(wg::public_key(priv));
  return out;
}

namespace wg {

std::string key_to_base64(const Key& key) { return base64(key.data(), Key::kSize); }

Result<Key> parse_key(std::string_view text) {
  std::string_view t = trim_unicode(text);
  std::vector<std::uint8_t> bytes;
  bool all_hex = t.size() == 64;
  for (std::size_t i = 0; all_hex && i < t.size(); ++i) all_hex = hex_value(t[i]) >= 0;
  if (all_hex) {
    bytes.resize(32);
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = std::uint8_t(hex_value(t[2 * i]) << 4 | hex_value(t[2 * i + 1]));
  } else {
    auto decoded = decode_base64(t);
    if (!decoded) return Error("decode base64 key", decoded.error());
    bytes = std::move(decoded).value();
  }
  if (bytes.size() != 32) {
    std::size_t n = bytes.size();
    crypto::wipe(bytes.data(), bytes.size());
    return Error("key must be 32 bytes, got " + std::to_string(n));
  }
  Key k{std::span<const std::uint8_t, 32>(bytes.data(), 32)};
  crypto::wipe(bytes.data(), bytes.size());
  return k;
}

Key public_key(const Key& private_key) {
  Key pub;
  if (!crypto::x25519_public(pub.data(), private_key.data())) throw std::bad_alloc();
  return pub;
}

}  // namespace wg
}  // namespace wgtcp
