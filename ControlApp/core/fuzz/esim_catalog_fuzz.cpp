// The catalogue reply and a single destination from arbitrary bytes: a record or none, and every
// derived text of what decodes.
#include <sarnvpn/esim/catalog.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "esim_fuzz_locale.hpp"

using namespace sarn::app::esim;

static void touch(const Destination& d) {
  (void)d.displayFlag();
  (void)d.networksText();
  for (const auto& p : d.plans.value_or(std::vector<Plan>{})) {
    (void)p.perDayText(fuzzLocale());
    (void)p.perGBText(fuzzLocale());
    (void)p.dataText(fuzzLocale());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  if (const auto catalog = Catalog::fromJSON(doc, fuzzLocale()))
    for (const auto* list : {&catalog->countries, &catalog->regions, &catalog->popular})
      for (const auto& d : *list) touch(d);
  if (const auto d = Destination::fromJSON(doc, fuzzLocale())) touch(*d);
  (void)TripCollections::fromJSON(doc, fuzzLocale());
  return 0;
}
