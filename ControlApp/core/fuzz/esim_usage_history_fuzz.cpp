// A stored usage history and alert record from arbitrary bytes, then a forecast of each key.
#include <sarnvpn/esim/usage_history.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace sarn::app::esim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  (void)ThresholdTracker::fromJSON(doc);
  auto history = UsageHistory::fromJSON(doc);
  if (!history) return 0;
  const sarn::platform::Date now{0};
  const ForecastCalendar calendar{"UTC", "en_US", [now] { return now; }};
  for (const auto& [key, list] : history->samples) {
    if (const auto f = Forecast::make(list, now.adding(86400))) {
      if (!(f->mbPerDay >= 0)) __builtin_trap();
      (void)f->text(now, calendar);
      (void)f->shortText(now, calendar);
      (void)f->daysShort();
      if (!(f->extraMBNeeded() >= 0)) __builtin_trap();
    }
    UsageHistory again;
    for (const auto& s : list) again.record(key, s.at, s.remainingMB);
    if (again.samples[key].size() > UsageHistory::kMaxSamples) __builtin_trap();
  }
  if (UsageHistory::fromJSON(history->toJSON()) != history) __builtin_trap();
  return 0;
}
