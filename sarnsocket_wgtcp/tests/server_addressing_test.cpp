/*
 * Checks how an inner IPv6 address is derived from a prefix and a peer key, and how source and
 * destination are read out of raw inner packets. Derivation keeps the whole prefix bytes and fills
 * the rest with a hash of the key whose digest is just long enough. Packet reading depends on the
 * version nibble and a minimum length.
 */
#include "wgtcp/server/addressing.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace wgtcp;
using namespace wgtcp::server;

namespace {

Key key_0_to_31() {
  std::array<std::uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = std::uint8_t(i);
  return Key{std::span<const std::uint8_t, 32>(b)};
}

// Folds both outcomes into one string, so that addresses and refusals can be compared in the same
// way.
std::string derive(const char* prefix, unsigned len, const Key& k) {
  auto r = derive_ipv6(asio::ip::make_address_v6(prefix), len, k);
  return r.ok() ? r->to_string() : "error: " + r.error().full();
}

}  // namespace

TEST(InnerAddressing, DeriveMatchesPythonBlake2s) {
  // hashlib.blake2s(label + key, digest_size=16 - len/8), prefix fd00:1:2:3:4:5:6:7.
  auto k = key_0_to_31();
  EXPECT_EQ(derive("fd00:1:2:3:4:5:6:7", 0, k), "f52:707e:8631:772d:6da4:8cf3:ecc3:b4a7");
  // At 56 bits seven prefix bytes are kept. The fourth group, 0003, keeps its high byte 00 and has
  // its low byte replaced by the first digest byte, 8d.
  EXPECT_EQ(derive("fd00:1:2:3:4:5:6:7", 56, k), "fd00:1:2:8d:e9d3:9b10:45af:f4d7");
  EXPECT_EQ(derive("fd00:1:2:3:4:5:6:7", 64, k), "fd00:1:2:3:7483:dbbc:cc43:3b92");
  EXPECT_EQ(derive("fd00:1:2:3:4:5:6:7", 96, k), "fd00:1:2:3:4:5:9896:af2a");
}

TEST(InnerAddressing, DeriveIsStableAndIgnoresHostBitsOfThePrefix) {
  auto k = key_0_to_31();
  EXPECT_EQ(derive("fd00:1:2:3::", 64, k), derive("fd00:1:2:3:ffff:ffff:ffff:ffff", 64, k));
  EXPECT_EQ(derive("fd00:1:2:3::", 64, k), derive("fd00:1:2:3::", 64, k));
  // 56 and 64 bits: the digest length is part of the hash, so the host parts are unrelated.
  auto a = asio::ip::make_address_v6(derive("fd00::", 64, k)).to_bytes();
  auto b = asio::ip::make_address_v6(derive("fd00::", 56, k)).to_bytes();
  EXPECT_NE(std::vector<std::uint8_t>(a.begin() + 8, a.end()), std::vector<std::uint8_t>(b.begin() + 8, b.end()));
  // The 56-bit digest is 9 bytes and starts at byte 7. This compares its first 8 bytes with the
  // 8-byte digest, to show that the shorter one is not merely a cut of the longer.
  EXPECT_NE(std::vector<std::uint8_t>(a.begin() + 8, a.end()), std::vector<std::uint8_t>(b.begin() + 7, b.end() - 1));
}

TEST(InnerAddressing, DeriveRefusesBadPrefixLengths) {
  auto k = key_0_to_31();
  EXPECT_EQ(derive("fd00::", 100, k), "error: prefix_len must be a whole number of bytes");
  EXPECT_EQ(derive("fd00::", 7, k), "error: prefix_len must be a whole number of bytes");
  // 104 bits leave 24 for the host, below the minimum of 32; 96 is the longest prefix that passes.
  EXPECT_EQ(derive("fd00::", 104, k), "error: prefix must leave at least 32 host bits");
  EXPECT_EQ(derive("fd00::", 128, k), "error: prefix must leave at least 32 host bits");
}

TEST(InnerAddressing, PacketAddresses) {
  std::vector<std::uint8_t> v4(20, 0);
  v4[0] = 0x45;
  v4[12] = 192; v4[13] = 0; v4[14] = 2; v4[15] = 1;
  v4[16] = 198; v4[17] = 51; v4[18] = 100; v4[19] = 7;
  EXPECT_EQ(inner_source(v4)->to_string(), "192.0.2.1");
  EXPECT_EQ(inner_destination(v4)->to_string(), "198.51.100.7");
  // With 19 bytes the source field is still complete, yet both reads give nothing: the full
  // 20-byte header is required. The 39-byte IPv6 packet below follows the same rule.
  std::vector<std::uint8_t> short4(v4.begin(), v4.end() - 1);
  EXPECT_FALSE(inner_source(short4).has_value());
  EXPECT_FALSE(inner_destination(short4).has_value());

  std::vector<std::uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[8] = 0x20; v6[9] = 0x01; v6[10] = 0x0d; v6[11] = 0xb8; v6[23] = 1;
  v6[24] = 0xfd; v6[39] = 2;
  EXPECT_EQ(inner_source(v6)->to_string(), "2001:db8::1");
  EXPECT_EQ(inner_destination(v6)->to_string(), "fd00::2");
  std::vector<std::uint8_t> short6(v6.begin(), v6.end() - 1);
  EXPECT_FALSE(inner_source(short6).has_value());

  // Long enough for either header, so only the version can be the reason for refusal.
  std::vector<std::uint8_t> v5(100, 0);
  v5[0] = 0x50;
  EXPECT_FALSE(inner_source(v5).has_value());
  EXPECT_FALSE(inner_destination(v5).has_value());
  EXPECT_FALSE(inner_source({}).has_value());
  // No other field is looked at: a nonsense total length still gives the addresses.
  v4[2] = 0xFF;
  EXPECT_EQ(inner_source(v4)->to_string(), "192.0.2.1");
}
