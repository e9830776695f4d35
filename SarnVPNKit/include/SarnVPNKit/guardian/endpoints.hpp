// Where the scoring service is, and which hosts are its own. The scoring host is a setting: the
// bundle key "SarnScoringHost", else the build's SARN_SCORING_HOST; without one there are no
// endpoints (every request fails) and nothing is own. The URLs are fixed at first use.
#pragma once

#include <platform/bundle_info.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit {

struct GuardianEndpoints {
  static constexpr std::string_view hostKey = "SarnScoringHost";
  static constexpr std::string_view scorePath = "/sarnshield/v1/score";
  static constexpr std::string_view scanPath = "/sarnshield/v1/scan";
  // The profile catalogue lies on the same host.
  static constexpr std::string_view cataloguePath = "/sarnshield/v1/profiles";

  // https URLs on the scoring host; empty without one.
  static const std::string& score();
  static const std::string& scan();
  static const std::string& catalogue();
  // The host part of score(); empty without one.
  static const std::string& ownHost();
  // `host` is the scoring host or a name below it: exact text, no case folding or trimming.
  static bool isOwn(std::string_view host);
  static bool isOwn(std::string_view host, std::string_view ownHost);

  // The scoring host setting of a bundle: its key when it is a usable text, else the build's.
  static std::string hostSetting(const platform::BundleInfo& bundle);
  // Tests only: the base ("http", "127.0.0.1", port) of every URL, taken when it comes before the
  // first use; false, changing nothing, after it.
  static bool setBaseForTesting(std::string scheme, std::string host, std::uint16_t port);
};

}  // namespace sarn::kit
