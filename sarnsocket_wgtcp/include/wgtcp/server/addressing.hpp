// Inner addresses of a WireGuard-over-TCP server: a peer's IPv6 address derived from a prefix and
// its public key, and the addresses read out of an inner packet's header.
#pragma once

#include "wgtcp/error.hpp"
#include "wgtcp/keys.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/address_v6.hpp>

#include <optional>
#include <span>

namespace wgtcp::server {

inline constexpr char kInnerV6Label[] = "sarnsocket-wgtcp inner-v6 v1";

// The first prefix_len / 8 bytes of `prefix`, then BLAKE2s with an n-byte digest (n = the host
// bytes) of the label and the key. prefix_len must be a multiple of 8 and at most 96.
Result<asio::ip::address_v6> derive_ipv6(const asio::ip::address_v6& prefix, unsigned prefix_len, const Key& public_key);

std::optional<asio::ip::address> inner_source(std::span<const std::uint8_t> packet);
std::optional<asio::ip::address> inner_destination(std::span<const std::uint8_t> packet);

}  // namespace wgtcp::server
