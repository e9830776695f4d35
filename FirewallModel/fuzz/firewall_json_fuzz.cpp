// Any bytes through each firewall file's decoder: no crash, and whatever reads writes back to a
// document that reads as the same value.
#include <FirewallModel/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <typename T>
void roundTrip(std::string_view text) {
  const auto decoded = sarn::firewall::decode<T>(text);
  if (!decoded) return;
  const auto encoded = sarn::firewall::encode(*decoded.value);
  if (!encoded) std::abort();  // what was read always has a JSON form
  const auto again = sarn::firewall::decode<T>(*encoded);
  if (!again || !(*again.value == *decoded.value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<sarn::firewall::FWRules>(text);
  roundTrip<sarn::firewall::FWFlows>(text);
  roundTrip<sarn::firewall::FWAsks>(text);
  roundTrip<sarn::firewall::FWProtectState>(text);
  roundTrip<sarn::firewall::FWFirstParty>(text);
  return 0;
}
