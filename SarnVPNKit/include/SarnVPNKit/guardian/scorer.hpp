// What goes to the scoring service: which flows a score request carries, their host list, the two
// POST requests and the sessions they travel on. It sends nothing itself.
#pragma once

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/date.hpp>
#include <platform/http_session.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sarn::kit {

struct GuardianScorer {
  static constexpr std::size_t maxHosts = 100;
  // Connect, idle and whole-request limit of every request to the service.
  static constexpr std::chrono::seconds timeout{15};
  // A longer reply is a failed request.
  static constexpr std::size_t maxReplyBytes = std::size_t{4} << 20;

  // The flows of the next score request: not the service's own hosts, not first-party, no fresh
  // cached score; unusual flows first, then by total bytes, largest first (a stable sort); at most
  // `limit` (clamped to 0..100).
  static std::vector<GuardianFlow> batch(const std::vector<GuardianFlow>& flows, const GuardianScoreCache& cache,
                                         std::int64_t limit, const FirstPartySet& firstParty, platform::Date now);
  // The flows of a scan: not the service's own hosts, not first-party; the first 100 in order.
  static std::vector<GuardianFlow> scanFlows(const std::vector<GuardianFlow>& flows, const FirstPartySet& firstParty);
  // One {"host", "ports"[, "ips"]} object per flow; "ips" holds the host when it is an address.
  static nlohmann::json hostsPayload(const std::vector<GuardianFlow>& flows);

  // A POST of the compact body with "Content-Type" and "X-App-Key"; none when the body cannot be
  // serialised (a text that is not UTF-8).
  static std::optional<platform::HttpRequest> request(std::string_view url, const nlohmann::json& body);
  static std::optional<platform::HttpRequest> scoreRequest(std::string_view cid, const std::vector<GuardianFlow>& flows);
  static std::optional<platform::HttpRequest> scanRequest(std::string_view cid, const std::vector<GuardianFlow>& flows,
                                                          std::string_view lang, const FirstPartySet& firstParty);

  // A session that dials the service directly (the app's scan and its other Guardian requests).
  static platform::HttpSession baseConfiguration();
  // A session through the tunnel's SOCKS port that never goes direct; none for port 0. The flag
  // chooses between two proxy forms of another platform; here there is one.
  static std::optional<platform::HttpSession> tunnelSession(std::uint16_t socksPort, bool forceLegacyProxyKeys = false);
};

}  // namespace sarn::kit
