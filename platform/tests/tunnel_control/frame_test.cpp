/*
 * Checks the length-prefixed framing in both directions: encodeFrame builds the bytes, and
 * FrameDecoder::feed takes them back in arbitrary pieces and appends finished payloads to a vector
 * the caller owns. The decoder carries state between calls, so the tests follow partial(),
 * completed() and failed() as bytes arrive, and use a new decoder for each stream.
 */
#include <platform/tunnel_control/frame.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarn::platform::tunnel_control {
namespace {

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Frame, EncodesALengthInBigEndianBeforeThePayload) {
  // 0x010203 is 66051 bytes, which puts a different value in each of the lower three length bytes,
  // so a swapped byte order would show.
  const std::string payload(0x010203, 'x');
  auto frame = encodeFrame(payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 4), std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(frame->substr(4), payload);
  EXPECT_TRUE(encodeFrame(std::string(kMaxFrameBytes, 'a')));
  EXPECT_FALSE(encodeFrame(std::string(kMaxFrameBytes + 1, 'a')));
  EXPECT_FALSE(encodeFrame(""));
}

// Every way of cutting a stream of frames gives the same payloads.
TEST(Frame, DecoderIsIndependentOfReadBoundaries) {
  const std::vector<std::string> payloads{"{}", std::string(70000, 'y'), "{\"op\":\"status\"}", "z"};
  std::string stream;
  for (const auto& p : payloads) stream += *encodeFrame(p);
  // Reads of 1 and 3 bytes split the 4-byte header, 4 ends the first read exactly after it, 5
  // takes one payload byte along, and stream.size() delivers all frames in one call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    FrameDecoder d;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(d.feed(std::string_view(stream).substr(at, chunk), got)) << "chunk " << chunk;
    }
    EXPECT_EQ(got, payloads) << "chunk " << chunk;
    EXPECT_FALSE(d.partial());
    EXPECT_EQ(d.completed(), payloads.size());
  }
}

TEST(Frame, PartialTellsAStartedFrameFromAnIdleStream) {
  FrameDecoder d;
  std::vector<std::string> got;
  EXPECT_FALSE(d.partial());
  // The explicit length is needed: a view built from the bare literal would stop at the NUL and be
  // empty.
  d.feed(std::string_view("\x00", 1), got);
  EXPECT_TRUE(d.partial());  // one header byte is a started frame
  // Completes the header as 00 00 00 02 and brings one of the two payload bytes, so the frame is
  // still open.
  d.feed(std::string_view("\x00\x00\x02{", 4), got);
  EXPECT_TRUE(d.partial());
  d.feed("}", got);
  EXPECT_FALSE(d.partial());
  EXPECT_EQ(got, std::vector<std::string>{"{}"});
}

TEST(Frame, BadLengthsEndTheStreamAfterTheFramesBeforeThem) {
  struct Case {
    const char* name;
    std::uint32_t length;
    bool good;
  };
  const Case cases[] = {
      {"zero", 0, false},
      {"one byte", 1, true},
      {"1 MiB", static_cast<std::uint32_t>(kMaxFrameBytes), true},
      {"1 MiB + 1", static_cast<std::uint32_t>(kMaxFrameBytes + 1), false},
      {"4 GiB - 1", 0xffffffffu, false},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    std::vector<std::string> got;
    // Nothing follows the second header, so feed has to judge the length from the header alone; an
    // allowed length just waits for its payload.
    const std::string stream = *encodeFrame("{}") + header(c.length);
    EXPECT_EQ(d.feed(stream, got), c.good) << c.name;
    EXPECT_EQ(got, std::vector<std::string>{"{}"}) << c.name;
    EXPECT_EQ(d.failed(), !c.good) << c.name;
    if (!c.good) {
      EXPECT_FALSE(d.feed(*encodeFrame("{}"), got)) << c.name << ": a failed stream stays failed";
    }
  }
}

}  // namespace
}  // namespace sarn::platform::tunnel_control
