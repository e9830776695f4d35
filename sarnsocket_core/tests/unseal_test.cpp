// The sealed-configuration opener against documents sealed here with freshly made keys.
#include "sarnsocket/unseal.hpp"

#include "seal_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace ss::unseal;
using sealtest::random_bytes;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// GoogleTest builds a new fixture for every test, so no signer, key set or digest is shared
// between tests.
class Unseal : public ::testing::Test {
 protected:
  sealtest::Signer signer = sealtest::make_signer();
  // The keys are made from signer, so signer must stay declared above them: members are
  // initialised in declaration order.
  SealKeys keys = sealtest::make_keys(signer);
  std::vector<std::uint8_t> digest = random_bytes(32);

  // Folds the result into one string. The prefix keeps an opened empty text ("text:") apart from a
  // failure, and the text is dereferenced only when ok() holds.
  std::string open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> dig) {
    auto r = open_sealed_config(keys, sealed, dig);
    return r.ok() ? "text:" + *r.text : "err:" + r.error;
  }
};

TEST_F(Unseal, OpensWithEitherKeyLabel) {
  const std::string doc = R"({"transport":{"sarnsocket":{}}})";
  const auto free_doc = sealtest::seal_document(keys, signer, doc);
  const auto bound_doc = sealtest::seal_document(keys, signer, doc, digest);
  EXPECT_EQ(open(free_doc, digest), "text:" + doc);
  EXPECT_EQ(open(free_doc, {}), "text:" + doc);
  EXPECT_EQ(open(free_doc, random_bytes(5)), "text:" + doc);  // label-free opens whatever the digest
  EXPECT_EQ(open(bound_doc, digest), "text:" + doc);
  // Only the first key without a digest; a wrong digest fails the second key too.
  EXPECT_EQ(open(bound_doc, {}), "err:cfgseal-v2-dualkey: config did not decrypt with either key");
  EXPECT_EQ(open(bound_doc, random_bytes(32)), "err:cfgseal-v2-dualkey: config did not decrypt with either key");
}

TEST_F(Unseal, LengthBoundary) {
  // 92 bytes that open and verify: the empty text.
  const auto empty_doc = sealtest::seal_document(keys, signer, "");
  ASSERT_EQ(empty_doc.size(), 92u);
  EXPECT_EQ(open(empty_doc, {}), "text:");
  // One byte less gives 91, which is reported as too short and not as a failed decryption, so the
  // length is checked first.
  std::vector<std::uint8_t> short_doc(empty_doc.begin(), empty_doc.end() - 1);
  EXPECT_EQ(open(short_doc, {}), "err:sealed config too short");
  EXPECT_EQ(open({}, {}), "err:sealed config too short");
}

TEST_F(Unseal, AnyAlteredByteFailsDecryption) {
  const auto sealed = sealtest::seal_document(keys, signer, R"({"a":1})", digest);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto bad = sealed;
    // Flips one bit per byte and moves through the bit positions: byte 0 gets mask 0x01, byte 9
    // gets 0x02. Each round starts from a new copy, so exactly one bit differs from the sealed
    // document.
    bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_EQ(open(bad, digest), "err:cfgseal-v2-dualkey: config did not decrypt with either key") << "byte " << i;
  }
  // Wrong key material: another secret half, another context label.
  auto other = keys;
  other.secret_b[1][15] ^= 1;
  EXPECT_FALSE(open_sealed_config(other, sealed, digest).ok());
  // Starts again from the real keys, so the context label is the only difference.
  other = keys;
  // The replacement must differ from what is there: a leading 'x' becomes 'y', anything else
  // becomes 'x'.
  other.context[0] = other.context[0] == 'x' ? 'y' : 'x';
  EXPECT_EQ(open_sealed_config(other, sealed, digest).error,
            "cfgseal-v2-dualkey: config did not decrypt with either key");
}

TEST_F(Unseal, SignatureMustHold) {
  const std::string doc = R"({"x":true})";
  // Signed by another key.
  const auto stranger = sealtest::make_signer();
  // The sealing keys are the right ones, so decryption succeeds and the failure can come only from
  // the signature.
  EXPECT_EQ(open(sealtest::seal_document(keys, stranger, doc), {}),
            "err:config signature does not verify -- refusing it");
  // Signature over other text.
  auto plain = sealtest::sign(signer, bytes_of("other text"));
  // The plaintext under the seal is the signature followed by the text. A genuine signature of
  // "other text" in front of doc therefore decrypts but does not verify.
  plain.insert(plain.end(), doc.begin(), doc.end());
  EXPECT_EQ(open(sealtest::seal(keys, {}, plain), {}), "err:config signature does not verify -- refusing it");
}

TEST_F(Unseal, TextMustBeUtf8AfterTheSignature) {
  // Both documents are properly signed, so only the encoding check can refuse them. The byte 0xff
  // never occurs in UTF-8.
  EXPECT_EQ(open(sealtest::seal_document(keys, signer, "{\"a\":\"\xff\"}"), {}), "err:config is not valid UTF-8");
  // 0xc3 opens a two-byte sequence whose second byte is absent.
  EXPECT_EQ(open(sealtest::seal_document(keys, signer, "\xc3"), {}), "err:config is not valid UTF-8");
  // A bad signature is reported before bad UTF-8.
  EXPECT_EQ(open(sealtest::seal_document(keys, sealtest::make_signer(), "\xff"), {}),
            "err:config signature does not verify -- refusing it");
  // Not parsed as JSON here.
  EXPECT_EQ(open(sealtest::seal_document(keys, signer, "not json"), {}), "text:not json");
}

