// The treemap over arbitrary doubles: the first four are the rectangle, the rest the values.
// Output is index-aligned and finite whatever comes in.
#include <sarnvpn/guardian/treemap.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<double> numbers(size / sizeof(double));
  if (!numbers.empty()) std::memcpy(numbers.data(), data, numbers.size() * sizeof(double));
  if (numbers.size() < 4) return 0;
  const sarn::app::TreemapRect in{numbers[0], numbers[1], numbers[2], numbers[3]};
  const std::vector<double> values(numbers.begin() + 4, numbers.end());
  const auto out = sarn::app::treemapLayout(values, in);
  if (out.size() != values.size()) std::abort();
  for (const auto& r : out)
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
        r.width < 0 || r.height < 0)
      std::abort();
  return 0;
}
