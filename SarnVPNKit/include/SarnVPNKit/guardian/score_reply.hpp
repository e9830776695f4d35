// The scoring service's two replies: the score reply (read only, forgiving per item field) and the
// scan report (strict, stored by the app in the same form it was received).
#pragma once

#include <SarnVPNKit/guardian/score.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

struct GuardianScoreResponse {
  struct Item {
    std::string host;
    std::optional<std::int64_t> score;
    std::optional<std::string> verdict;
    std::optional<std::string> label;
    std::optional<std::string> service;
    std::optional<std::string> cc;
    std::optional<std::string> org;
    std::optional<std::string> cls;
    std::optional<std::string> provider;
    std::optional<std::string> seenBy;
    std::optional<GuardianContext> ctx;

    friend bool operator==(const Item&, const Item&) = default;
  };

  std::optional<std::string> feedDate;
  std::optional<std::int64_t> ttlSecs;
  std::vector<Item> scores;

  // None when "scores" is missing or not a list, an element is not an object with a text "host",
  // or "feed_date" or "ttl_secs" is present with the wrong type. Other item fields of the wrong
  // type are left absent.
  static std::optional<GuardianScoreResponse> fromJSON(const nlohmann::json& j);
  static std::optional<GuardianScoreResponse> fromJSONText(std::string_view text);

  friend bool operator==(const GuardianScoreResponse&, const GuardianScoreResponse&) = default;
};

struct GuardianScanReport {
  struct Summary {
    std::int64_t total = 0;
    std::int64_t flagged = 0;
    std::int64_t suspicious = 0;
    std::int64_t known = 0;
    std::int64_t unknown = 0;
    friend bool operator==(const Summary&, const Summary&) = default;
  };

  struct Item {
    std::string host;
    std::vector<std::string> ips;
    std::string verdict = "clear";
    std::optional<std::string> label;
    std::optional<std::string> service;
    std::optional<std::string> cc;
    std::optional<std::int64_t> asn;
    std::optional<std::string> asname;
    std::vector<std::string> insights;
    std::optional<GuardianContext> ctx;
    friend bool operator==(const Item&, const Item&) = default;
  };

  std::optional<std::string> feedDate;
  Summary summary;
  std::vector<Item> items;

  nlohmann::json toJSON() const;
  // None when "summary" or "items" is missing, or any member but an item's "ctx" has the wrong type.
  static std::optional<GuardianScanReport> fromJSON(const nlohmann::json& j);
  static std::optional<GuardianScanReport> fromJSONText(std::string_view text);

  friend bool operator==(const GuardianScanReport&, const GuardianScanReport&) = default;
};

}  // namespace sarn::kit

template <>
struct std::hash<sarn::kit::GuardianScanReport::Summary> {
  std::size_t operator()(const sarn::kit::GuardianScanReport::Summary& s) const noexcept;
};
template <>
struct std::hash<sarn::kit::GuardianScanReport::Item> {
  std::size_t operator()(const sarn::kit::GuardianScanReport::Item& i) const noexcept;
};
template <>
struct std::hash<sarn::kit::GuardianScanReport> {
  std::size_t operator()(const sarn::kit::GuardianScanReport& r) const noexcept;
};
