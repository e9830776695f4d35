// sarn-worldmap <GSHHS_c_L1.shp> <world-dots.json> <world-land.json>: the app's land resources.
// Prints each route place's leftover error under the fitted crop.
#include "worldmap/worldmap.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace {

// The result is tested after an explicit flush, so a write that fails only when the buffer is
// emptied still counts. A failed open ends here too, because output to a failed stream does
// nothing and its state stays bad.
bool writeFile(const char* path, const nlohmann::json& j) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << j.dump() << '\n';
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sarn::worldmap;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <coastline.shp> <world-dots.json> <world-land.json>\n", argv[0]);
    return 2;
  }
  const auto rings = readShapefile(argv[1]);
  if (!rings || rings->empty()) {
    std::fprintf(stderr, "sarn-worldmap: cannot read polygons from %s\n", argv[1]);
    return 1;
  }
  const auto crop = fitCrop(routePlaces());
  if (!crop) {
    std::fprintf(stderr, "sarn-worldmap: the route places do not fit a crop\n");
    return 1;
  }
  std::printf("crop: west %.2f north %.2f lon span %.2f lat span %.2f aspect %.4f\n", crop->west, crop->north,
              crop->lonSpan, crop->latSpan, crop->aspect());
  for (const auto& r : residuals(*crop, routePlaces())) {
    std::printf("  %-3s leftover %.4f of the width (dx %+.4f, dy %+.4f)\n", r.key.c_str(), r.distance, r.dx, r.dy);
  }
  // Dots come from the full outlines, not the thinned ones made below. 4000 is a target for the
  // count, which the sampler meets only roughly.
  const Dots dots = sampleDotsNear(*rings, fitMap(*crop, routePlaces()), 4000);
  std::printf("dots: %zu, radius %.5f of the width\n", dots.dots.size(), dots.dotRadiusRel);
  const auto land = simplify(*rings, 0.1);
  // The || stops at the first failure: if the dots cannot be written, the land file is not opened
  // and keeps its old content.
  if (!writeFile(argv[2], dotsJson(dots)) || !writeFile(argv[3], landJson(land))) {
    std::fprintf(stderr, "sarn-worldmap: cannot write the resources\n");
    return 1;
  }
  return 0;
}
