// The on-device plan recommendation, the fallback when the service's recommendation fails: one plan
// of a destination for a trip length and a way of using data, with the sentence that explains it;
// also the best-value pick and the upgrade hint. Pure functions of their arguments.
#pragma once

#include <sarnvpn/esim/catalog.hpp>
#include <sarnvpn/esim/esim_locale.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

enum class UsageLevel { maps, socials, streaming };

inline constexpr std::array<UsageLevel, 3> kUsageLevels{UsageLevel::maps, UsageLevel::socials, UsageLevel::streaming};
std::string_view usageRawValue(UsageLevel level);
std::optional<UsageLevel> usageLevelFrom(std::string_view raw);  // exactly the three raw values
double gbPerDay(UsageLevel level);
std::string usageSubtitle(UsageLevel level, const EsimLocale& locale);
std::string usageRateText(UsageLevel level, const EsimLocale& locale);
std::string_view usageSymbol(UsageLevel level);

struct Recommendation {
  Plan plan;
  double needGB = 0;  // trip days × the daily rate, without headroom
  std::string reason;
  friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

std::size_t hashValue(const Recommendation& r);  // 0.0 and -0.0 alike

struct Recommender {
  static constexpr std::array<std::int64_t, 7> tripLengths{3, 5, 7, 10, 15, 21, 30};
  static constexpr double headroom = 1.15;

  static std::optional<Recommendation> recommend(const std::vector<Plan>& plans, std::int64_t days, UsageLevel usage,
                                                 const EsimLocale& locale);
  // The fixed data plan with the fewest whole cents per GB; the first of equals.
  static std::optional<Plan> bestValue(const std::vector<Plan>& plans);
  // A sentence pointing at the cheapest bigger plan lasting at least as long, when it costs at most
  // half as much again.
  static std::optional<std::string> upgradeHint(const Plan& plan, const std::vector<Plan>& among,
                                                const EsimLocale& locale);
};

}  // namespace sarn::app::esim

template <>
struct std::hash<sarn::app::esim::Recommendation> {
  std::size_t operator()(const sarn::app::esim::Recommendation& r) const { return sarn::app::esim::hashValue(r); }
};
