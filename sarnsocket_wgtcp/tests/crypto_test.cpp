/*
 * Checks the crypto wrappers against fixed answers, mostly published test vectors and values
 * worked out with Python, so a mistake shared by both directions of a cipher cannot hide behind a
 * round trip. Each test builds its input as byte vectors, calls the wrapper and compares hex text,
 * which keeps failure messages readable. BLAKE2s is also compared with OpenSSL on input fed in two
 * pieces. The AEAD tests add negative cases, where a changed ciphertext, counter or associated
 * data must make opening fail.
 */
#include "wgtcp/crypto.hpp"

#include "wg_test_util.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

using namespace wgtcp;
using namespace wgtcp::test;

namespace {

// The size of the output buffer is what carries the digest length into the hash. Leaving out the
// key gives the unkeyed hash.
std::string b2s(std::size_t outlen, const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& key = {}) {
  std::vector<std::uint8_t> out(outlen);
  crypto::blake2s(out, in, key);
  return hex(out);
}

// Byte sequence of the RFC 7693 Appendix E self-test.
std::vector<std::uint8_t> selftest_seq(std::size_t n, std::uint32_t seed) {
  // The product wraps modulo 2^32, as the RFC's generator expects. With seed 3 it is 0x9C07E307,
  // the first sum is 0x9C07E308, and the first output byte is its top byte, 0x9C.
  std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = std::uint8_t(t >> 24);
  }
  return out;
}

}  // namespace

TEST(Blake2s, Rfc7693Vectors) {
  // Appendix B: BLAKE2s-256("abc").
  EXPECT_EQ(b2s(32, bytes("abc")), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Appendix E: the self-test over digest lengths 16..32, input lengths 0..1024, keyed and unkeyed.
  crypto::Blake2s grand(32);
  // The grand hash absorbs 4 x 6 x 2 = 48 digests, 1152 bytes in all. The loop order and the
  // unkeyed-then-keyed order are part of the expected value, so reordering them breaks the test
  // even when each digest is right.
  for (std::size_t outlen : {16, 20, 28, 32}) {
    for (std::size_t inlen : {0, 3, 64, 65, 255, 1024}) {
      auto in = selftest_seq(inlen, std::uint32_t(inlen));
      std::vector<std::uint8_t> md(outlen);
      crypto::blake2s(md, in);
      grand.update(md);
      auto key = selftest_seq(outlen, std::uint32_t(outlen));
      crypto::blake2s(md, in, key);
      grand.update(md);
    }
  }
  std::vector<std::uint8_t> result(32);
  grand.final(result);
  EXPECT_EQ(hex(result), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, MatchesPythonHashlibAndOpenSsl) {
  // Values from Python's hashlib.blake2s.
  EXPECT_EQ(b2s(32, {}), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  std::vector<std::uint8_t> key32(32);
  for (int i = 0; i < 32; ++i) key32[i] = std::uint8_t(i);
  EXPECT_EQ(b2s(16, bytes("hello world"), key32), "9dc39de6198d670172a4bf1a20c88f06");
  // 200 bytes make three full 64-byte blocks and a tail of 8, while 64 bytes fill one block
  // exactly, with a 7-byte key placed in a block before it.
  std::vector<std::uint8_t> in200(200), in64(64);
  for (int i = 0; i < 200; ++i) in200[i] = std::uint8_t(i);
  for (int i = 0; i < 64; ++i) in64[i] = std::uint8_t(i);
  EXPECT_EQ(b2s(20, in200), "35ef51251df08437c4d5c7ecd7662b56d0a3f07c");
  EXPECT_EQ(b2s(32, in64, bytes("kkkkkkk")), "4d581c25fd33780d5f677eb506ee3ce4484fe59d274cb5502e2f242ec48674e2");

  // Split updates at every boundary agree with OpenSSL's BLAKE2S-256.
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + 1);
  // The lengths sit around multiples of the 64-byte block. BLAKE2s marks its last block as final,
  // so a full buffer must be held back until more input or the end arrives. Length 129 split at 64
  // leaves 65 bytes for the second update.
  for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 128u, 129u, 300u}) {
    unsigned char ref[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), len, ref, &n, EVP_get_digestbyname("BLAKE2S-256"), nullptr);
    for (std::size_t split : {std::size_t(0), len / 2, len}) {
      crypto::Blake2s b(32);
      b.update(std::span(data.data(), split));
      b.update(std::span(data.data() + split, len - split));
      std::vector<std::uint8_t> out(32);
      b.final(out);
      EXPECT_EQ(hex(out), hex(std::vector<std::uint8_t>(ref, ref + 32))) << len << "/" << split;
    }
  }
}

