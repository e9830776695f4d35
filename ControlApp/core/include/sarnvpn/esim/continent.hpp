// The six continents of the market's filter and the fixed table of which continents a country code
// belongs to (the service's records carry none).
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sarn::app::esim {

struct Continent {
  enum Value { europe, asia, americas, middleEast, africa, oceania };

  static constexpr std::array<Value, 6> allCases{europe, asia, americas, middleEast, africa, oceania};
  static std::string_view rawValue(Value continent);
  static std::optional<Value> from(std::string_view raw);  // the six raw values, case-sensitive
  static std::string title(Value continent, const EsimLocale& locale);

  // The continents of a country code, upper-cased first; empty when the table has no entry.
  static std::set<Value> of(std::string_view countryCode);
  static std::set<Value> continents(std::string_view countryCode) { return of(countryCode); }
};

}  // namespace sarn::app::esim
