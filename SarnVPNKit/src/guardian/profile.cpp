/*
 * Models a profile and a catalogue of profiles, and moves both between memory and JSON. What a
 * profile covers is read from the prefix of its id, such as "country:", and from its kind. Reading
 * is all or nothing: one bad entry refuses the whole catalogue, so a caller gets no half-read
 * list. fromJSONText() parses and hands on to fromJSON(), which reads each entry through
 * GuardianProfile.
 */
#include <SarnVPNKit/guardian/profile.hpp>

#include <SarnVPNKit/json_fields.hpp>
#include "sarnsocket/text.hpp"

namespace sarn::kit {

using json_fields::json;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kCountryPrefix = "country:";

}  // namespace

// Every kind but "domains" maps to "ranges", "space" among them.
std::string GuardianProfile::coreKind() const { return kind == "domains" ? "domains" : "ranges"; }
bool GuardianProfile::isCountry() const { return startsWith(id, kCountryPrefix); }
bool GuardianProfile::isRegion() const { return startsWith(id, "region:"); }
bool GuardianProfile::isCustom() const { return startsWith(id, "custom:"); }
bool GuardianProfile::isSpace() const { return kind == "space" || id == "geo"; }
// The colon matters: "ads:x" matches, while "adsx" does not.
bool GuardianProfile::isAdsID(std::string_view id) { return id == "ads" || startsWith(id, "ads:"); }

std::optional<std::string> GuardianProfile::countryCode() const {
  if (!isCountry()) return std::nullopt;
  // "country:de" gives "DE"; a bare "country:" gives an empty text, not none.
  return ss::text::ascii_upper_copy(std::string_view(id).substr(kCountryPrefix.size()));
}

json GuardianProfile::toJSON() const {
  json j{{"id", id}, {"name", name}, {"kind", kind}, {"entries", entries}};
  if (version) j["version"] = *version;
  if (bytes) j["bytes"] = *bytes;
  if (countries) j["countries"] = *countries;
  return j;
}

std::optional<GuardianProfile> GuardianProfile::fromJSON(const json& j) {
  json_fields::Reader r(j, json_fields::IntegerRule::integral);
  GuardianProfile p;
  p.id = r.text("id");
  // The name falls back to the id just read, so the id has to be read first.
  p.name = r.optionalText("name").value_or(p.id);
  p.kind = r.optionalText("kind").value_or("domains");
  p.entries = r.optionalInteger("entries").value_or(0);
  p.version = r.optionalText("version");
  p.bytes = r.optionalInteger("bytes");
  if (const json* list = r.optionalMember("countries")) {
    if (!list->is_array()) return std::nullopt;
    std::vector<std::string> codes;
    for (const auto& code : *list) {
      if (!code.is_string()) return std::nullopt;
      // Upper case as in countryCode(), so the two can be compared directly.
      codes.push_back(ss::text::ascii_upper_copy(code.get<std::string>()));
    }
    p.countries = std::move(codes);
  }
  // Asked after the last read, so the reader's verdict covers every member.
  if (!r.ok()) return std::nullopt;
  return p;
}

std::optional<GuardianProfile> GuardianProfileCatalogue::geo() const {
  // Bundles come first, so a "geo" entry there wins over one among the profiles.
  for (const auto* list : {&bundles, &profiles})
    for (const auto& p : *list)
      if (p.id == "geo") return p;
  return std::nullopt;
}

json GuardianProfileCatalogue::toJSON() const {
  json j{{"profiles", json::array()}, {"bundles", json::array()}};
  for (const auto& p : profiles) j["profiles"].push_back(p.toJSON());
  for (const auto& p : bundles) j["bundles"].push_back(p.toJSON());
  return j;
}

std::optional<GuardianProfileCatalogue> GuardianProfileCatalogue::fromJSON(const json& j) {
  json_fields::Reader r(j);
  GuardianProfileCatalogue c;
  for (auto [key, list] : {std::pair{"profiles", &c.profiles}, std::pair{"bundles", &c.bundles}}) {
    const json* entries = r.optionalMember(key);
    // A missing list is accepted and stays empty; one that is not an array refuses the catalogue.
    if (!entries) continue;
    if (!entries->is_array()) return std::nullopt;
    for (const auto& e : *entries) {
      auto p = GuardianProfile::fromJSON(e);
      if (!p) return std::nullopt;
      list->push_back(std::move(*p));
    }
  }
  if (!r.ok()) return std::nullopt;
  return c;
}

std::optional<GuardianProfileCatalogue> GuardianProfileCatalogue::fromJSONText(std::string_view text) {
  const auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJSON(j);
}

}  // namespace sarn::kit
