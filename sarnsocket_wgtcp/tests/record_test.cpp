/*
 * Pins down how messages are framed as records on a byte stream, and how the parser finds its
 * place again when the stream holds other bytes. Encoded records are compared with fixed header
 * bytes. The parser is fed records from the encoder, or headers built by hand with fields of the
 * test's choosing. Parser tests push bytes and then pull messages, and the buffered and resync
 * counts show what was thrown away and what was kept.
 */
#include "wgtcp/record.hpp"

#include "wg_test_util.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace wgtcp;
using namespace wgtcp::test;

namespace {

// Because 13 is odd, the bytes run through all 256 values before they repeat, so a shifted or cut
// payload does not compare equal. Different seeds tell messages of the same length apart.
std::vector<std::uint8_t> message(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = std::uint8_t(seed + i * 13);
  return m;
}

// The check word is computed from the length and flag passed in, even when those are invalid. A
// refusal of such a header therefore comes from the field itself and not from a wrong check. The
// reserved byte does not enter the check word.
std::vector<std::uint8_t> header(std::uint32_t len, std::uint8_t reserved, std::uint8_t flag) {
  auto c = record::check_word(len, flag);
  return {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len),
          reserved, flag, std::uint8_t(c >> 8), std::uint8_t(c)};
}

}  // namespace

// The length field counts the 8 header bytes too: payload 32 gives 40, or 0x28, and the largest
// payload, 65535, gives 65543, or 0x10007.
TEST(RecordEncode, GoldenHeaders) {
  struct Case {
    std::size_t len;
    const char* head;
  };
  for (auto c : {Case{32, "00000028 0000a0a5"}, Case{148, "0000009c 0000b625"}, Case{92, "00000064 0000a925"},
                 Case{65535, "00010007 0000a565"}}) {
    std::vector<std::uint8_t> out;
    auto m = message(c.len);
    ASSERT_FALSE(record::encode(m, out).has_value()) << c.len;
    ASSERT_EQ(out.size(), c.len + 8);
    EXPECT_EQ(hex(std::span(out).first(8)), hex(unhex(c.head))) << c.len;
    EXPECT_TRUE(std::equal(m.begin(), m.end(), out.begin() + 8));
  }
  // The flag-1 header of the example.
  EXPECT_EQ(hex(header(44, 0, 1)), "0000002c00018025");
}

TEST(RecordEncode, RefusesBadLengthsAndLeavesBufferAlone) {
  std::vector<std::uint8_t> out = {1, 2, 3};
  // One byte over the largest payload: 65536 + 8 is the 65544 named in the error text.
  auto e = record::encode(message(65536), out);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, RecordError::Kind::TooLong);
  EXPECT_EQ(e->to_string(), "record length 65544 exceeds WG_MAX_PACKET_SIZE");
  e = record::encode(message(31), out);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, RecordError::Kind::TooShort);
  EXPECT_EQ(e->to_string(), "payload 31 shorter than WireGuard minimum message length");
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  // Appends after what is there.
  ASSERT_FALSE(record::encode(message(32), out).has_value());
  ASSERT_FALSE(record::encode(message(40), out).has_value());
  // The 3 bytes already there, then 32 + 8 and 40 + 8, make 91.
  EXPECT_EQ(out.size(), 3u + 40 + 48);
}

TEST(RecordParser, FlagOneHeaderSkipsExtension) {
  RecordParser p;
  // The length 44 is made of 8 header bytes, 4 extension bytes and the 32-byte message. Only the
  // message may come out, without the 0xEE filler.
  auto in = header(44, 0, 1);
  for (int i = 0; i < 4; ++i) in.push_back(0xEE);
  auto m = message(32, 9);
  in.insert(in.end(), m.begin(), m.end());
  p.push(in);
  auto got = p.next_message();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, m);
  EXPECT_FALSE(p.next_message().has_value());
  EXPECT_EQ(p.resyncs(), 0u);
}

TEST(RecordParser, ByteAtATime) {
  RecordParser p;
  auto m = message(148);
  std::vector<std::uint8_t> rec;
  record::encode(m, rec);
  for (std::size_t i = 0; i < rec.size(); ++i) {
    p.push(std::span(rec).subspan(i, 1));
    auto got = p.next_message();
    if (i + 1 < rec.size()) {
      ASSERT_FALSE(got.has_value()) << i;
      // An incomplete record stays buffered in full, and a partial header is not taken for
      // garbage, so no resync is counted.
      EXPECT_EQ(p.buffered(), i + 1);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, m);
    }
  }
  EXPECT_EQ(p.resyncs(), 0u);
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(RecordParser, TwoRecordsInOnePush) {
  RecordParser p;
  std::vector<std::uint8_t> in;
  record::encode(message(32, 1), in);
  record::encode(message(100, 2), in);
  p.push(in);
  EXPECT_EQ(p.next_message(), message(32, 1));
  EXPECT_EQ(p.next_message(), message(100, 2));
  EXPECT_FALSE(p.next_message().has_value());
}

