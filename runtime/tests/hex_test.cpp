/*
 * Checks hexText on byte arrays and string views: leading zeros stay, high bytes keep two digits,
 * and an empty view gives empty text.
 */
#include <runtime/hex.hpp>

#include <gtest/gtest.h>

#include <array>

namespace sarn::rt {
namespace {

TEST(HexText, TwoLowerCaseDigitsEachByteInOrder) {
  const std::array<std::uint8_t, 6> bytes{0x00, 0x09, 0x0a, 0xf0, 0x7f, 0xff};
  EXPECT_EQ(hexText(bytes), "00090af07fff");
  EXPECT_EQ(hexText(std::string_view("\x80\x01 A", 4)), "80012041");
  EXPECT_EQ(hexText(std::string_view()), "");
}

}  // namespace
}  // namespace sarn::rt
