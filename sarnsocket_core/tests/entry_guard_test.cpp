// No exception crosses the C interface: each ss_* function that allocates is called with its
// first allocation failing (out of memory is the failure any host can meet; for a function with
// arguments that is their conversion), and must return.
#include "sarnsocket.h"

#include "support/failing_allocations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Used for calls that return text. ss_free_string accepts null, so a call that could not produce
// its string needs no check here.
void drop(char* s) { ss_free_string(s); }

// The cases run in table order against one process-wide core, so a call may find what earlier ones
// left behind.
TEST(EntryGuard, NoFailureLeavesACFunction) {
  const std::uint8_t geo[4] = {1, 2, 3, 4};
  const std::string config = R"({"transport":{"sarnsocket":{"pubkey":"00","entries":[{"host":"192.0.2.1"}]}}})";
  // Texts longer than any short-string buffer, so converting them allocates.
  const std::string long_text = "a-text-longer-than-a-short-string-buffer";
  // Points into `long_text`, which outlives the table; the lambdas capture `t` by reference and
  // use it later.
  const char* t = long_text.c_str();
  struct Case {
    const char* name;
    // These callables are built before a failure is armed, so storing them cannot use it up.
    std::function<void()> call;
    bool converts;  // has text arguments to convert
  } cases[] = {
      {"ss_load_config", [&] { ss_load_config(config.c_str()); }, true},
      {"ss_start", [] { drop(ss_start(0)); }, false},
      {"ss_stop", [] { ss_stop(); }, false},
      {"ss_unseal_config", [&] { drop(ss_unseal_config(t, t)); }, true},
      {"ss_set_region", [&] { ss_set_region(t); }, true},
      {"ss_set_timezone", [&] { ss_set_timezone(t); }, true},
      {"ss_set_client_id", [&] { ss_set_client_id(t); }, true},
      {"ss_set_app", [&] { ss_set_app(t); }, true},
      {"ss_set_protocol_filter", [&] { ss_set_protocol_filter(t); }, true},
      {"ss_connection_status", [] { drop(ss_connection_status()); }, false},
      {"ss_get_active_carrier", [] { drop(ss_get_active_carrier()); }, false},
      {"ss_get_race_status", [] { drop(ss_get_race_status()); }, false},
      {"ss_carriers", [] { drop(ss_carriers()); }, false},
      {"ss_run_diagnostics", [] { drop(ss_run_diagnostics()); }, false},
      {"ss_drain_notes", [] { drop(ss_drain_notes()); }, false},
      {"ss_set_blocking_enabled", [] { ss_set_blocking_enabled(1); }, false},
      {"ss_set_blocklist", [&] { drop(ss_set_blocklist(t)); }, true},
      {"ss_get_block_stats", [] { drop(ss_get_block_stats()); }, false},
      {"ss_clear_block_history", [] { ss_clear_block_history(); }, false},
      {"ss_set_user_rule", [&] { drop(ss_set_user_rule(t, t)); }, true},
      {"ss_set_user_rules", [&] { drop(ss_set_user_rules(t)); }, true},
      {"ss_get_user_rules", [] { drop(ss_get_user_rules()); }, false},
      {"ss_set_auto_rules", [&] { drop(ss_set_auto_rules(t)); }, true},
      {"ss_get_flows", [] { drop(ss_get_flows()); }, false},
      {"ss_clear_flows", [] { ss_clear_flows(); }, false},
      {"ss_set_profile", [&] { drop(ss_set_profile(t, t, t)); }, true},
      {"ss_clear_profile", [&] { ss_clear_profile(t); }, true},
      {"ss_set_geo", [&] { (void)ss_set_geo(geo, sizeof geo); }, false},
      {"ss_geo_info", [] { drop(ss_geo_info()); }, false},
  };
  for (const auto& c : cases) {
    bool escaped = false;
    // Armed directly before the call, so that the first allocation inside the function is the one
    // that fails.
    sarn::testing::fail_next_allocation();
    try {
      c.call();
    } catch (...) {
      // Just records the escape. A test message written here would allocate while the failure
      // might still be armed.
      escaped = true;
    }
    // Read and disarmed before the expectations below, since building their messages allocates
    // memory too.
    const bool raised = sarn::testing::allocation_failure_raised();
    sarn::testing::disarm_allocation_failure();
    EXPECT_FALSE(escaped) << c.name << " let the failure out";
    // Without this check a case could pass by never meeting the failure. Functions without text
    // arguments may finish without allocating, so nothing is demanded of them.
    if (c.converts) {
      EXPECT_TRUE(raised) << c.name << " made no allocation to fail";
    }
  }
  // Leaves the shared core stopped, whatever the starts and failures above did.
  ss_stop();
}

}  // namespace
