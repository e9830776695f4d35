// Names of places and the plan summary line, in the user's language: countries by ICU's region
// names, the service's region slugs by a fixed table, anything else by the service's English name.
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace sarn::app::esim {

struct PlaceName {
  // A two-letter upper-case code the locale names gives that name; else the lower-cased code's
  // entry of the region table ("europe" -> "Europe"); else `fallback` unchanged.
  static std::string displayName(std::string_view code, std::string_view fallback, const EsimLocale& locale);
};

struct PlanLine {
  // A line of the service's summary form ("1536 MB · 7 days", "3 GB + 100 min + 50 SMS · 30 days")
  // written again in the user's language; any other line comes back unchanged.
  static std::string parse(std::string_view line, const EsimLocale& locale);
  // "<data> · N days", or "<data> + M min + S SMS · N days" when there are minutes or texts or the
  // plan carries calls and texts.
  static std::string compose(std::string_view dataText, std::int64_t days, std::int64_t voiceMin, std::int64_t sms,
                             bool callsAndTexts, const EsimLocale& locale);
};

}  // namespace sarn::app::esim
