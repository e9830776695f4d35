// What first-party filtering kept away from the Guardian during one tunnel run, for diagnostics.
// Stored as JSON data under "firstPartyStats" whenever it changes; nothing reads it back but tools.
#pragma once

#include <SarnVPNKit/shared_defaults.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace sarn::kit {

struct FirstPartyStats {
  std::int64_t scoreSkipped = 0;
  std::int64_t verdictIgnored = 0;
  std::int64_t cachePurged = 0;
  std::int64_t autoRulesDropped = 0;
  std::int64_t flowsCleared = 0;
  std::int64_t eventsHidden = 0;
  std::int64_t alertsSuppressed = 0;
  std::int64_t setHosts = 0;
  std::int64_t setAddresses = 0;
  std::int64_t coreEntries = 0;
  Date since = Date::now();  // stored as seconds since 2001

  // "skipped 3, verdicts ignored 0, ...; set 12 hosts / 4 addresses, core +9" (since left out).
  std::string line() const;

  // Into and out of the brand's settings store; nothing stored or read when there is none.
  void save() const;
  static std::optional<FirstPartyStats> load();
  void save(SharedDefaults* store) const;
  static std::optional<FirstPartyStats> load(SharedDefaults* store);

  // All eleven members; none when `since` cannot be written.
  std::optional<nlohmann::json> toJSON() const;
  // Every member required, with its kind.
  static std::optional<FirstPartyStats> fromJSON(const nlohmann::json& j);

  friend bool operator==(const FirstPartyStats&, const FirstPartyStats&) = default;
};

}  // namespace sarn::kit
