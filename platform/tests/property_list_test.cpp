/*
 * Checks the property list writers and the parser by round trips, hand-made input and a table of
 * refusals. sample() holds one dictionary that both round trips share, while buildBinary() lays
 * out objects byte by byte so that the parser also meets input that did not come from the writer.
 * parse() gives a value or an error text, so the tests print the error wherever a value was
 * expected. No state passes between the tests.
 */
#include <platform/property_list.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace sarn::platform::plist {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A binary list from raw objects: one-byte offsets and references.
Bytes buildBinary(const std::vector<Bytes>& objects, std::uint64_t top = 0, std::uint8_t refSize = 1) {
  Bytes out = bytesOf("bplist00");
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  const std::uint64_t table = out.size();
  // Each offset takes two bytes, high byte first, the width announced in trailer[6]. The first
  // object starts right after the header, at 8, so its entry is 0x00 0x08. An object starting at
  // 65536 or later would lose its upper bits here.
  for (auto off : offsets) {
    out.push_back(static_cast<std::uint8_t>(off >> 8));
    out.push_back(static_cast<std::uint8_t>(off));
  }
  // The list ends in 32 bytes: the offset width at 6, the reference width at 7, then the object
  // count, the top object's index and the table's position. refSize is only announced here; the
  // caller's objects must already hold references of that width.
  Bytes trailer(32, 0);
  trailer[6] = 2;
  trailer[7] = refSize;
  // Writes v big-endian from the last byte back to the first. For 300, byte at + 7 gets 0x2C, byte
  // at + 6 gets 0x01 and the rest get 0.
  auto put = [&](std::size_t at, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) trailer[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  };
  put(8, objects.size());
  put(16, top);
  put(24, table);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

Value sample() {
  Dictionary d;
  // The emoji lies above U+FFFF, so it needs a surrogate pair when text is stored as UTF-16.
  d["text"] = "héllo ☃ 😀";
  d["empty"] = "";
  d["neg"] = std::int64_t{-7};
  d["max"] = std::numeric_limits<std::int64_t>::max();
  d["min"] = std::numeric_limits<std::int64_t>::min();
  d["real"] = 3.9;
  d["whole"] = 2.0;
  d["yes"] = true;
  d["no"] = false;
  d["data"] = Bytes{0, 1, 2, 255};
  d["date"] = Date{3600.5};
  d["array"] = Array{Value(1), Value("a"), Value(Array{}), Value(Dictionary{})};
  d["dict"] = Dictionary{{"x", Value(1)}, {"y", Value(Dictionary{{"z", Value(false)}})}};
  return Value(d);
}

TEST(PropertyList, BinaryRoundTripKeepsEveryKindOfValue) {
  auto bin = toBinary(sample());
  ASSERT_TRUE(bin);
  ASSERT_EQ(std::memcmp(bin->data(), "bplist00", 8), 0);
  auto back = parse(*bin);
  ASSERT_TRUE(back.value) << back.error;
  EXPECT_EQ(*back.value, sample());
}

TEST(PropertyList, BinaryFormKeepsWhatTextFormsLose) {
  Dictionary d;
  // The lengths are given because a plain literal would end at its first NUL.
  d[std::string("key\0with nul", 12)] = std::string("a\0b", 3);
  // Dates count seconds from the start of 2001: 2000 years of 365.2425 days of 86400 seconds make
  // 63113904000.
  d["distant future"] = Date{63113904000.0};  // year 4001
  d["distant past"] = Date{-63114076800.0};   // year 1
  d["fraction"] = Date{0.000001};
  d["long"] = std::string(70000, 'x');      // extended lengths and two-byte offsets
  Array many;
  // The integers all differ, so even a writer that stores equal values once needs more than 256
  // objects.
  for (std::int64_t i = 0; i < 300; ++i) many.emplace_back(i * 1000003);  // two-byte references
  d["many"] = many;
  auto bin = toBinary(Value(d));
  ASSERT_TRUE(bin);
  auto back = parse(*bin);
  ASSERT_TRUE(back.value) << back.error;
  EXPECT_EQ(*back.value, Value(d));
}

TEST(PropertyList, XMLRoundTripKeepsEveryKindOfValue) {
  auto xml = toXML(sample());
  ASSERT_TRUE(xml);
  auto back = parse(*xml);
  ASSERT_TRUE(back.value) << back.error;
  // XML keeps dates to the second.
  Value expected = sample();
  // The half second is cut, not rounded up: 3600.5 has to come back as 3600.
  expected.get<Dictionary>()->at("date") = Date{3600};
  EXPECT_EQ(*back.value, expected);
}

TEST(PropertyList, ReadsHandWrittenXML) {
  auto r = parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <!-- a comment with <array> inside -->
  <key>a</key><integer>-42</integer>
  <key>b</key><string>x &amp; y</string>
  <key>c</key><array/>
</dict></plist>)");
  ASSERT_TRUE(r.value) << r.error;
  const auto& d = *r.value->get<Dictionary>();
  EXPECT_EQ(d.at("a"), Value(-42));
  EXPECT_EQ(d.at("b"), Value("x & y"));
  EXPECT_EQ(d.at("c"), Value(Array{}));
}