// Pins the order of the checks: decryption, then whether the verifying key is a curve point, then
// the signature. Each stage has its own error text.
TEST_F(Unseal, BadVerifyingKeyComesAfterDecryption) {
  const auto sealed = sealtest::seal_document(keys, signer, "{}");
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    bool valid;
  };
  // Builds an Ed25519 key encoding: y is little-endian, so a small value sits in byte 0, and the
  // top bit of byte 31 is the sign of x.
  auto y = [](std::uint8_t v, bool sign = false) {
    std::array<std::uint8_t, 32> k{};
    k[0] = v;
    // At y = 1 the curve gives x = 0, which has no negative counterpart, so setting the sign bit
    // there makes the encoding invalid.
    if (sign) k[31] = 0x80;
    return k;
  };
  std::array<std::uint8_t, 32> too_big;
  too_big.fill(0xff);
  // The top byte 0x7f leaves the sign bit clear, so y being out of range is the only ground for
  // refusal.
  too_big[31] = 0x7f;  // 2^255 - 1 >= p
  // Which small y are on the curve was worked out independently (Euler's criterion in Python).
  const Case cases[] = {{"y=0", y(0), true},        {"y=1", y(1), true},  {"y=1 with sign bit", y(1, true), false},
                        {"y=2", y(2), false},       {"y=3", y(3), true},  {"y=7", y(7), false},
                        {"y=8", y(8), false},       {"y=11", y(11), false}, {"y=14", y(14), true},
                        {"y beyond p", too_big, false}, {"real key", signer.public_key, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(valid_ed25519_point(c.key), c.valid) << c.name;
    auto k = keys;
    k.verifying_key = c.key;
    const auto r = open_sealed_config(k, sealed, {});
    if (!c.valid) {
      EXPECT_EQ(r.error, "bad verifying key") << c.name;
    } else if (c.key != signer.public_key) {
      // A valid point that is not the signer's passes the key check and fails one stage later. For
      // the real key the loop asserts only that the point is valid.
      EXPECT_EQ(r.error, "config signature does not verify -- refusing it") << c.name;
    }
  }
  // A document nobody can decrypt fails on decryption first, whatever the verifying key.
  auto k = keys;
  k.verifying_key = y(2);
  // 100 random bytes are above the 92-byte minimum, so they get as far as decryption.
  EXPECT_EQ(open_sealed_config(k, random_bytes(100), {}).error,
            "cfgseal-v2-dualkey: config did not decrypt with either key");
}

// The decoder takes characters two at a time and drops a pair that does not parse, or a single one
// left at the end, without reporting an error. A plus sign with one digit parses ("+f" is 0x0f); a
// minus sign does not.
TEST(UnsealCodecs, DigestPairs) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"", {}},
      {"00ff", {0x00, 0xff}},
      {"AbCd", {0xab, 0xcd}},
      {"+f", {0x0f}},
      {"+f+0", {0x0f, 0x00}},
      {"-f", {}},
      {"zz01", {0x01}},
      {"0", {}},
      {"010", {0x01}},
      {"0x10", {0x10}},       // "0x" skipped as a pair, "10" read
      {"f+", {}},
      {"\xc3\xa9" "0f", {}},  // é0 skipped, then the final single f
      {"ab\xc3\xa9" "0f", {0xab}},
  };
  // The rows with é show that pairs are counted in characters, not bytes. Byte pairs would split
  // "é0f" into c3 a9 and 0f and yield 0x0f, where nothing is expected.
  for (const auto& c : cases) EXPECT_EQ(digest_from_hex(c.text), c.want) << c.text;
}

// The host's setting and the environment variable belong to the whole process, so this test clears
// both before it starts and again at the end.
TEST(UnsealKeys, KeyFileAndSettingOrder) {
  const auto signer = sealtest::make_signer();
  const auto keys = sealtest::make_keys(signer);
  auto parsed = parse_key_file(sealtest::key_file(keys));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->context, keys.context);
  EXPECT_EQ(parsed->secret_a, keys.secret_a);
  EXPECT_EQ(parsed->secret_b, keys.secret_b);
  EXPECT_EQ(parsed->verifying_key, keys.verifying_key);
  EXPECT_FALSE(parse_key_file("context=short\n").has_value());
  // The file is valid up to the added line; one bad entry makes the whole file refused.
  EXPECT_FALSE(parse_key_file(sealtest::key_file(keys) + "secret_a=zz\n").has_value());

  const std::string doc = "{\"k\":1}";
  const auto sealed = sealtest::seal_document(keys, signer, doc);
  // Nothing configured.
  ::unsetenv("SARN_SEAL_KEYS_FILE");
  set_keys(std::nullopt);
  EXPECT_EQ(open_sealed_config(sealed, {}).error, "sealing keys not configured");
  // Even with no keys configured, a 10-byte input is reported as too short: the length check comes
  // before the key lookup.
  EXPECT_EQ(open_sealed_config(std::vector<std::uint8_t>(10), {}).error, "sealed config too short");
  // A key file named by the environment.
  const auto dir = std::filesystem::temp_directory_path() / ("seal-keys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(dir / "keys") << sealtest::key_file(keys);
  ::setenv("SARN_SEAL_KEYS_FILE", (dir / "keys").c_str(), 1);
  EXPECT_EQ(open_sealed_config(sealed, {}).text.value_or("<none>"), doc);
  // The host's setting wins over the file.
  set_keys(sealtest::make_keys(sealtest::make_signer()));
  // The file's keys would open this document, so the failure also shows that there is no fall back
  // to them while a host setting exists.
  EXPECT_FALSE(open_sealed_config(sealed, {}).ok());
  set_keys(std::nullopt);
  ::unsetenv("SARN_SEAL_KEYS_FILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
