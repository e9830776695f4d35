// What the flow decision asks of the protect data: a destination's cached score and the protect
// lists. The lists are built from the Guardian profiles elsewhere; the decision only matches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarn::filter {

// A destination's cached verdict from the scoring service.
struct ProtectScore {
  std::string verdict;            // "blocked", "suspicious", ...
  std::optional<std::string> cc;  // the destination's country code
  double expires = 0;             // seconds since 1970
};

class ProtectListMatcher {
 public:
  virtual ~ProtectListMatcher() = default;
  // The name of a list that holds the host (or a domain above it) or the address.
  virtual std::optional<std::string> match(std::string_view host, std::string_view address) const = 0;
  // The name of a list that blocks the country `cc`.
  virtual std::optional<std::string> countryList(std::string_view cc) const = 0;
};

}  // namespace sarn::filter
