// What the system keeps about one destination after the scoring service judged it: the score and
// its optional background facts.
#pragma once

#include <platform/date.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sarn::kit {

struct GuardianScore;

struct GuardianContext {
  std::optional<std::int64_t> asn;
  std::optional<std::string> org;
  std::optional<std::string> cc;
  std::optional<std::string> rdns;
  std::optional<std::string> reasonKey;
  std::optional<std::string> reason;
  std::optional<std::string> category;

  // A category alone does not make a context.
  bool isEmpty() const { return !asn && !org && !cc && !rdns && !reasonKey && !reason; }

  // A stand-alone context from a score (null: none), its gaps filled from the score's own fields
  // and then from `cc`; none when nothing but a category would be left.
  static std::optional<GuardianContext> record(const GuardianScore* score, const std::optional<std::string>& cc);

  // Present fields only: an all-absent context is an empty object.
  nlohmann::json toJSON() const;
  // Never fails on a member: one of the wrong type counts as absent. Texts are trimmed (empty is
  // absent), "cc" upper-cased, "asn" an integer or a text such as "AS15". None when `j` is not an
  // object.
  static std::optional<GuardianContext> fromJSON(const nlohmann::json& j);
  // The context of a reply item's "ctx" member (null for a missing one): none when it is null,
  // cannot be read or is empty.
  static std::optional<GuardianContext> fromReplyItem(const nlohmann::json* member);

  friend bool operator==(const GuardianContext&, const GuardianContext&) = default;
};

struct GuardianScore {
  std::string host;
  std::int64_t score = 0;
  std::string verdict;
  std::optional<std::string> label;
  std::optional<std::string> service;
  std::optional<std::string> cc;
  std::optional<std::string> feedDate;
  platform::Date expires;
  platform::Date used;
  std::optional<std::string> org;
  std::optional<std::string> cls;
  std::optional<std::string> provider;
  std::optional<std::string> seenBy;
  std::optional<GuardianContext> ctx;

  bool isRare() const { return seenBy == "rare"; }
  bool isFlagged() const { return verdict == "blocked" || verdict == "suspicious"; }

  // The score cache's form: times as seconds since 1970; optional fields only when present.
  nlohmann::json toJSON() const;
  // "host", "score", "verdict", "expires" and "used" are required; any member of the wrong type
  // (a "ctx" that is neither null nor an object included) fails the reading.
  static std::optional<GuardianScore> fromJSON(const nlohmann::json& j);

  friend bool operator==(const GuardianScore&, const GuardianScore&) = default;
};

}  // namespace sarn::kit

template <>
struct std::hash<sarn::kit::GuardianContext> {
  std::size_t operator()(const sarn::kit::GuardianContext& c) const noexcept;
};
template <>
struct std::hash<sarn::kit::GuardianScore> {
  std::size_t operator()(const sarn::kit::GuardianScore& s) const noexcept;
};
