// Arbitrary bytes as a geo map header: nothing crashes; a header that reads has a valid date and
// counts within 32 bits.
#include <SarnVPNKit/guardian/geo_store.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::kit::GuardianGeoStore;
  const auto info = GuardianGeoStore::parseHeader({reinterpret_cast<const char*>(data), size});
  if (!info) return 0;
  if (size < GuardianGeoStore::headerBytes || info->date.size() < 10 || info->v4 < 0 || info->v4 > 0xFFFFFFFFLL ||
      info->v6 < 0 || info->v6 > 0xFFFFFFFFLL)
    std::abort();
  return 0;
}
