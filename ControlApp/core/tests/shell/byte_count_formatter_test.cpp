// Byte counts for people: the binary (1024) and file (1000) styles pinned to the desktop's table.
#include <sarnvpn/shell/byte_count_formatter.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace sarn::app {
namespace {

using Style = ByteCountFormatter::CountStyle;

// Checks the formatter's text for byte counts from zero to the largest 64-bit value in two tables,
// one for each style. Both show whole kilobytes, at most one decimal for megabytes and two from
// gigabytes up, without trailing zeros.
TEST(ByteCountFormatter, BinaryTable) {
  // 1536 / 1024 = 1.5 and 2560 / 1024 = 2.5 both round to 2. 12345678987 bytes are 11.498 GB,
  // rounded to 11.50 and shown as 11.5.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {499, "499 bytes"},
      {999, "999 bytes"},
      {1000, "1,000 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // half to even
      {2560, "2 KB"},
      {11999, "12 KB"},
      {900000, "879 KB"},
      {1048576, "1 MB"},
      {1572864, "1.5 MB"},
      {12345678, "11.8 MB"},
      {123456789, "117.7 MB"},
      {1073741824, "1 GB"},
      {1234567898, "1.15 GB"},
      {12345678987, "11.5 GB"},
      {1099511627776, "1 TB"},
      {1125899906842624ull * 5, "5 PB"},
      {std::numeric_limits<std::uint64_t>::max(), "16 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountFormatter::string(c.bytes, Style::binary), c.text) << c.bytes;
}

TEST(ByteCountFormatter, FileTable) {
  // 1023 is already 1 KB here, where the binary style still counts bytes.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},        {1, "1 byte"},          {999, "999 bytes"},     {1000, "1 KB"},         {1023, "1 KB"},
      {11999, "12 KB"},      {900000, "900 KB"},     {12345678, "12.3 MB"},  {123456789, "123.5 MB"}, {1234567898, "1.23 GB"},
      {12345678987, "12.35 GB"}, {999900000, "999.9 MB"}, {5500000000000, "5.5 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountFormatter::string(c.bytes, Style::file), c.text) << c.bytes;
}

}  // namespace
}  // namespace sarn::app
