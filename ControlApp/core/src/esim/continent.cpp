/*
 * Maps country codes to the continents they are listed under, and turns a continent into its raw
 * text or localized title and back. The lists are split once, on the first lookup, into a table
 * that later lookups share. Lookups return a set, since one code can stand in several lists.
 */
#include <sarnvpn/esim/continent.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "text_case.hpp"

namespace sarn::app::esim {
namespace {

// Codes are separated by one space, and a piece of a literal that continues on the next row must
// keep its trailing space: without it "MT" and "NL" would join into "MTNL". A code may repeat
// across lists, as TR does in europe and middleEast.
constexpr std::pair<Continent::Value, std::string_view> kLists[] = {
    {Continent::europe,
     "AD AL AT AX BA BE BG BY CH CY CZ DE DK EE ES FI FO FR GB GG GI GR HR HU IE IM IS IT JE LI LT LU LV MC MD ME MK MT "
     "NL NO PL PT RO RS RU SE SI SJ SK SM UA VA XK GE AM AZ TR"},
    {Continent::asia,
     "AF BD BN BT CN HK ID IN IO JP KG KH KP KR KZ LA LK MM MN MO MV MY NP PH PK SG TH TJ TL TM TW UZ VN RU GE AM AZ"},
    {Continent::middleEast, "AE BH IL IQ IR JO KW LB OM PS QA SA SY YE TR EG"},
    {Continent::africa,
     "AO BF BI BJ BW CD CF CG CI CM CV DJ DZ EG EH ER ET GA GH GM GN GQ GW KE KM LR LS LY MA MG ML MR MU MW MZ NA NE NG "
     "RE RW SC SD SH SL SN SO SS ST SZ TD TG TN TZ UG YT ZA ZM ZW TF BV"},
    {Continent::americas,
     "AG AI AR AW BB BL BM BO BQ BR BS BZ CA CL CO CR CU CW DM DO EC FK GD GF GL GP GS GT GY HN HT JM KN KY LC MF MQ MS "
     "MX NI PA PE PM PR PY SR SV SX TC TT US UY VC VE VG VI"},
    {Continent::oceania, "AS AU CC CK CX FJ FM GU HM KI MH MP NC NF NR NU NZ PF PG PN PW SB TK TO TV UM VU WF WS AQ"},
};

const std::map<std::string, std::set<Continent::Value>, std::less<>>& countryTable() {
  static const auto table = [] {
    std::map<std::string, std::set<Continent::Value>, std::less<>> t;
    for (const auto& [continent, codes] : kLists) {
      std::size_t pos = 0;
      while (pos < codes.size()) {
        // For the last code find() gives npos, which min() turns into the end of the text; pos
        // then passes the size and the loop stops.
        const auto end = std::min(codes.find(' ', pos), codes.size());
        if (end > pos) t[std::string(codes.substr(pos, end - pos))].insert(continent);
        pos = end + 1;
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string_view Continent::rawValue(Value continent) {
  switch (continent) {
    case europe: return "europe";
    case asia: return "asia";
    case americas: return "americas";
    case middleEast: return "middleEast";
    case africa: return "africa";
    case oceania: return "oceania";
  }
  return "europe";
}

// The match is exact, case included: "middleEast" is found, "middleeast" is not.
std::optional<Continent::Value> Continent::from(std::string_view raw) {
  for (auto c : allCases)
    if (rawValue(c) == raw) return c;
  return std::nullopt;
}

std::string Continent::title(Value continent, const EsimLocale& locale) {
  switch (continent) {
    case europe: return locale.text("Europe");
    case asia: return locale.text("Asia");
    case americas: return locale.text("Americas");
    case middleEast: return locale.text("Middle East");
    case africa: return locale.text("Africa");
    case oceania: return locale.text("Oceania");
  }
  return {};
}

std::set<Continent::Value> Continent::of(std::string_view countryCode) {
  const auto& table = countryTable();
  // The table holds upper-case keys, so "tr" is looked up as "TR". An unlisted code gives an empty
  // set.
  const auto it = table.find(textcase::upper(countryCode));
  return it == table.end() ? std::set<Value>{} : it->second;
}

}  // namespace sarn::app::esim
