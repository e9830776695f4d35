/*
 * Picks a data plan for a trip from its length in days and a usage level, and words the reason for
 * the pick. recommend turns days and level into a need in gigabytes, keeps the plans that last
 * long enough, splits them into fixed and unlimited, then tries its rules in order and returns at
 * the first match. bestValue and upgradeHint look for candidates among fixed data plans alone. The
 * rules compare prices within one list, so the plans passed in must share a currency.
 */
#include <sarnvpn/esim/recommender.hpp>

#include <sarnvpn/esim/wire_texts.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "record_hash.hpp"

namespace sarn::app::esim {
namespace {

// 1024 MB to the GB, the same factor dataSizeText uses, so thresholds and displayed sizes agree.
double sizeGB(const Plan& p) { return static_cast<double>(p.dataMB) / 1024.0; }

bool isFixedData(const Plan& p) { return p.level == "data" && !p.isUnlimited; }

Recommendation result(const Plan& plan, double need, std::string reason) { return {plan, need, std::move(reason)}; }

}  // namespace

std::string_view usageRawValue(UsageLevel level) {
  switch (level) {
    case UsageLevel::maps: return "maps";
    case UsageLevel::socials: return "socials";
    case UsageLevel::streaming: return "streaming";
  }
  // Reached when the enum holds a value outside the three cases; it then counts as the lightest
  // level, as in gbPerDay.
  return "maps";
}

// Scans kUsageLevels through usageRawValue, so the spellings live in one place. The match is exact
// and case-sensitive; unknown text gives nullopt, not maps.
std::optional<UsageLevel> usageLevelFrom(std::string_view raw) {
  for (auto level : kUsageLevels)
    if (usageRawValue(level) == raw) return level;
  return std::nullopt;
}

double gbPerDay(UsageLevel level) {
  switch (level) {
    case UsageLevel::maps: return 0.2;
    case UsageLevel::socials: return 0.5;
    case UsageLevel::streaming: return 1.3;
  }
  return 0.2;
}

std::string usageSubtitle(UsageLevel level, const EsimLocale& locale) {
  switch (level) {
    case UsageLevel::maps: return locale.text("Maps & messaging");
    case UsageLevel::socials: return locale.text("Plus socials & photos");
    case UsageLevel::streaming: return locale.text("Streaming & hotspot");
  }
  return {};
}

// These rates are written out rather than built from gbPerDay, so a changed rate has to be edited
// in both places.
std::string usageRateText(UsageLevel level, const EsimLocale& locale) {
  switch (level) {
    case UsageLevel::maps: return locale.text("About 0.2 GB a day");
    case UsageLevel::socials: return locale.text("About 0.5 GB a day");
    case UsageLevel::streaming: return locale.text("1 GB+ a day");
  }
  return {};
}

std::string_view usageSymbol(UsageLevel level) {
  switch (level) {
    case UsageLevel::maps: return "map";
    case UsageLevel::socials: return "camera";
    case UsageLevel::streaming: return "play.tv";
  }
  return "map";
}

std::optional<Recommendation> Recommender::recommend(const std::vector<Plan>& plans, std::int64_t days,
                                                     UsageLevel usage, const EsimLocale& locale) {
  // Pointers into plans, valid while the caller's vector is untouched; sorting them moves no Plan.
  std::vector<const Plan*> data;
  for (const auto& p : plans)
    if (p.level == "data") data.push_back(&p);
  if (data.empty()) return std::nullopt;
  // Seven days of maps need 7 * 0.2 = 1.4 GB; ten days of streaming need 13 GB.
  const double need = static_cast<double>(days) * gbPerDay(usage);
  const std::string needText = dataSizeText(need, locale);

  std::vector<const Plan*> fitting;
  for (const auto* p : data)
    if (p->days >= days) fitting.push_back(p);
  if (fitting.empty()) {
    // No plan lasts the whole trip, so the longest ones stand in: for 30 days with plans of 7 and
    // 15 days, the 15-day plans go on. The dereference relies on data being non-empty, which the
    // early return ensures.
    const auto longest = (*std::max_element(data.begin(), data.end(), [](auto a, auto b) { return a->days < b->days; }))->days;
    for (const auto* p : data)
      if (p->days == longest) fitting.push_back(p);
  }
  std::vector<const Plan*> fixed, unlimited;
  for (const auto* p : fitting) (p->isUnlimited ? unlimited : fixed).push_back(p);
  // Smallest data first. The find_if searches below take the first plan that is big enough, so
  // they depend on this order to find the smallest one.
  std::stable_sort(fixed.begin(), fixed.end(), [](auto a, auto b) {
    return std::tie(a->dataMB, a->days, a->priceMinor) < std::tie(b->dataMB, b->days, b->priceMinor);
  });
  std::stable_sort(unlimited.begin(), unlimited.end(),
                   [](auto a, auto b) { return std::tie(a->days, a->priceMinor) < std::tie(b->days, b->priceMinor); });

  if (usage != UsageLevel::streaming && !fixed.empty()) {
    const double threshold = headroom * need;
    const auto first = std::find_if(fixed.begin(), fixed.end(), [&](auto p) { return sizeGB(*p) >= threshold; });
    if (first != fixed.end()) {
      const Plan* best = *first;
      for (const auto* p : fixed) {
        // Plans of the same size compete on price, and at equal price the longer one wins. Larger
        // plans are passed over even if they cost less.
        if (p->dataMB != best->dataMB) continue;
        if (p->priceMinor < best->priceMinor || (p->priceMinor == best->priceMinor && p->days > best->days)) best = p;
      }
      return result(*best, need,
                    locale.text("You'll need about %@ over %lld days. %@ covers it with room to spare.",
                                {needText, days, best->dataText(locale)}));
    }
  }
  // A fixed plan beats unlimited for streaming if it covers the bare need, without headroom, and
  // costs at most two thirds of the first unlimited plan. Against 3000, a price of 2000 passes
  // (6000 < 6000 is false) and 2001 does not (6000 < 6003).
  if (usage == UsageLevel::streaming && !unlimited.empty() && !fixed.empty()) {
    const std::int64_t reference = unlimited.front()->priceMinor;
    const auto first = std::find_if(fixed.begin(), fixed.end(), [&](auto p) { return sizeGB(*p) >= need; });
    // Compared as real numbers, so no price can overflow the products.
    if (first != fixed.end() &&
        !(static_cast<double>(reference) * 2.0 < static_cast<double>((*first)->priceMinor) * 3.0))
      return result(**first, need,
                    locale.text("Heavy use for %lld days is about %@. %@ covers it for far less than unlimited; top up any time.",
                                {days, needText, (*first)->dataText(locale)}));
  }
  if (!unlimited.empty()) {
    if (usage == UsageLevel::streaming)
      return result(*unlimited.front(), need,
                    locale.text("Streaming every day uses more than any fixed plan, so unlimited works out cheaper."));
    return result(*unlimited.front(), need,
                  locale.text("No fixed plan covers about %@, so unlimited is the safe pick.", {needText}));
  }
  if (!fixed.empty())
    return result(*fixed.back(), need, locale.text("The biggest plan available for %lld days.", {days}));
  return std::nullopt;
}

std::optional<Plan> Recommender::bestValue(const std::vector<Plan>& plans) {
  const Plan* best = nullptr;
  std::int64_t bestKey = 0;
  for (const auto& p : plans) {
    if (!isFixedData(p)) continue;
    // Relies on perGBCents holding a value for a fixed data plan. The strict comparison below
    // keeps the earlier plan on a tie.
    const std::int64_t key = *p.perGBCents();
    if (!best || key < bestKey) best = &p, bestKey = key;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::string> Recommender::upgradeHint(const Plan& plan, const std::vector<Plan>& among,
                                                    const EsimLocale& locale) {
  if (plan.isUnlimited) return std::nullopt;
  const Plan* next = nullptr;
  for (const auto& p : among) {
    // An upgrade must last at least as long and hold strictly more data, which also rules out the
    // plan itself.
    if (!isFixedData(p) || p.days < plan.days || p.dataMB <= plan.dataMB) continue;
    if (!next || p.priceMinor < next->priceMinor) next = &p;
  }
  if (!next) return std::nullopt;
  // Real numbers: the difference of two service prices can leave the 64-bit range.
  const double difference = static_cast<double>(next->priceMinor) - static_cast<double>(plan.priceMinor);
  // The step up may cost at most half the current price: from 1000, 1500 gives a hint and 1501
  // none. A free plan gets no hint. Passing this test also bounds the integer subtraction below.
  if (!(difference > 0) || static_cast<double>(plan.priceMinor) * 0.5 < difference) return std::nullopt;
  const std::string money = Money::dollars(next->priceMinor - plan.priceMinor);
  const double ratio = sizeGB(*next) / sizeGB(plan);
  // A band around 2, because sizes may be given in round or binary megabytes: 2048 against 1000 is
  // 2.048 and still reads as twice.
  if (ratio >= 1.95 && ratio <= 2.05)
    return locale.text("%@ is %@ more than %@ and gives you twice the data.",
                       {next->dataText(locale), money, plan.dataText(locale)});
  return locale.text("%@ is %@ more than %@ and gives you %@\u00D7 the data.",
                     {next->dataText(locale), money, plan.dataText(locale), locale.formats.decimal(ratio, 1, 1)});
}

}  // namespace sarn::app::esim

namespace sarn::app::esim {

// The order of the fields matters to the hash, as each step mixes in the seed so far.
std::size_t hashValue(const Recommendation& r) { return RecordHasher().add(r.plan).add(r.needGB).add(r.reason).value(); }

}  // namespace sarn::app::esim
