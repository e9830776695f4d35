// The land outline resource as arbitrary bytes: none or rings of three or more points in range.
#include <sarnvpn/traffic/world_dots_data.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto land = sarn::app::WorldLand::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!land) return 0;
  for (const auto& ring : land->polygons) {
    if (ring.size() < 3) std::abort();
    for (const auto& p : ring)
      if (!std::isfinite(p.lon) || !std::isfinite(p.lat) || std::abs(p.lon) > 180 || std::abs(p.lat) > 90) std::abort();
  }
  return 0;
}
