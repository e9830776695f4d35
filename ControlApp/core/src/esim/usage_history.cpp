/*
 * Keeps readings of remaining data per key and turns them into a forecast of when the data runs
 * out. UsageHistory::record appends and trims samples in arrival order; Forecast::make takes a
 * pace from the recent ones, and text and shortText word the result through the shared caseOf.
 * ThresholdTracker remembers which usage alerts have fired, and ESimReviewPrompt decides when to
 * ask for a review. The history and the tracker convert to and from JSON, and a malformed entry
 * rejects the whole document.
 */
#include <sarnvpn/esim/usage_history.hpp>

#include <nlohmann/json.hpp>

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace sarn::app::esim {

namespace {

using json = nlohmann::json;
constexpr double kDay = 86400;
// ICU's calendars are only sound within a few thousand years; later dates are written as that edge.
constexpr double kFormatLimit = 1e11;

// Callers check that j is an object first. A missing, non-numeric or non-finite value gives
// nullopt, which keeps NaN out of the pace.
std::optional<double> finiteNumber(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// An empty id means the device's default zone. ICU answers an unknown id with a zone that behaves
// like GMT, not with null. The caller owns the result.
std::unique_ptr<icu::TimeZone> zoneOf(const std::string& id) {
  if (id.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  return std::unique_ptr<icu::TimeZone>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), std::int32_t(id.size())))));
}

double clampForICU(platform::Date d) { return std::clamp(d.unixSeconds(), -kFormatLimit, kFormatLimit); }

// The local day number of a moment in the zone.
std::int64_t dayIndex(platform::Date d, const icu::TimeZone& zone) {
  const double ms = clampForICU(d) * 1000;
  std::int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffset(ms, false, raw, dst, status);
  if (U_FAILURE(status)) raw = dst = 0;
  // Floor, not truncation, so moments before 1970 fall on the right day. At 23:30 UTC on
  // 1970-01-01 in a zone one hour ahead, 84600 s + 3600 s = 88200 s, which is day 1. If the offset
  // lookup fails, the UTC day is used.
  return std::int64_t(std::floor((ms + raw + dst) / (kDay * 1000)));
}

// The skeleton names the fields, and ICU picks their order and punctuation for the locale. An ICU
// failure gives an empty string.
std::string formatSkeleton(platform::Date d, const char* skeleton, const ForecastCalendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::createCanonical(calendar.locale.c_str());
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return {};
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  // The format takes ownership of the zone, hence release.
  format.adoptTimeZone(zoneOf(calendar.timeZone).release());
  icu::UnicodeString out;
  format.format(clampForICU(d) * 1000, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

enum class Case { idle, wholePlan, today, tomorrow, dated };

}  // namespace

void UsageHistory::record(const std::string& key, platform::Date at, double remainingMB) {
  if (!std::isfinite(remainingMB) || !std::isfinite(at.sinceReference)) return;  // a reading that means nothing
  auto& list = samples[key];
  if (!list.empty()) {
    const auto& last = list.back();
    // A rise of up to 1 MB passes as noise, not as a top-up. After clear, last dangles and must
    // not be read.
    if (remainingMB > last.remainingMB + 1) {
      list.clear();  // data was added: the pace starts over
    } else if (at.since(last.at) < 60 && std::abs(remainingMB - last.remainingMB) < 0.5) {
      return;
    }
  }
  list.push_back({at, remainingMB});
  std::erase_if(list, [&](const UsageSample& s) { return at.since(s.at) > kKeepSeconds; });
  // Drops from the front, which is the oldest end because samples are appended as they come.
  if (list.size() > kMaxSamples) list.erase(list.begin(), list.end() - std::ptrdiff_t(kMaxSamples));
}

json UsageHistory::toJSON() const {
  json all = json::object();
  for (const auto& [key, list] : samples) {
    json out = json::array();
    // Stored as sinceReference, not Unix seconds; fromJSON builds the Date from the same number,
    // so the two must change together.
    for (const auto& s : list) out.push_back({{"at", s.at.sinceReference}, {"remainingMB", s.remainingMB}});
    all[key] = std::move(out);
  }
  return {{"samples", std::move(all)}};
}

std::optional<UsageHistory> UsageHistory::fromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("samples");
  if (it == j.end() || !it->is_object()) return std::nullopt;
  UsageHistory h;
  // Samples keep their stored order, and the age and count limits are not applied here but at the
  // next record for that key.
  for (const auto& [key, list] : it->items()) {
    if (!list.is_array()) return std::nullopt;
    auto& out = h.samples[key];
    for (const auto& s : list) {
      if (!s.is_object()) return std::nullopt;
      const auto at = finiteNumber(s, "at");
      const auto mb = finiteNumber(s, "remainingMB");
      if (!at || !mb) return std::nullopt;
      out.push_back({platform::Date{*at}, *mb});
    }
  }
  return h;
}

std::optional<Forecast> Forecast::make(const std::vector<UsageSample>& samples, std::optional<platform::Date> expires) {
  if (samples.empty()) return std::nullopt;
  const auto& newest = samples.back();
  // Samples must run oldest first. The newest has age 0 and so matches at the latest, which makes
  // first valid to dereference.
  const auto first = std::find_if(samples.begin(), samples.end(),
                                  [&](const UsageSample& s) { return newest.at.since(s.at) <= kLookBack; });
  const double span = newest.at.since(first->at);
  // Written as a negation so that a NaN span is rejected too. A lone recent sample has span 0.
  if (!(span >= kMinimumSpan)) return std::nullopt;
  // From 1000 MB to 700 MB in 36 hours is 300 / 1.5 = 200 MB a day. If that is above kIdlePace,
  // the data runs out 700 / 200 = 3.5 days after the newest sample, not after the present moment.
  const double pace = (first->remainingMB - newest.remainingMB) / (span / kDay);
  Forecast f;
  f.mbPerDay = pace > 0 && std::isfinite(pace) ? pace : 0;
  if (f.mbPerDay > kIdlePace) f.runOut = newest.at.adding(newest.remainingMB / f.mbPerDay * kDay);
  f.expires = expires;
  return f;
}

