// What the home page reads of the stored remote configuration: the server regions the region card
// offers, the caption of a connection attempt's route, and whether remote scoring is switched on.
// Any thread may ask; each call reads the current configuration.
#pragma once

#include <sarnvpn/connection/config_policy.hpp>
#include <sarnvpn/home/region_card_model.hpp>
#include <sarnvpn/settings/settings_store.hpp>

#include <memory>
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

// The readings of the configuration policy and of the scoring settings in the store.
class ConfigHomePolicy final : public HomePolicy {
 public:
  ConfigHomePolicy(std::shared_ptr<ConfigPolicy> policy, StoreProvider store)
      : policy_(std::move(policy)), store_(std::move(store)) {}

  RegionList serverRegionList() override { return policy_->serverRegionList(); }
  std::string routeStatusText(int attempt) override { return ConfigPolicy::routeStatusText(attempt); }
  bool scoringEnabled() override;

 private:
  std::shared_ptr<ConfigPolicy> policy_;
  StoreProvider store_;
};

}  // namespace sarn::app
