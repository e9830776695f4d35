#include "sarnsocket/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ss::text;

TEST(Text, UnicodeLower) {
  EXPECT_EQ(unicode_lower("AbC\xC3\x89\xCE\xA3"), "abc\xC3\xA9\xCF\x83");
}

}  // namespace
