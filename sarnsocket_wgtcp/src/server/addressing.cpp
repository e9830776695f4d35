/*
 * Derives a peer's inner IPv6 address from its public key and reads the source or destination
 * address out of raw IP packets. The derivation needs no stored state, since the same prefix and
 * key give the same address.
 */
#include "wgtcp/server/addressing.hpp"

#include "wgtcp/crypto.hpp"

#include <cstring>

namespace wgtcp::server {

Result<asio::ip::address_v6> derive_ipv6(const asio::ip::address_v6& prefix, unsigned prefix_len, const Key& public_key) {
  if (prefix_len % 8 != 0) return Error("prefix_len must be a whole number of bytes");
  if (prefix_len > 96) return Error("prefix must leave at least 32 host bits");
  std::size_t p = prefix_len / 8, n = 16 - p;
  auto bytes = prefix.to_bytes();
  // The hash output is sized to fill the host part exactly: a 64-bit prefix keeps 8 bytes and
  // takes 8 from the hash.
  crypto::Blake2s h(n);
  h.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(kInnerV6Label), sizeof kInnerV6Label - 1));
  h.update(public_key.span());
  h.final(std::span<std::uint8_t>(bytes.data() + p, n));
  bool zero = true;
  for (std::size_t i = p; i < 16; ++i) zero = zero && bytes[i] == 0;
  // An all-zero host part would be the bare prefix address, so it becomes 1.
  if (zero) bytes[15] = 1;
  return asio::ip::address_v6(bytes);
}

namespace {

// The length test covers the fixed header, 20 or 40 bytes, so the address offsets below stay in
// bounds. Empty, shorter or other-version packets give no address.
std::optional<asio::ip::address> read_address(std::span<const std::uint8_t> packet, bool source) {
  if (packet.empty()) return std::nullopt;
  unsigned version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), packet.data() + (source ? 12 : 16), 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (version == 6 && packet.size() >= 40) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), packet.data() + (source ? 8 : 24), 16);
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

}  // namespace

std::optional<asio::ip::address> inner_source(std::span<const std::uint8_t> packet) { return read_address(packet, true); }
std::optional<asio::ip::address> inner_destination(std::span<const std::uint8_t> packet) {
  return read_address(packet, false);
}

}  // namespace wgtcp::server
