// Wire dates from arbitrary text: a read date is finite.
#include <sarnvpn/esim/wire_texts.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto date = sarn::app::esim::WireDate::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (date && !std::isfinite(date->sinceReference)) __builtin_trap();
  return 0;
}
