// Shared helpers of the traffic-policy tests: a fixture that resets the process-wide policy state,
// and the geo map builder shared with the kit's tests.
#pragma once

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/geo.hpp"
#include "sarnsocket/testing/geo_doc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ss::testing {

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    blocklist::reset_for_testing();
    geo::clear();
    flows::set_clock(nullptr);
    flows::clear();
  }
};

// For the block-list refresh: the core counts as running and a refresh as started.
class RefreshTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    blocklist::REFRESHING = true;
  }
  // The core's running flag as a run hands it to the refresh task.
  std::shared_ptr<std::atomic<bool>> core_running = std::make_shared<std::atomic<bool>>(true);
};

inline nlohmann::json stats() { return nlohmann::json::parse(blocklist::stats_json()); }

}  // namespace ss::testing