TEST(RecordParser, GarbageBeforeRecordCostsOneResync) {
  RecordParser p;
  std::vector<std::uint8_t> in(10, 0);
  record::encode(message(64), in);
  p.push(in);
  EXPECT_EQ(p.next_message(), message(64));
  // Resyncs count runs of skipped bytes, not the bytes: ten zeros are dropped here for a count of
  // one.
  EXPECT_EQ(p.resyncs(), 1u);
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(RecordParser, EightBadBytesKeepSeven) {
  RecordParser p;
  // Eight bytes hold exactly one possible header position. Once it is refused, one byte goes and
  // seven stay, since a header could still begin at any of them. The second pull has too few bytes
  // to judge, so neither count moves.
  std::vector<std::uint8_t> bad = {1, 2, 3, 4, 5, 6, 7, 8};
  p.push(bad);
  EXPECT_FALSE(p.next_message().has_value());
  EXPECT_EQ(p.buffered(), 7u);
  EXPECT_EQ(p.resyncs(), 1u);
  EXPECT_FALSE(p.next_message().has_value());
  EXPECT_EQ(p.buffered(), 7u);
  EXPECT_EQ(p.resyncs(), 1u);
}

TEST(RecordParser, HundredBytesWithoutHeader) {
  RecordParser p;
  // The single pull drops 93 of the 100 bytes in one run.
  std::vector<std::uint8_t> junk(100, 0xFF);
  p.push(junk);
  EXPECT_FALSE(p.next_message().has_value());
  EXPECT_EQ(p.buffered(), 7u);
  EXPECT_EQ(p.resyncs(), 1u);
}

TEST(RecordParser, RecordSplitAcrossResyncTail) {
  // A header that starts in the last 7 kept bytes is still found once the rest arrives.
  RecordParser p;
  std::vector<std::uint8_t> rec;
  record::encode(message(50), rec);
  std::vector<std::uint8_t> first(20, 0xFF);
  // Of these 25 bytes 18 are dropped, leaving two 0xFF bytes and the first five of the header.
  // Skipping those two after the second push is a new run, hence two resyncs.
  first.insert(first.end(), rec.begin(), rec.begin() + 5);
  p.push(first);
  EXPECT_FALSE(p.next_message().has_value());
  EXPECT_EQ(p.buffered(), 7u);
  p.push(std::span(rec).subspan(5));
  EXPECT_EQ(p.next_message(), message(50));
  EXPECT_EQ(p.resyncs(), 2u);
}

TEST(RecordParser, HeadersRejectedDespiteCorrectCheck) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;
  };
  // The smallest valid lengths are 40 with flag 0 (8 + 32) and 44 with flag 1 (8 + 4 + 32), so 39
  // and 43 are each one too short. 65544 is one above the largest.
  std::vector<Case> cases = {
      {"reserved byte", header(40, 1, 0)}, {"flag 2", header(40, 0, 2)},   {"flag 255", header(60, 0, 255)},
      {"L=39 flag 0", header(39, 0, 0)},   {"L=43 flag 1", header(43, 0, 1)}, {"L=65544", header(65544, 0, 0)},
  };
  for (auto& c : cases) {
    RecordParser p;
    auto in = c.head;
    in.resize(in.size() + 200, 0);
    p.push(in);
    EXPECT_FALSE(p.next_message().has_value()) << c.name;
    EXPECT_EQ(p.resyncs(), 1u) << c.name;
    EXPECT_EQ(p.buffered(), 7u) << c.name;
  }
  // Every single wrong check bit is caught; a valid record behind it is then found.
  for (int bit = 0; bit < 16; ++bit) {
    RecordParser p;
    auto in = header(40, 0, 0);
    in[6 + (bit / 8)] ^= std::uint8_t(1 << (bit % 8));
    // The filler completes the 40 bytes that the damaged header announces. If that header were
    // accepted, a message of 0xAB bytes would come out first instead of the 33-byte one.
    in.resize(40, 0xAB);
    record::encode(message(33), in);
    p.push(in);
    EXPECT_EQ(p.next_message(), message(33)) << bit;
    EXPECT_EQ(p.resyncs(), 1u) << bit;
  }
}

TEST(RecordParser, LargestRecordAndFalseHeaderWaits) {
  RecordParser p;
  std::vector<std::uint8_t> in;
  record::encode(message(65535), in);
  p.push(in);
  auto got = p.next_message();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 65535u);
  // A valid header whose body is missing: nothing is discarded while waiting.
  auto h = header(1000, 0, 0);
  p.push(h);
  EXPECT_FALSE(p.next_message().has_value());
  EXPECT_EQ(p.buffered(), 8u);
  EXPECT_EQ(p.resyncs(), 0u);
}

TEST(RecordParser, RandomChunkingMatchesModel) {
  // The fixed seed makes each run use the same sizes and cuts, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 200; ++i) {
    auto m = message(32 + rng() % 3000, std::uint8_t(i));
    sent.push_back(m);
    record::encode(m, stream);
  }
  RecordParser p;
  std::vector<std::vector<std::uint8_t>> got;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t n = std::min<std::size_t>(1 + rng() % 5000, stream.size() - at);
    p.push(std::span(stream).subspan(at, n));
    // One chunk may finish several records or none, so the parser is emptied after each push.
    at += n;
    while (auto m = p.next_message()) got.push_back(std::move(*m));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(p.resyncs(), 0u);
}
