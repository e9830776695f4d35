// The catalogue records: where plans are sold (destinations with their networks and plans) and the
// curated trip collections. Built by decoding the service's replies or the cached catalogue, strictly
// (a missing or mistyped required key fails the whole reply), or by the two local constructors.
// Prices are whole US cents.
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

struct Plan {
  std::string slug;
  std::string destinationId;
  std::string operatorName;
  std::string level;  // "data" for a data-only plan; anything else carries calls and texts
  std::int64_t dataMB = 0;
  bool isUnlimited = false;
  std::int64_t days = 0;
  std::int64_t voiceMin = 0;
  std::int64_t sms = 0;
  std::string line;  // the summary line as sent
  std::string fairUse;
  std::int64_t priceMinor = 0;
  std::optional<std::int64_t> topupGraceDays;
  std::optional<std::string> appleProductId;
  std::optional<std::int64_t> appleCents;
  std::optional<bool> rechargeable;

  // A plan made on the device: unlimited when dataMB is negative; a given line is rewritten by
  // PlanLine::parse, a missing one composed from the plan's facts.
  static Plan make(std::string slug, std::string destinationId, std::string level, std::int64_t dataMB,
                   std::int64_t days, std::int64_t priceMinor, std::string operatorName, std::int64_t voiceMin,
                   std::int64_t sms, std::optional<std::string> line, const EsimLocale& locale);
  static std::optional<Plan> fromJSON(const nlohmann::json& j);

  std::string dataText(const EsimLocale& locale) const;  // "Unlimited" or the data size
  bool hasCallsAndTexts() const { return level != "data"; }
  std::optional<double> gigabytes() const;
  // Cents per GB, truncated, over at least 0.01 GB; none for an unlimited plan.
  std::optional<std::int64_t> perGBCents() const;
  std::int64_t perDayCents(std::int64_t days) const;  // integer division, days below 1 count as 1
  std::string perDayText(const EsimLocale& locale) const;                 // "$2.86/day"
  std::optional<std::string> perGBText(const EsimLocale& locale) const;  // "$3.99/GB"

  friend bool operator==(const Plan&, const Plan&) = default;
};

struct Destination {
  enum class Kind { country, region, global };
  struct Network {
    std::string name;
    std::vector<std::string> types;
    friend bool operator==(const Network&, const Network&) = default;
  };

  std::string id;  // a two-letter code for a country, else a slug ("europe", "global")
  Kind kind = Kind::country;
  std::string name;  // in the user's language, worked out while decoding
  std::string englishName;
  std::string flag = "\U0001F30D";
  std::vector<std::string> countries;
  std::vector<Network> networks;
  bool has5G = false;
  std::int64_t popularity = 0;
  std::optional<std::string> imageURL;
  std::optional<std::string> storyURL;
  std::int64_t planCount = 0;
  std::optional<bool> hasNumber;
  std::int64_t fromMinor = 0;  // the lowest plan price
  std::optional<std::vector<Plan>> plans;  // absent is not the same as empty
  std::optional<std::vector<Destination>> regions;

  // Regions nest at most this deep; a reply nesting deeper fails to decode.
  static constexpr int kMaxRegionDepth = 8;

  static Destination make(std::string id, Kind kind, std::string englishName, std::string flag,
                          std::int64_t planCount, std::int64_t fromMinor, const EsimLocale& locale);
  static std::optional<Destination> fromJSON(const nlohmann::json& j, const EsimLocale& locale);

  std::string displayFlag() const;   // a country's flag from its id, else `flag`
  std::string networksText() const;  // "A, B, C · 5G"

  friend bool operator==(const Destination&, const Destination&) = default;
};

std::string_view kindText(Destination::Kind kind);
std::optional<Destination::Kind> kindFromText(std::string_view text);

struct TripCollection {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string starts;  // as the service writes them
  std::string ends;
  std::optional<std::string> image;
  std::optional<std::vector<Destination>> destinations;

  static std::optional<TripCollection> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
  friend bool operator==(const TripCollection&, const TripCollection&) = default;
};

struct TripCollections {
  std::vector<TripCollection> collections;
  static std::optional<TripCollections> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
  friend bool operator==(const TripCollections&, const TripCollections&) = default;
};

// The catalogue reply, also the content of the cached catalogue file.
struct Catalog {
  std::vector<Destination> countries;
  std::vector<Destination> regions;
  std::vector<Destination> popular;
  static std::optional<Catalog> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Whether a text is a URL the records keep: non-empty, RFC 3986 characters only (percent escapes
// complete), a well-formed scheme when one is given.
bool isValidURLText(std::string_view text);

std::size_t hashValue(const Plan& plan);
std::size_t hashValue(const Destination::Network& network);
std::size_t hashValue(const Destination& destination);
std::size_t hashValue(const TripCollection& collection);

}  // namespace sarn::app::esim

template <>
struct std::hash<sarn::app::esim::Plan> {
  std::size_t operator()(const sarn::app::esim::Plan& p) const { return sarn::app::esim::hashValue(p); }
};
template <>
struct std::hash<sarn::app::esim::Destination::Network> {
  std::size_t operator()(const sarn::app::esim::Destination::Network& n) const { return sarn::app::esim::hashValue(n); }
};
template <>
struct std::hash<sarn::app::esim::Destination> {
  std::size_t operator()(const sarn::app::esim::Destination& d) const { return sarn::app::esim::hashValue(d); }
};
template <>
struct std::hash<sarn::app::esim::TripCollection> {
  std::size_t operator()(const sarn::app::esim::TripCollection& c) const { return sarn::app::esim::hashValue(c); }
};
