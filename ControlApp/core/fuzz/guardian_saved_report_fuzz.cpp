// The saved scan report's reader on arbitrary bytes: whatever it accepts writes back to a value
// that reads as the same report and date.
#include <sarnvpn/guardian/guardian_report_store.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::app::GuardianReportStore;
  const auto saved = GuardianReportStore::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!saved) return 0;
  const auto text = GuardianReportStore::encode(saved->report, saved->savedAt);
  if (!text) return 0;  // a text member that is not UTF-8
  const auto again = GuardianReportStore::decode(*text);
  if (!again || !(*again == *saved)) std::abort();
  return 0;
}
