/*
 * Pins down how host names are brought to one comparable form: lower-casing first, then the whole
 * of normalize_host as a table of input, result and reason. A result of nullopt means that no
 * usable name is left or that it is too long.
 */
#include "sarnsocket/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace ss::text;

// The capital sigma becomes CF 83 even at the end of the word, not the final form CF 82, so the
// mapping does not depend on position.
TEST(Text, UnicodeLower) {
  EXPECT_EQ(unicode_lower("AbC\xC3\x89\xCE\xA3"), "abc\xC3\xA9\xCF\x83");
}

// Where the block list, the exit's allow flag, the flow table and the rule writers once read a host
// differently, the strictest reading is the one form: each row names the difference it settles.
TEST(Text, NormalizeHostTakesTheStrictestReadingOfEachDifference) {
  std::string u126, u126_lower;  // U+00DC and U+00FC: two bytes each
  // 126 letters of two bytes make 252 bytes, just within the limit of 253; adding ".de" makes 255,
  // which is refused although it is only 129 characters.
  for (int i = 0; i < 126; ++i) {
    u126 += "\xC3\x9C";
    u126_lower += "\xC3\xBC";
  }
  // The rows also fix the order of the steps. Dots and wildcards are stripped inside brackets as
  // well as outside, and the length is measured after trimming: 253 letters and a dot are 254
  // bytes on input but still pass.
  struct Case {
    std::string in;
    std::optional<std::string> out;
    const char* settles;
  } cases[] = {
      {"\u2003Example.com\u3000", "example.com", "Unicode white space trimmed, not only ASCII"},
      {" \t example.com \r\n", "example.com", "ASCII white space trimmed"},
      {"Example.COM", "example.com", "ASCII case"},
      {"M\xC3\x9CNCHEN.de", "m\xC3\xBCnchen.de", "non-ASCII hosts lower-cased too, not kept as they come"},
      {"XN--MNCHEN-3YA.de", "xn--mnchen-3ya.de", "no IDNA decoding: the ASCII form stays the ASCII form"},
      {"*.*.Example.com", "example.com", "leading wildcards dropped for every reader"},
      {"..example.com", "example.com", "leading dots dropped for every reader"},
      {"*", "*", "a lone star is a name"},
      {"*.", std::nullopt, "nothing after the wildcard"},
      {"example.com...", "example.com", "trailing dots"},
      {"[2001:DB8::1]", "2001:db8::1", "brackets of an IPv6 literal"},
      {"[::1].", "::1", "trailing dots after the brackets"},
      {"[::1.]", "::1", "trailing dots inside the brackets"},
      {"[.*.Example.com]", "example.com", "leading dots and wildcards inside the brackets"},
      {"[2001:db8::1]]]", "2001:db8::1", "repeated closing brackets"},
      {"[example.com", "example.com", "an opening bracket alone is dropped, so it cannot hide a name"},
      {"example.com:443", "example.com:443", "a port is not taken apart"},
      {"", std::nullopt, "empty"},
      {"   ", std::nullopt, "white space only"},
      {"...", std::nullopt, "dots only"},
      {"[", std::nullopt, "bracket only"},
      {"[]]", std::nullopt, "brackets only"},
      {"BAD\xFF.Example", "bad\xFF.example", "not UTF-8: the bytes stay, ASCII letters lower-cased"},
      {"A b.example", "a b.example", "inner white space stays (a block still walks to b.example)"},
      {"A\x01" "b.example", "a\x01" "b.example", "control characters stay"},
      {std::string(253, 'A'), std::string(253, 'a'), "253 bytes: the longest DNS name"},
      {std::string(253, 'a') + ".", std::string(253, 'a'), "253 bytes and the root dot"},
      {std::string(254, 'a'), std::nullopt, "254 bytes refused (not cut, not 255)"},
      {u126 + ".de", std::nullopt, "the limit counts bytes, not characters"},
      {u126, u126_lower, "252 bytes of non-ASCII letters fit"},
  };
  // A non-fatal check, so one run reports every row that differs, with its reason.
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.settles << ": " << c.in;
}

}  // namespace
