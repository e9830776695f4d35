// Opens the sealed configuration the service delivers: ChaCha20-Poly1305 under a key derived with
// BLAKE2s from a context label, a secret and a key label, then an Ed25519 signature over the text.
//
// The key material is a setting, never part of the source: the host sets it, or a file named by
// SARN_SEAL_KEYS_FILE (environment) supplies it, or the build compiles it in from a file outside the
// repository (CMake cache variable SARN_SEAL_KEYS_FILE). The file holds lines
//   context=<13 ASCII characters>
//   secret_a=<64 hex digits>
//   secret_b=<64 hex digits>
//   verifying_key=<64 hex digits>
// The sealing secret is secret_a XOR secret_b; it exists whole only during one call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ss::unseal {

inline constexpr std::size_t MIN_SEALED_BYTES = 92;  // nonce 12 + signature 64 + tag 16
inline constexpr std::size_t CONTEXT_BYTES = 13;

using Half = std::array<std::uint8_t, 16>;

struct SealKeys {
  std::string context;                     // hashed first in every key derivation
  std::array<Half, 2> secret_a{};          // first 32-byte constant, as two halves
  std::array<Half, 2> secret_b{};          // second 32-byte constant, as two halves
  std::array<std::uint8_t, 32> verifying_key{};
};

// The configuration text, or the reason for refusing it.
struct Result {
  std::optional<std::string> text;
  std::string error;
  bool ok() const { return text.has_value(); }
};

// Opens with the configured key material; "sealing keys not configured" when there is none.
Result open_sealed_config(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> digest);
// Opens with the given key material (reentrant; keeps nothing).
Result open_sealed_config(const SealKeys& keys, std::span<const std::uint8_t> sealed,
                          std::span<const std::uint8_t> digest);

// The process's key material: set by the host (none restores the file/build settings).
void set_keys(std::optional<SealKeys> keys);
std::optional<SealKeys> configured_keys();
// Reads a key file's text; none when a line is missing or malformed.
std::optional<SealKeys> parse_key_file(std::string_view text);

// Reads the text two characters at a time; each pair that is a base-16 byte (two hex digits, or "+"
// and one digit) adds a byte; other pairs and a final single character are skipped.
std::vector<std::uint8_t> digest_from_hex(std::string_view text);

// Whether 32 bytes decode to a point of the Ed25519 curve (RFC 8032 section 5.1.3).
bool valid_ed25519_point(std::span<const std::uint8_t, 32> encoded);

}  // namespace ss::unseal
