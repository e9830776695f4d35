// Endpoint race and selection: order the plan, probe the first endpoints, open carriers one after
// the other (with a held-back fallback endpoint racing alongside slow attempts), then try the
// fallback endpoints alone. The first carrier that opens wins and is closed at once.
#pragma once

#include "sarnsocket/config.hpp"
#include "sarnsocket/noise.hpp"
#include "sarnsocket/protect.hpp"

#include <runtime/clock.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ss::core {
class CoreState;
}

namespace ss::select {

using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration kSelectionBudget = std::chrono::seconds(60);
inline constexpr Duration kAttemptWindow = std::chrono::seconds(32);

// A probe's answer: the endpoint index and its round-trip time, when it answered "HTTP/1.1 404".
struct ProbeResult {
  std::size_t index = 0;
  std::optional<Duration> rtt;
};

// The race's fixed constants and seams. Production uses the defaults; tests scale them down or swap
// the clock and the probe/open operations.
struct RaceTiming {
  std::size_t max_probes = 8;
  std::size_t min_probes = 2;
  Duration probe_limit = std::chrono::milliseconds(1500);
  Duration probe_margin = std::chrono::milliseconds(50);  // early end: 2 x first RTT + margin
  Duration racer_start = std::chrono::milliseconds(2500);
  std::chrono::milliseconds open_deadline{8000};
  std::chrono::milliseconds connect_timeout{5000};
  std::shared_ptr<sarn::rt::Clock> clock;  // empty: the steady clock
  // Empty: probe_http / a legacy tunnel::open_carrier (the carrier closed at once).
  std::function<asio::awaitable<ProbeResult>(config::Endpoint, std::size_t)> probe;
  std::function<asio::awaitable<bool>(std::size_t index)> open;
  // The core's state: the race reads its CDN switch and writes the race status there. Empty: CDN
  // endpoints allowed, no status kept.
  std::shared_ptr<core::CoreState> state;
};

// Runs the race; the index of the winning endpoint in plan.endpoints, or none. Writes the race status
// ("trying:h:p", "racing:h1:p1|h2:p2") into timing.state. Never throws for endpoint failures.
asio::awaitable<std::optional<std::size_t>> race(Duration budget, Duration window, config::EndpointPlan plan,
                                                 std::string tz, std::string cid, RaceTiming timing = {});

// Whether the host can route to the first IPv6-literal endpoint (a UDP connect, nothing sent).
bool have_ipv6(const std::vector<config::Endpoint>& endpoints);
// FNV-1a 64 of seed "|" host ":" port, divided by max(weight, 1).
std::uint64_t sticky_score(const std::vector<config::Endpoint>& endpoints, std::string_view seed, std::size_t i);
// Plan order (indices): weight 0 out, CDN switch and IPv6 filters, dedicated first, each list sorted
// by (priority, sticky score) and interleaved by family.
std::vector<std::size_t> plan_with_bad(const std::vector<config::Endpoint>& endpoints, bool ipv6, std::string_view seed,
                                       bool cdn_allowed = true);
std::vector<std::size_t> interleave_families(const std::vector<config::Endpoint>& endpoints,
                                             std::vector<std::size_t> order);
// "GET / HTTP/1.1" probe; success when the reply begins "HTTP/1.1 404". Never throws.
asio::awaitable<ProbeResult> probe_http(config::Endpoint endpoint, std::size_t index,
                                        protect::DialOptions dial = {}, std::shared_ptr<sarn::rt::Clock> clock = {});

}  // namespace ss::select
