// Failure texts over arbitrary reply bodies: the cut keeps whole characters of valid UTF-8, and
// every status gives a sentence.
#include <sarnvpn/esim/esim_api.hpp>

#include <cstddef>
#include <cstdint>

#include "esim_fuzz_locale.hpp"

using namespace sarn::app::esim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string cut = firstCharacters(body, 400);
  if (cut.size() > body.size() || body.substr(0, cut.size()) != cut) __builtin_trap();
  (void)Failure::detailText(body);
  const ESimTexts texts{"Provider", fuzzLocale()};
  if (texts.userMessage(Failure::http(status, cut)).empty()) __builtin_trap();
  return 0;
}
