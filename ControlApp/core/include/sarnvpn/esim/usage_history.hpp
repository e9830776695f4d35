// An eSIM's data use over time: readings of the megabytes left per key, the pace forecast from the
// last two days with its sentence, which usage alerts have fired, and when to ask for a review.
// Plain values: the caller passes the time, the readings and where it keeps the records. Dates are
// encoded as seconds since 2001-01-01 UTC; decoding needs every key.
#pragma once

#include <sarnvpn/esim/device_esim.hpp>

#include <platform/date.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

struct UsageSample {
  platform::Date at;
  double remainingMB = 0;
  friend bool operator==(const UsageSample&, const UsageSample&) = default;
};

struct UsageHistory {
  static constexpr std::size_t kMaxSamples = 200;
  static constexpr double kKeepSeconds = 604800;

  std::map<std::string, std::vector<UsageSample>, std::less<>> samples;

  void record(const std::string& key, platform::Date at, double remainingMB);

  nlohmann::json toJSON() const;
  // None for a document without "samples" or a sample without "at" or "remainingMB", or with a
  // value that is not a finite number.
  static std::optional<UsageHistory> fromJSON(const nlohmann::json& j);
  friend bool operator==(const UsageHistory&, const UsageHistory&) = default;
};

// The calendar the sentences are written in: a time zone, a locale and the clock whose day is
// "today" for "tomorrow" (the system's in the app; tests pass their own).
struct ForecastCalendar {
  std::string timeZone;  // an Olson id; empty: the system's
  std::string locale;    // an ICU locale id
  std::function<platform::Date()> clock;  // empty: the system clock
};

struct Forecast {
  static constexpr double kLookBack = 172800;
  static constexpr double kMinimumSpan = 1800;
  static constexpr double kIdlePace = 0.5;  // MB a day at or below which no run-out is given

  double mbPerDay = 0;
  std::optional<platform::Date> runOut;
  std::optional<platform::Date> expires;

  static std::optional<Forecast> make(const std::vector<UsageSample>& samples, std::optional<platform::Date> expires);

  bool runsOutBeforeExpiry() const;
  std::int64_t daysShort() const;
  double extraMBNeeded() const;

  // The pace sentence; `localized` looks a fixed English text up (identity when empty).
  std::string text(platform::Date now, const ForecastCalendar& calendar,
                   const std::function<std::string(std::string_view)>& localized = {}) const;
  std::optional<std::string> shortText(platform::Date now, const ForecastCalendar& calendar,
                                       const std::function<std::string(std::string_view)>& localized = {}) const;

  friend bool operator==(const Forecast&, const Forecast&) = default;
};

struct ThresholdTracker {
  static constexpr int kThresholds[] = {50, 80};
  std::set<std::string> fired;

  // The threshold newly reached by `fraction` (1 = 100 %), the highest of this call; none otherwise.
  std::optional<int> check(const std::string& key, double fraction);

  nlohmann::json toJSON() const;
  static std::optional<ThresholdTracker> fromJSON(const nlohmann::json& j);
};

struct ESimReviewPrompt {
  static constexpr double kMinimumUsedMB = 50;
  static bool shouldAsk(bool flag, std::int64_t count, const std::optional<std::string>& lastAsked,
                        std::string_view current, double usedMB);
  static double largestUsedMB(const std::vector<ESim>& sims);
};

}  // namespace sarn::app::esim
