// Arbitrary bytes as a scan report: nothing crashes, and a report that decodes encodes to a form
// that decodes to an equal report.
#include <SarnVPNKit/guardian/score_reply.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::kit;
  const auto report = GuardianScanReport::fromJSONText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!report) return 0;
  const auto again = GuardianScanReport::fromJSONText(report->toJSON().dump());
  if (!again || !(*again == *report)) std::abort();
  if (std::hash<GuardianScanReport>{}(*again) != std::hash<GuardianScanReport>{}(*report)) std::abort();
  return 0;
}
