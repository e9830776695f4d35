// Arbitrary bytes as the JSON of every record: decoding never crashes, and what decodes encodes
// and decodes again to the same record.
#include <SarnVPNKit/esim.hpp>
#include <SarnVPNKit/shield.hpp>
#include <SarnVPNKit/widget_records.hpp>

#include <cstdlib>

namespace {

template <typename Record>
void roundTrip(const nlohmann::json& j) {
  const auto record = Record::fromJSON(j);
  if (!record) return;
  const auto encoded = record->toJSON();
  if (!encoded) return;  // a non-finite number cannot be encoded
  const auto again = Record::fromJSON(nlohmann::json::parse(encoded->dump()));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::kit;
  const auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  roundTrip<WidgetTunnelState>(j);
  roundTrip<WidgetBlocked>(j);
  roundTrip<WidgetESimSnapshot>(j);
  roundTrip<WidgetShieldState>(j);
  if (auto perk = ESimPerk::fromJSON(j)) {
    if (ESimPerk::fromJSON(perk->toJSON()) != perk) std::abort();
  }
  return 0;
}
