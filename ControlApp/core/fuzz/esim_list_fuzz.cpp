// The device's eSIM list from arbitrary bytes, with the phase and title of each eSIM.
#include <sarnvpn/esim/device_esim.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "esim_fuzz_locale.hpp"

using namespace sarn::app::esim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  if (const auto list = ESims::fromJSON(doc, fuzzLocale()))
    for (const auto& e : list->esims) {
      (void)e.phase(sarn::platform::Date{}, e.hasCallsAndTexts());
      (void)e.titleText();
      if (e.usage) {
        const double left = e.usage->fractionLeft();
        if (!(left >= 0 && left <= 1)) __builtin_trap();
      }
    }
  return 0;
}
