#include "sarnsocket/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ss::text;

TEST(Text, Utf8Validity) {
  struct Case {
    std::string s;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                          // truncated: one maximal subpart
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.s), c.valid) << c.s;
    EXPECT_EQ(lossy_utf8(c.s), c.lossy) << c.s;
  }
}

TEST(Text, UnicodeTrimAndLower) {
  EXPECT_EQ(trim_unicode(" \t\n\xC2\xA0x y\xE3\x80\x80\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(unicode_lower("AbC\xC3\x89\xCE\xA3"), "abc\xC3\xA9\xCF\x83");
  EXPECT_TRUE(has_unicode_space("a\xE2\x80\x83"));
  EXPECT_FALSE(has_unicode_space("abc"));
}

}  // namespace
