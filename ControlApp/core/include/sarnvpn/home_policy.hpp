// What the home page reads of the stored remote configuration: the server regions the region card
// offers, the caption of a connection attempt's route, and whether remote scoring is switched on.
// Any thread may ask; each call reads the current configuration.
#pragma once

#include <sarnvpn/region_card_model.hpp>

#include <string>

namespace sarn::app {

class HomePolicy {
 public:
  virtual ~HomePolicy() = default;
  virtual RegionList serverRegionList() = 0;
  // The caption while connecting; attempt 0 is the first route.
  virtual std::string routeStatusText(int attempt) = 0;
  // Remote scoring's switch ("enabled" of the configuration's scoring section; on when missing).
  virtual bool scoringEnabled() = 0;
};

// Until the configuration policy is wired in: no regions, no route caption, scoring at its default.
class UnconfiguredHomePolicy final : public HomePolicy {
 public:
  RegionList serverRegionList() override { return {}; }
  std::string routeStatusText(int) override { return {}; }
  bool scoringEnabled() override { return true; }
};

}  // namespace sarn::app
