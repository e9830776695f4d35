/*
 * Reads the score settings from the "sarnshield" section of the stored configuration. Without a
 * usable configuration or section the defaults apply as a whole; within a section each member
 * falls back on its own, and numbers are held within their range.
 */
#include <SarnVPNKit/guardian/score_settings.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace sarn::kit {
namespace {

using json = nlohmann::json;

// nlohmann keeps booleans apart from numbers, so both directions are spelled out here.
bool flag(const json& section, const char* key, bool fallback) {
  const auto it = section.find(key);
  if (it == section.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) {
    const double d = it->get<double>();
    // The numbers 0 and 1 stand for the two states; 2, 0.5 or the text "true" keep the fallback.
    if (d == 0) return false;
    if (d == 1) return true;
  }
  return fallback;
}

// Needs lo to be zero or more, as the unsigned branch converts it. For 60 to 86400, 30 gives 60,
// 100000 gives 86400 and 75.9 gives 75; a text gives the fallback, which is not clamped.
std::int64_t clampedNumber(const json& section, const char* key, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
  const auto it = section.find(key);
  if (it == section.end()) return fallback;
  if (it->is_boolean()) return std::clamp<std::int64_t>(it->get<bool>() ? 1 : 0, lo, hi);
  // Positive integer tokens read as unsigned, and may lie past the signed range.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), lo, hi));
  // Parsed text gets here only with a negative number, which ends up at lo.
  if (it->is_number_integer()) return std::clamp(it->get<std::int64_t>(), lo, hi);
  // Clamped as a double first: a value past 64 bits never reaches the conversion.
  if (it->is_number_float()) return static_cast<std::int64_t>(std::clamp(std::trunc(it->get<double>()), double(lo), double(hi)));
  return fallback;
}

}  // namespace

GuardianScoreSettings GuardianScoreSettings::from(std::optional<std::string_view> configJSON) {
  const GuardianScoreSettings d = defaults();
  if (!configJSON) return d;
  const json doc = json::parse(*configJSON, nullptr, false);
  if (!doc.is_object()) return d;
  const auto section = doc.find("sarnshield");
  if (section == doc.end() || !section->is_object()) return d;
  GuardianScoreSettings s;
  s.enabled = flag(*section, "enabled", d.enabled);
  s.intervalSecs = clampedNumber(*section, "score_interval_secs", 60, 86400, d.intervalSecs);
  s.batch = clampedNumber(*section, "score_batch", 1, 100, d.batch);
  s.askServer = flag(*section, "ask_server", d.askServer);
  return s;
}

GuardianScoreSettings GuardianScoreSettings::current() {
  // Read anew at each call; nothing is kept between calls.
  const auto store = BrandRuntime::shared()->defaults();
  if (!store) return defaults();
  const auto config = store->stringForKey("config");
  if (!config) return defaults();
  return from(*config);
}

}  // namespace sarn::kit
