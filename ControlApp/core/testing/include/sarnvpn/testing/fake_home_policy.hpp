// A home policy whose answers the test sets.
#pragma once

#include <sarnvpn/home/home_policy.hpp>

namespace sarn::app::testing {

class FakeHomePolicy final : public HomePolicy {
 public:
  RegionList serverRegionList() override { return regions; }
  std::string routeStatusText(int attempt) override { return "route " + std::to_string(attempt); }
  bool scoringEnabled() override { return scoring; }

  RegionList regions;
  bool scoring = true;
};

}  // namespace sarn::app::testing