// Without an expiry, a known run-out counts as coming first. Equal moments do not.
bool Forecast::runsOutBeforeExpiry() const { return runOut && (!expires || *expires > *runOut); }

std::int64_t Forecast::daysShort() const {
  if (!runOut || !expires || !(*runOut < *expires)) return 0;
  // Part of a day counts as a whole one: a gap of 60 hours is 2.5 days and gives 3. The limit
  // below sits just under 2^63, past which the cast would be undefined.
  const double days = std::ceil(expires->since(*runOut) / kDay);
  return days >= 9.2e18 ? INT64_MAX : std::int64_t(days);
}

// The same gap unrounded: 2.5 days at 200 MB a day is 500 MB.
double Forecast::extraMBNeeded() const {
  if (!runOut || !expires || !(*runOut < *expires)) return 0;
  return std::max(0.0, expires->since(*runOut) / kDay * mbPerDay);
}

namespace {
// The order matters: later cases read runOut, which idle has ruled out, and data that lasts
// exactly until expiry counts as the whole plan. A run-out already past is today.
Case caseOf(const Forecast& f, platform::Date now, const ForecastCalendar& calendar) {
  if (!f.runOut) return Case::idle;
  if (f.expires && !(*f.runOut < *f.expires)) return Case::wholePlan;
  const auto zone = zoneOf(calendar.timeZone);
  const auto runDay = dayIndex(*f.runOut, *zone);
  if (*f.runOut <= now || runDay == dayIndex(now, *zone)) return Case::today;
  // Tomorrow is counted from the calendar's clock, or the system clock if none is set, while today
  // above is judged from now.
  const platform::Date today = calendar.clock ? calendar.clock() : platform::Date::now();
  if (runDay == dayIndex(today, *zone) + 1) return Case::tomorrow;
  return Case::dated;
}

std::string look(const std::function<std::string(std::string_view)>& localized, std::string_view english) {
  return localized ? localized(english) : std::string(english);
}

// Needs runOut, which the dated case guarantees. Under six days a weekday is unambiguous; from six
// days on, day and month are written.
std::string datedText(const Forecast& f, platform::Date now, const ForecastCalendar& calendar) {
  return formatSkeleton(*f.runOut, f.runOut->since(now) < 6 * kDay ? "EEE" : "dMMM", calendar);
}
}  // namespace

std::string Forecast::text(platform::Date now, const ForecastCalendar& calendar,
                           const std::function<std::string(std::string_view)>& localized) const {
  switch (caseOf(*this, now, calendar)) {
    case Case::idle: return look(localized, "Not using data right now");
    case Case::wholePlan: return look(localized, "Lasts the whole plan at your pace");
    case Case::today: return look(localized, "Runs out today at your pace");
    case Case::tomorrow: return look(localized, "Lasts until tomorrow at your pace");
    case Case::dated: break;
  }
  std::string format = look(localized, "Lasts until %@ at your pace");
  const auto at = format.find("%@");
  // A translation without the placeholder is shown as it stands, with no date.
  if (at == std::string::npos) return format;
  return format.replace(at, 2, datedText(*this, now, calendar));
}

std::optional<std::string> Forecast::shortText(platform::Date now, const ForecastCalendar& calendar,
                                               const std::function<std::string(std::string_view)>& localized) const {
  switch (caseOf(*this, now, calendar)) {
    case Case::idle:
    case Case::wholePlan: return std::nullopt;
    case Case::today: return look(localized, "Today");
    case Case::tomorrow: return look(localized, "Tomorrow");
    case Case::dated: break;
  }
  return datedText(*this, now, calendar);
}

// fraction is a share where 1 is 100%. Insertion succeeds once per crossing, so an alert fires
// again only after usage has dropped below it. If several are newly crossed, the last one in
// kThresholds order is returned: with 50 and 80 in the list, a first share of 0.85 would mark both
// and return 80.
std::optional<int> ThresholdTracker::check(const std::string& key, double fraction) {
  const double percent = fraction * 100;
  std::optional<int> reached;
  for (const int t : kThresholds) {
    const std::string entry = key + ":" + std::to_string(t);
    if (t <= percent) {
      if (fired.insert(entry).second) reached = t;
    } else {
      fired.erase(entry);  // a NaN share clears every alert, like a share below them
    }
  }
  return reached;
}

json ThresholdTracker::toJSON() const { return {{"fired", fired}}; }

std::optional<ThresholdTracker> ThresholdTracker::fromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("fired");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  ThresholdTracker t;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    t.fired.insert(e.get<std::string>());
  }
  return t;
}

bool ESimReviewPrompt::shouldAsk(bool flag, std::int64_t count, const std::optional<std::string>& lastAsked,
                                 std::string_view current, double usedMB) {
  if (count < 2) return false;
  if (lastAsked && *lastAsked == current) return false;
  // The flag can replace the usage requirement, but not the count of two or the limit of once per
  // value of current.
  return usedMB > kMinimumUsedMB || flag;
}

double ESimReviewPrompt::largestUsedMB(const std::vector<ESim>& sims) {
  double largest = 0;
  for (const auto& s : sims)
    if (s.usage && !s.usage->isUnlimited && s.usage->total > 0) largest = std::max(largest, s.usage->total - s.usage->remaining);
  return largest;
}

}  // namespace sarn::app::esim
