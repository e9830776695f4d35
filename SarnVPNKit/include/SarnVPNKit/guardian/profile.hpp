// Protection profiles: one block list the user can switch on (an ad list, a country, a region,
// another list of the service, a custom list) described without its body, and the service's
// catalogue of them. Plain values shared by the app and the tunnel daemon.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

struct GuardianProfile {
  std::string id;
  std::string name;
  std::string kind = "domains";  // "domains": host names; "space": no block list; else address ranges
  std::int64_t entries = 0;
  std::optional<std::string> version;
  std::optional<std::int64_t> bytes;
  std::optional<std::vector<std::string>> countries;  // upper case

  friend bool operator==(const GuardianProfile&, const GuardianProfile&) = default;

  // "domains" for a body of host names, "ranges" for everything else.
  std::string coreKind() const;
  bool isCountry() const;
  bool isRegion() const;
  bool isCustom() const;
  bool isPlace() const { return isCountry() || isRegion(); }
  bool isAds() const { return isAdsID(id); }
  bool isSpace() const;
  // The upper-case code after "country:"; none for any other profile.
  std::optional<std::string> countryCode() const;
  static bool isAdsID(std::string_view id);

  // "version", "bytes" and "countries" only when present; never null.
  nlohmann::json toJSON() const;
  // None when "id" is missing or a member has the wrong type; "name" defaults to the id, "kind" to
  // "domains", "entries" to 0.
  static std::optional<GuardianProfile> fromJSON(const nlohmann::json& j);
};

struct GuardianProfileCatalogue {
  std::vector<GuardianProfile> profiles;
  std::vector<GuardianProfile> bundles;  // read only for the geo entry

  friend bool operator==(const GuardianProfileCatalogue&, const GuardianProfileCatalogue&) = default;

  // The first "geo" entry of `bundles`, else of `profiles`.
  std::optional<GuardianProfile> geo() const;

  nlohmann::json toJSON() const;
  // Whole or not at all: one entry that does not decode fails the catalogue.
  static std::optional<GuardianProfileCatalogue> fromJSON(const nlohmann::json& j);
  static std::optional<GuardianProfileCatalogue> fromJSONText(std::string_view text);
};

}  // namespace sarn::kit
