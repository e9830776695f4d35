// Arbitrary bytes as each Guardian record's JSON and as the core's statistics and rules documents:
// nothing crashes, and every record that reads (or is assembled) writes and reads back the same.
#include <SarnVPNKit/guardian/records.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace {

template <typename Record>
void roundTrip(const std::optional<Record>& record) {
  if (!record) return;
  const auto again = Record::fromJSON(nlohmann::json::parse(record->toJSON().dump()));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::kit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The core's two documents: split at the first NUL, else the same text twice.
  const auto cut = text.find('\0');
  const std::string_view stats = text.substr(0, cut);
  const std::string_view rules = cut == std::string_view::npos ? text : text.substr(cut + 1);
  roundTrip(std::optional(GuardianSnapshot::fromCore(stats, rules)));
  roundTrip(GuardianFlows::fromJSONText(text));

  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  roundTrip(GuardianEvent::fromJSON(j));
  roundTrip(GuardianEvent::fromCoreStats(j));
  roundTrip(GuardianFlow::fromJSON(j));
  roundTrip(GuardianSnapshot::fromJSON(j));
  return 0;
}
