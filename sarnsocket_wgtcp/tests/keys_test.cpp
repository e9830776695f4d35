/*
 * Checks WireGuard key handling: generated pairs, the text forms a key may take, parse errors, and
 * when private keys are clamped. Most tests go from text through `wg::parse_key` to a `Key`, then
 * compare it or the public key derived from it. One test uses the external `wg` tool as an
 * independent reference, so a mistake shared by our own generator and derivation would still show.
 */
#include "wgtcp/keys.hpp"

#include "wg_test_util.hpp"

#include <gtest/gtest.h>
#include <runtime/testing/peers.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace wgtcp;
using namespace wgtcp::test;

namespace {

// Runs a shell command and returns its standard output without trailing line breaks, so it
// compares equal to a bare key text. The exit status is not looked at: a command that fails to
// start or prints nothing yields an empty string, which callers must catch, as the size check
// after `wg genkey` does.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(Keys, GenerateKeypairGivesMatchingBase64Texts) {
  for (int i = 0; i < 20; ++i) {
    auto kp = generate_keypair();
    ASSERT_EQ(kp.private_key.size(), 44u);
    ASSERT_EQ(kp.public_key.size(), 44u);
    EXPECT_EQ(kp.private_key.back(), '=');
    // 32 bytes leave two over after ten groups of three, so the 44 characters end in exactly one
    // '='.
    EXPECT_NE(kp.private_key[42], '=');
    EXPECT_EQ(kp.public_key.back(), '=');
    EXPECT_NE(kp.public_key[42], '=');
    auto priv = wg::parse_key(kp.private_key);
    auto pub = wg::parse_key(kp.public_key);
    ASSERT_TRUE(priv.ok());
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(wg::public_key(*priv), *pub);
  }
}

TEST(Keys, PublicKeyAgreesWithWgPubkey) {
  if (system("command -v wg >/dev/null 2>&1") != 0) {
    SARN_MISSING_PEER("wg (wireguard-tools) is not installed");
  }
  for (int i = 0; i < 5; ++i) {
    std::string priv = run("wg genkey");
    ASSERT_EQ(priv.size(), 44u);
    // Base64 contains no single quote, so the quoting holds for any key.
    std::string theirs = run("echo '" + priv + "' | wg pubkey");
    auto k = wg::parse_key(priv);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(wg::key_to_base64(wg::public_key(*k)), theirs);
  }
  // And the other way: our private key, their public derivation.
  auto kp = generate_keypair();
  EXPECT_EQ(run("echo '" + kp.private_key + "' | wg pubkey"), kp.public_key);
}

TEST(Keys, ParseAcceptsEveryFormOfOneKey) {
  std::array<std::uint8_t, 32> raw;
  // Runs from 0xA0 to 0xFD without overflow, so every byte's first hex digit is a letter and the
  // upper and lower case forms really differ.
  for (int i = 0; i < 32; ++i) raw[i] = std::uint8_t(0xA0 + i * 3);
  Key key{std::span<const std::uint8_t, 32>(raw)};
  std::string b64 = wg::key_to_base64(key);
  std::string lower = hex(raw);
  std::string upper;
  for (char c : lower) upper += char(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  // Raises only the first digit of each byte: 0xAC becomes "Ac".
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = char(std::toupper(static_cast<unsigned char>(mixed[i])));
  // The last form is wrapped in UTF-8 U+00A0 and U+3000, so trimming must cover more than ASCII
  // whitespace.
  for (const std::string& text : {b64, lower, upper, mixed, "  " + b64 + "\n", "\t" + lower + " \r\n",
                                  "\xC2\xA0" + b64 + "\xE3\x80\x80"}) {
    auto k = wg::parse_key(text);
    ASSERT_TRUE(k.ok()) << text << ": " << k.error().full();
    EXPECT_EQ(*k, key) << text;
  }
}

TEST(Keys, ParseErrors) {
  auto b64 = wg::key_to_base64(wg::public_key(Key{}));
  struct Case {
    std::string text;
    std::string message;
  };
  // Well-formed Base64 of the wrong size reports its decoded length (64 characters give 48 bytes,
  // 32 give 24); malformed text reports a decoding failure.
  std::vector<Case> cases = {
      {"", "key must be 32 bytes, got 0"},
      {"   ", "key must be 32 bytes, got 0"},
      // 64 Base64 characters that are not all hex digits.
      {std::string(63, 'A') + "g", "key must be 32 bytes, got 48"},
      {b64.substr(0, 43), "decode base64 key"},
      {"-" + b64.substr(1), "decode base64 key"},
      {"_" + b64.substr(1), "decode base64 key"},
      {std::string(63, 'a'), "decode base64 key"},
      {std::string(65, 'a'), "decode base64 key"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "decode base64 key"},  // leftover bits
      {"AAAA=AAA", "decode base64 key"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "key must be 32 bytes, got 24"},
  };
  for (const auto& c : cases) {
    auto k = wg::parse_key(c.text);
    ASSERT_FALSE(k.ok()) << c.text;
    EXPECT_EQ(k.error().message(), c.message) << c.text;
    if (c.message == "decode base64 key") {
      EXPECT_NE(k.error().cause(), nullptr);
    }
  }
}

TEST(Keys, ErrorTextsNeverCarryTheKeyText) {
  // The '!' lies outside the Base64 alphabet and forces the failure; the message may not quote
  // even that character.
  std::string secret = "SECRETSECRETSECRETSECRETSECRETSECRETSECRE!=";
  auto k = wg::parse_key(secret);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().full().find("SECRET"), std::string::npos) << k.error().full();
  EXPECT_EQ(k.error().full().find('!'), std::string::npos) << k.error().full();
}

TEST(Keys, ClampingHappensAtUseOnly) {
  // Two private keys that differ only in the clamped bits have one public key, yet stay distinct.
  std::array<std::uint8_t, 32> raw{};
  raw[0] = 0x41;
  raw[31] = 0x40;
  Key a{std::span<const std::uint8_t, 32>(raw)};
  // X25519 clamping clears the low three bits of byte 0 and the top bit of byte 31, so 0x41 and
  // 0x47 both become 0x40, as do 0x40 and 0xC0.
  raw[0] |= 0x07;
  raw[31] |= 0x80;
  Key b{std::span<const std::uint8_t, 32>(raw)};
  EXPECT_FALSE(a == b);
  EXPECT_EQ(wg::public_key(a), wg::public_key(b));
  EXPECT_EQ(wg::key_to_base64(b).substr(0, 2), wg::key_to_base64(Key{std::span<const std::uint8_t, 32>(raw)}).substr(0, 2));
}
