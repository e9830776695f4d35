// The dotted land map resource as arbitrary bytes: none or a map whose every value is usable.
#include <sarnvpn/traffic/world_dots.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto d = sarn::app::WorldDotsData::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  if (!(d->aspect > 0) || !std::isfinite(d->aspect) || !(d->dot_radius_rel >= 0) || !std::isfinite(d->dot_radius_rel))
    std::abort();
  std::size_t laid = 0;
  for (const auto& band : sarn::app::WorldDotsMap::layout(*d, 320, 0, 1).centres) laid += band.size();
  if (laid != d->dots.size()) std::abort();
  return 0;
}
