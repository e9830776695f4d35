// The Accept-Language header from arbitrary environment entries: at most three tags, nothing that
// could end the header line.
#include <sarnvpn/esim/esim_api.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> entries;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == ':') entries.push_back(std::exchange(current, {}));
    else current += static_cast<char>(data[i]);
  }
  entries.push_back(current);
  const auto header = sarn::app::esim::acceptLanguageHeader(entries);
  if (std::count(header.begin(), header.end(), ',') > 2) __builtin_trap();
  if (header.find_first_of("\r\n", 0) != std::string::npos || header.find('\0') != std::string::npos) __builtin_trap();
  return 0;
}
