// The configuration document the service publishes, and the endpoint plan built from it. The
// document text is kept unchanged and parsed anew by every reader; nothing here holds state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ss::config {

// Block-list download settings derived from the document's `blocklist`, `api` and `health`.
struct BlocklistSettings {
  std::string url;
  std::vector<std::string> exemptions;  // lower case, no duplicates, in the order found
  std::uint64_t refresh_secs = 21600;
  std::uint64_t max_bytes = 2097152;
  bool enabled = false;

  bool operator==(const BlocklistSettings&) const = default;
};

// One exit endpoint: a TCP address plus the Host value and path of the carrier's upgrade request.
struct Endpoint {
  std::string host;  // IP literal (IPv6 without brackets) or host name
  std::string sni;   // Host header of the upgrade request
  std::string path;  // request path of the upgrade request
  std::uint32_t priority = 0;  // lower is better
  std::uint32_t weight = 1;
  std::uint16_t port = 80;
  bool fallback = false;   // held back from the race's first round
  bool dedicated = false;  // planned ahead of every endpoint without the flag

  // host + ":" + decimal port; no brackets around an IPv6 literal.
  std::string label() const { return host + ":" + std::to_string(port); }

  bool operator==(const Endpoint&) const = default;
};

struct EndpointPlan {
  std::vector<Endpoint> endpoints;  // plan order, never empty
  BlocklistSettings blocklist;
  std::array<std::uint8_t, 32> pubkey{};  // the exit's Noise static public key
  bool mux = false;
};

// A plan or the reason the document yields none.
struct PlanResult {
  std::optional<EndpointPlan> plan;
  std::string error;  // set when plan is empty

  bool ok() const { return plan.has_value(); }
};

// Builds the plan. `region` is none when no region is selected; `client_id` spreads clients over
// addresses, hosts and paths; `timezone` may be empty.
PlanResult build_endpoints(std::string_view config_text, const std::optional<std::string>& region,
                           std::string_view client_id, std::string_view timezone);

// The default Host value of the upgrade request when the document lists no upgrade hosts. It is a
// setting of the build (SARN_DEFAULT_UPGRADE_HOST) or of the host process.
std::string default_upgrade_host();
void set_default_upgrade_host(std::string host);

enum class Family { IPv4, IPv6, Unknown };
Family host_family_hint(std::string_view host);
bool is_ip_literal(std::string_view host);

std::uint64_t fnv1a64(std::string_view key);
// The output function of SplitMix64, without the increment.
std::uint64_t mix64(std::uint64_t z);

std::string pick_upgrade_host(const std::vector<std::string>& hosts, std::string_view client_id,
                              std::string_view endpoint_host);
std::string pick_upgrade_path(const std::vector<std::string>& paths, std::string_view client_id,
                              std::string_view endpoint_host);
bool usable_upgrade_path(std::string_view path);

// Adds the host part of `url` (lower case, no port, no brackets) to `names` unless empty or listed.
void push_url_host(std::vector<std::string>& names, std::string_view url);

// The block-list settings of a parsed document; never fails.
BlocklistSettings blocklist_settings(const nlohmann::json& doc);

}  // namespace ss::config
