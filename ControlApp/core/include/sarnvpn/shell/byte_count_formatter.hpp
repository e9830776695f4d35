// Byte counts as the desktop writes them for people, in English: "Zero KB", "1 byte", "879 KB",
// "11.8 MB", "1.15 GB". Adaptive precision: no fraction for bytes and KB, one digit for MB, two from
// GB up, trailing zeros dropped, half to even; thousands grouped with ",".
#pragma once

#include <cstdint>
#include <string>

namespace sarn::app {

class ByteCountFormatter {
 public:
  // binary: units of 1024 (memory and traffic totals); file: units of 1000 (file sizes).
  enum class CountStyle { binary, file };

  static std::string string(std::uint64_t bytes, CountStyle style);
};

}  // namespace sarn::app