TEST(Blake2s, HmacMatchesPython) {
  auto k = bytes("keykeykey");
  auto m = bytes("The quick brown fox");
  auto out = crypto::hmac(k, {m});
  EXPECT_EQ(hex(out), "acb993cf2c0811d4b6cfd60bbff875cebc870b7ead665cc83b53303c3d9bf23a");
  // Split input gives the same.
  auto out2 = crypto::hmac(k, {std::span(m).first(4), std::span(m).subspan(4)});
  // The parts are hashed as one joined message, so where the input is cut must not matter.
  EXPECT_EQ(out, out2);
}

TEST(ChaCha, HChaCha20DraftVector) {
  // draft-irtf-cfrg-xchacha, section 2.2.1.
  auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = unhex("000000090000004a0000000031415927");
  std::uint8_t out[32];
  crypto::hchacha20(out, key.data(), nonce.data());
  EXPECT_EQ(hex(std::span(out)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(ChaCha, XChaCha20Poly1305DraftVector) {
  // draft-irtf-cfrg-xchacha, appendix A.3.1.
  auto pt = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto iv = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // The extra 16 bytes hold the Poly1305 tag, which follows the ciphertext.
  std::vector<std::uint8_t> ct(pt.size() + 16);
  crypto::xaead_seal(key.data(), iv.data(), pt, ad, ct.data());
  // Comparing the tag alone is enough here, since it is computed over the ciphertext and the
  // associated data.
  EXPECT_EQ(hex(std::span(ct).last(16)), "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> back(pt.size());
  ASSERT_TRUE(crypto::xaead_open(key.data(), iv.data(), ct, ad, back.data()));
  EXPECT_EQ(back, pt);
  ct[3] ^= 1;
  EXPECT_FALSE(crypto::xaead_open(key.data(), iv.data(), ct, ad, back.data()));
}

TEST(ChaCha, WireGuardNonceMatchesPythonCryptography) {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
  auto pt = bytes("hello wireguard");
  std::vector<std::uint8_t> ct(pt.size() + 16);
  crypto::ChaChaPoly c(key.data());
  // WireGuard's 12-byte nonce is four zero bytes and then the 64-bit counter in little-endian
  // order, so a wrong byte order would change this result.
  c.seal(5, pt, bytes("ad"), ct.data());
  EXPECT_EQ(hex(ct), "4b6dfa662a053057f9cf5e3d44c7547a206ce74cd76f4aae74dff5008a27fd");
  std::vector<std::uint8_t> back(pt.size());
  EXPECT_TRUE(c.open(5, ct, bytes("ad"), back.data()));
  EXPECT_EQ(back, pt);
  EXPECT_FALSE(c.open(6, ct, bytes("ad"), back.data()));
  EXPECT_FALSE(c.open(5, ct, bytes("ae"), back.data()));
  // In place.
  std::vector<std::uint8_t> buf = pt;
  // The buffer grows before the spans are taken, because a resize may move its storage. Input and
  // output then start at the same address, and the tag lands in the added 16 bytes.
  buf.resize(pt.size() + 16);
  c.seal(5, std::span(buf).first(pt.size()), bytes("ad"), buf.data());
  EXPECT_EQ(buf, ct);
}

TEST(X25519, Rfc7748Vector) {
  auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::uint8_t apub[32], bpub[32], s1[32], s2[32];
  ASSERT_TRUE(crypto::x25519_public(apub, a.data()));
  ASSERT_TRUE(crypto::x25519_public(bpub, b.data()));
  EXPECT_EQ(hex(std::span(apub)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(std::span(bpub)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  ASSERT_TRUE(crypto::x25519(s1, a.data(), bpub));
  ASSERT_TRUE(crypto::x25519(s2, b.data(), apub));
  EXPECT_EQ(hex(std::span(s1)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(std::span(s1)), hex(std::span(s2)));
  // A low-order point gives an all-zero secret, which is refused.
  std::uint8_t zero[32] = {};
  EXPECT_FALSE(crypto::x25519(s1, a.data(), zero));
}
