/*
 * Formats a byte count as a short text such as "1.5 MB", using integers throughout so no
 * floating-point error can change a digit. The unit is chosen first and the rounding follows, so
 * 999,999 bytes in base 1000 give "1,000 KB" rather than "1 MB".
 */
#include <sarnvpn/shell/byte_count_formatter.hpp>

#include <array>
#include <string_view>

namespace sarn::app {
namespace {

constexpr std::array<std::string_view, 7> kUnits = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};

std::string grouped(unsigned __int128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(n % 10)));
    n /= 10;
  } while (n);
  for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(std::size_t(i), 1, ',');
  return digits;
}

}  // namespace

std::string ByteCountFormatter::string(std::uint64_t bytes, CountStyle style) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  const unsigned base = style == CountStyle::binary ? 1024 : 1000;
  std::size_t unit = 0;
  unsigned __int128 divisor = 1;
  // Stops at the last unit, so the index stays inside kUnits however large the count is.
  while (unit + 1 < kUnits.size() && bytes / divisor >= base) {
    divisor *= base;
    ++unit;
  }
  // Bytes and KB show no decimals, MB at most one, larger units at most two. The scaled product
  // can exceed 64 bits, hence the 128-bit type.
  const int fraction = unit <= 1 ? 0 : unit == 2 ? 1 : 2;
  unsigned __int128 scale = 1;
  for (int i = 0; i < fraction; ++i) scale *= 10;
  // bytes × 10^fraction / divisor, rounded half to even, in exact integers.
  const unsigned __int128 numerator = (unsigned __int128)bytes * scale;
  unsigned __int128 q = numerator / divisor;
  const unsigned __int128 r = numerator % divisor;
  // In base 1024, 1536 bytes leave q = 1 and r = 512, an exact half; q is odd, so the result is 2
  // KB.
  if (2 * r > divisor || (2 * r == divisor && (q & 1))) ++q;

  std::string out = grouped(q / scale);
  if (fraction > 0) {
    std::string frac;
    unsigned __int128 f = q % scale;
    for (int i = 0; i < fraction; ++i) {
      frac.insert(frac.begin(), char('0' + int(f % 10)));
      f /= 10;
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  }
  out += ' ';
  out += kUnits[unit];
  return out;
}

}  // namespace sarn::app
