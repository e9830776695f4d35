/*
 * Keeps one scan report with its time as JSON bytes under a single key, so each successful save
 * replaces the one before. Writing and reading agree on two fields, "savedAt" in seconds from the
 * reference date and "report". Data that fails a check on the way back counts as no saved report.
 */
#include <sarnvpn/guardian/guardian_report_store.hpp>

#include <SarnVPNKit/shared_defaults.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace sarn::app {
namespace {

// Seconds from the reference date to 0001-01-01 and to 10000-01-01: a "savedAt" outside is not a
// date a report was saved at.
constexpr double kEarliest = -63113904000.0;
// 2,921,574 days of 86,400 seconds each, counted from 2001-01-01.
constexpr double kLatest = 252423993600.0;

}  // namespace

std::optional<std::string> GuardianReportStore::encode(const kit::GuardianScanReport& report, platform::Date at) {
  const nlohmann::json saved{{"savedAt", at.sinceReference}, {"report", report.toJSON()}};
  try {
    // dump() throws on a string that is not valid UTF-8. The empty result makes save() leave the
    // earlier report in place.
    return saved.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<GuardianReportStore::Saved> GuardianReportStore::decode(std::string_view text) {
  // Parsing without exceptions turns bad text into a discarded value, which the object test then
  // refuses.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto savedAt = doc.find("savedAt");
  const auto report = doc.find("report");
  if (savedAt == doc.end() || !savedAt->is_number() || report == doc.end()) return std::nullopt;
  const double seconds = savedAt->get<double>();
  // NaN would slip through both range comparisons, so it needs the test of its own.
  if (!std::isfinite(seconds) || seconds < kEarliest || seconds > kLatest) return std::nullopt;
  auto decoded = kit::GuardianScanReport::fromJSON(*report);
  if (!decoded) return std::nullopt;
  return Saved{std::move(*decoded), platform::Date{seconds}};
}

void GuardianReportStore::save(const kit::GuardianScanReport& report, platform::Date at) const {
  const auto text = encode(report, at);
  const auto store = store_ ? store_() : nullptr;
  if (!text || !store) return;
  store->setObject(kit::Object(platform::plist::Bytes(text->begin(), text->end())), kKey);
}

std::optional<GuardianReportStore::Saved> GuardianReportStore::load() const {
  const auto store = store_ ? store_() : nullptr;
  if (!store) return std::nullopt;
  // Data only: a text under the key is not a saved report.
  const auto bytes = store->dataForKey(kKey);
  if (!bytes) return std::nullopt;
  // The view borrows from `bytes`, which lives until decode() has returned its own copy.
  return decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace sarn::app