TEST(PropertyList, BinaryObjectsOfEveryWidth) {
  // 0x11: two-byte integer; 0x23: double; 0x22: float; 0x62: UTF-16 text of two units; 0x5F: long ASCII text.
  Bytes longText = {0x5F, 0x10, 20};
  for (int i = 0; i < 20; ++i) longText.push_back('a');
  // Object 0 is the top array: 0xA5 announces five elements, and the next bytes refer to objects 1
  // to 5.
  auto bin = buildBinary({
      {0xA5, 1, 2, 3, 4, 5},
      {0x11, 0x01, 0x00},
      {0x22, 0x3F, 0xC0, 0x00, 0x00},
      {0x62, 0x00, 0xE9, 0xD8, 0x3D},  // é and a lone high surrogate
      longText,
      {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 5},  // 2^63 + 5 as 16 bytes
  });
  auto r = parse(bin);
  ASSERT_TRUE(r.value) << r.error;
  const auto& a = *r.value->get<Array>();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0], Value(256));
  EXPECT_EQ(a[1], Value(1.5));
  // 0xD83D has no low surrogate after it, so it is read as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(a[2], Value("é\xEF\xBF\xBD"));
  EXPECT_EQ(a[3], Value(std::string(20, 'a')));
  // The low eight of the sixteen bytes are kept, and their top bit makes the result negative:
  // -2^63 + 5.
  EXPECT_EQ(a[4], Value(static_cast<std::int64_t>(0x8000000000000005ull)));
}

TEST(PropertyList, NullAndUidEntriesAreLeftOut) {
  // 0xD2 holds two pairs, with the key references first: "a" goes with object 3, a null, and "b"
  // with object 4, a UID. Both pairs are dropped without failing the parse.
  auto bin = buildBinary({{0xD2, 1, 2, 3, 4}, {0x51, 'a'}, {0x51, 'b'}, {0x00}, {0x80, 7}});
  auto r = parse(bin);
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_TRUE(r.value->get<Dictionary>()->empty());
}

// The reason is a fragment that must occur in the error, so the rest of the message is free to
// change.
struct Refusal {
  const char* name;
  Bytes bytes;
  const char* reason;
};

std::vector<Refusal> refusals() {
  std::vector<Refusal> t;
  t.push_back({"empty", {}, "not a property list"});
  t.push_back({"text", bytesOf("hello"), "not a property list"});
  t.push_back({"header only", bytesOf("bplist00"), "too short"});
  // Forty more bytes leave room for a trailer, so the length check passes and the version decides.
  t.push_back({"other version", bytesOf("bplist01" + std::string(40, '\0')), "version"});
  t.push_back({"zeros", bytesOf("bplist00" + std::string(40, '\0')), "trailer"});
  // The text claims 200 characters but only one follows.
  auto truncated = buildBinary({{0x5F, 0x10, 200, 'a'}});
  t.push_back({"text past end", truncated, "past the end"});
  t.push_back({"cycle", buildBinary({{0xA1, 0}}), "cycle"});
  t.push_back({"bad ref", buildBinary({{0xA1, 9}}), "out of range"});
  t.push_back({"number key", buildBinary({{0xD1, 1, 1}, {0x10, 1}}), "key is not text"});
  t.push_back({"unknown marker", buildBinary({{0x70}}), "unknown object type"});
  // The low nibble is a power of two: 5 means 32 bytes.
  t.push_back({"integer 32 bytes", buildBinary({{0x15, 0}}), "integer"});
  // Each level an array of one reference to the next.
  {
    // two-byte references for 300 objects
    std::vector<Bytes> objs;
    // Object 255 refers to 256 as 0x01 0x00, and the empty last array ends the chain, so depth is
    // the only thing wrong.
    for (int i = 0; i < 300; ++i) {
      if (i == 299) objs.push_back({0xA0});
      else objs.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    }
    t.push_back({"deep binary", buildBinary(objs, 0, 2), "nested too deeply"});
  }
  {
    // 40 levels of arrays holding the next level twice: 2^40 values once expanded.
    std::vector<Bytes> objs;
    for (int i = 0; i < 40; ++i) objs.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    objs.push_back({0x10, 1});
    t.push_back({"shared expansion", buildBinary(objs), "too large"});
  }
  std::string deepXML = "<plist>";
  for (int i = 0; i < 100000; ++i) deepXML += "<array>";
  t.push_back({"deep XML", bytesOf(deepXML), "nested too deeply"});
  std::string hidden = "<plist>";
  // A scan that took each </array> as a real end would be back at its starting depth after every
  // round and never see the nesting grow.
  for (int i = 0; i < 1000; ++i) hidden += "<array><string></array></string>";
  t.push_back({"closing tags hidden in text", bytesOf(hidden), "nested too deeply"});
  t.push_back({"broken XML", bytesOf("<plist><dict><key>a</key></plist>"), "malformed"});
  t.push_back({"unterminated comment", bytesOf("<plist><!-- </plist>"), "comment"});
  return t;
}

TEST(PropertyList, MalformedInputIsRefusedWithAReason) {
  for (const auto& c : refusals()) {
    auto r = parse(c.bytes);
    EXPECT_FALSE(r.value) << c.name;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.name << ": " << r.error;
  }
}

TEST(PropertyList, InputOverTheSizeLimitIsRefused) {
  Limits small;
  small.maxInputBytes = 64;
  // The text alone is longer than 64 bytes, and the same bytes parse under the default limits, so
  // the limit is what refuses them.
  auto bin = toBinary(Value(std::string(100, 'x')));
  ASSERT_TRUE(bin);
  EXPECT_FALSE(parse(*bin, small).value);
  EXPECT_TRUE(parse(*bin).value);
}

TEST(PropertyList, WritingRefusesNestingBeyondTheLimit) {
  Value v(Array{});
  // Each pass wraps the previous value in one more array, which makes 201 levels.
  for (int i = 0; i < 200; ++i) v = Value(Array{v});
  EXPECT_FALSE(toBinary(v));
  EXPECT_FALSE(toXML(v));
}

}  // namespace
}  // namespace sarn::platform::plist
