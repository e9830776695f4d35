// The Guardian records that the tunnel core, the tunnel daemon and the app exchange: block events,
// the Guardian snapshot, and the core's flow report. The snapshot's own keys are camel case; events
// and flows keep the core's snake-case keys, inside the snapshot too.
//
// Integers in every reader are JSON numbers with an integral value within 64 bits (7 and 7.0, not
// 7.5 or 1e30). Own-form readers fail on a member of the wrong type; the assembly from the core's
// documents never fails and falls back member by member.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

struct GuardianEvent {
  std::string host;
  std::int64_t port = 0;
  std::string category;
  std::int64_t secsAgo = 0;
  std::optional<std::string> reason;
  std::int64_t bits = 0;
  bool refused = true;

  // host:port:secsAgo:refused; category, reason and bits do not enter it.
  std::string id() const;

  nlohmann::json toJSON() const;
  static std::optional<GuardianEvent> fromJSON(const nlohmann::json& j);
  // One entry of the core's block statistics "recent" list; none without a text "host".
  static std::optional<GuardianEvent> fromCoreStats(const nlohmann::json& entry);

  friend bool operator==(const GuardianEvent&, const GuardianEvent&) = default;
};

struct GuardianSnapshot {
  bool enabled = false;
  bool armed = false;
  std::int64_t sessionTotal = 0;
  std::map<std::string, std::int64_t> byCategory;
  std::vector<GuardianEvent> recent;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  // Filled by the tunnel daemon from the run's control notes; absent until then.
  std::optional<bool> capsAcknowledged;
  std::optional<bool> protectionEnabled;
  std::optional<std::string> protectionListVersion;
  std::optional<std::string> protectionFeedDate;

  GuardianSnapshot() = default;
  GuardianSnapshot(bool enabled, bool armed, std::int64_t sessionTotal, std::map<std::string, std::int64_t> byCategory,
                   std::vector<GuardianEvent> recent, std::vector<std::string> allow, std::vector<std::string> deny);

  static const GuardianSnapshot& empty();
  bool isProtected() const { return capsAcknowledged.value_or(false) && protectionEnabled.value_or(false); }

  nlohmann::json toJSON() const;
  // toJSON().dump(), byte for byte, without the tree: the app polls it every few seconds with up
  // to 200 events. None where dump would fail (a text that is not UTF-8).
  std::optional<std::string> toJSONText() const;
  static std::optional<GuardianSnapshot> fromJSON(const nlohmann::json& j);
  static std::optional<GuardianSnapshot> fromJSONText(std::string_view text);
  // Built from the core's block statistics and user rules texts; anything unreadable gives defaults.
  static GuardianSnapshot fromCore(std::string_view blockStatsJSON, std::string_view userRulesJSON);

  friend bool operator==(const GuardianSnapshot&, const GuardianSnapshot&) = default;
};

struct GuardianFlow {
  std::string host;
  std::vector<std::int64_t> ports;
  std::int64_t connections = 0;
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  std::int64_t firstSecsAgo = 0;
  std::int64_t lastSecsAgo = 0;
  std::int64_t blocked = 0;
  bool unusual = false;
  std::map<std::int64_t, std::int64_t> portBytes;
  std::int64_t udpConnections = 0;
  std::int64_t udpBytes = 0;
  std::map<std::int64_t, std::int64_t> udpPortBytes;
  std::int64_t openNow = 0;
  bool longLived = false;
  std::optional<std::string> cc;

  const std::string& id() const { return host; }
  // bytesUp + bytesDown + udpBytes, held at the 64-bit limits rather than overflowing.
  std::int64_t totalBytes() const;
  // The host is an IPv4 or IPv6 address literal (no brackets, port or zone).
  bool isAddress() const;

  nlohmann::json toJSON() const;
  static std::optional<GuardianFlow> fromJSON(const nlohmann::json& j);

  friend bool operator==(const GuardianFlow&, const GuardianFlow&) = default;
};

struct GuardianFlows {
  std::int64_t sinceSecs = 0;
  std::vector<GuardianFlow> flows;

  static const GuardianFlows& empty();

  nlohmann::json toJSON() const;
  static std::optional<GuardianFlows> fromJSON(const nlohmann::json& j);
  static std::optional<GuardianFlows> fromJSONText(std::string_view text);

  friend bool operator==(const GuardianFlows&, const GuardianFlows&) = default;
};

}  // namespace sarn::kit

template <>
struct std::hash<sarn::kit::GuardianEvent> {
  std::size_t operator()(const sarn::kit::GuardianEvent& e) const noexcept;
};
template <>
struct std::hash<sarn::kit::GuardianSnapshot> {
  std::size_t operator()(const sarn::kit::GuardianSnapshot& s) const noexcept;
};
template <>
struct std::hash<sarn::kit::GuardianFlow> {
  std::size_t operator()(const sarn::kit::GuardianFlow& f) const noexcept;
};
template <>
struct std::hash<sarn::kit::GuardianFlows> {
  std::size_t operator()(const sarn::kit::GuardianFlows& f) const noexcept;
};
