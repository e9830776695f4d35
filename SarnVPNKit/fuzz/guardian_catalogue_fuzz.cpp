// Arbitrary bytes as a profile catalogue: nothing crashes, and one that decodes reads back the same
// from its own encoding.
#include <SarnVPNKit/guardian/profile.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::kit::GuardianProfileCatalogue;
  const auto c = GuardianProfileCatalogue::fromJSONText({reinterpret_cast<const char*>(data), size});
  if (!c) return 0;
  std::string text;
  try {
    text = c->toJSON().dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // a text that is not UTF-8 has no JSON form
  }
  const auto again = GuardianProfileCatalogue::fromJSONText(text);
  if (!again || !(*again == *c)) std::abort();
  if (const auto geo = c->geo(); geo && geo->id != "geo") std::abort();
  return 0;
}
