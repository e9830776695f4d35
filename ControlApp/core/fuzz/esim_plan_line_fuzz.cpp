// Plan lines from arbitrary text: a line that does not match comes back unchanged.
#include <sarnvpn/esim/place_name.hpp>

#include <cstddef>
#include <cstdint>

#include "esim_fuzz_locale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto out = sarn::app::esim::PlanLine::parse(line, fuzzLocale());
  if (line.find(" \xC2\xB7 ") == std::string_view::npos && out != line) __builtin_trap();
  return 0;
}
