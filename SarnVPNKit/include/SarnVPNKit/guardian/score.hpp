// What the system keeps about one destination after the scoring service judged it: the score and
// its optional background facts.
#pragma once

#include <platform/date.hpp>

#include <cstdint>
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

  friend bool operator==(const GuardianScore&, const GuardianScore&) = default;
};

}  // namespace sarn::kit
