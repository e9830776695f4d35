// The firewall's records: what the app, the filter and the proxy share through the five firewall
// files. Plain values; their JSON form is in json.hpp. Dates are seconds since 1970, fractions kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::firewall {

// What happened to a flow: passed by a rule or an answer, refused, or passed without a decision.
enum class FWVerdict { allow, block, learned };

struct FWAppRule {
  // "default" and "auto" are C++ keywords: those two cases carry a trailing underscore.
  enum class Policy { default_, allow, ask, block };
  enum class Route { auto_, direct, vpn };
  static constexpr std::array<Policy, 4> allPolicies{Policy::default_, Policy::allow, Policy::ask, Policy::block};
  static constexpr std::array<Route, 3> allRoutes{Route::auto_, Route::direct, Route::vpn};

  // An app without an entry counts as these values.
  Policy policy = Policy::default_;
  Route route = Route::auto_;
  std::vector<std::string> allowHosts;
  std::vector<std::string> denyHosts;
  std::optional<std::string> name;

  friend bool operator==(const FWAppRule&, const FWAppRule&) = default;
};

struct FWRules {
  enum class Mode { learn, enforce };

  std::int64_t version = 1;
  Mode mode = Mode::learn;
  std::map<std::string, FWAppRule> apps;  // by app identity
  bool useProtectMode = true;
  std::optional<double> updatedAt;

  friend bool operator==(const FWRules&, const FWRules&) = default;
};

struct FWFlow {
  double at = 0;
  std::string app;
  std::int32_t pid = 0;
  std::string host;
  std::string address;
  std::int64_t port = 0;
  bool udp = false;
  FWVerdict verdict = FWVerdict::learned;
  std::string reason;

  // "<at>-<app>-<host>-<port>", with `at` as the shortest decimal that reads back to the same
  // double and ".0" after a whole value. Not stored.
  std::string id() const;

  friend bool operator==(const FWFlow&, const FWFlow&) = default;
};

struct FWFlows {
  static constexpr std::size_t kMaxFlows = 3000;

  std::vector<FWFlow> flows;  // oldest first
  double since = 0;

  // Adds a flow; the oldest ones leave beyond kMaxFlows.
  void append(FWFlow flow);

  friend bool operator==(const FWFlows&, const FWFlows&) = default;
};

struct FWAsk {
  std::string id;
  double at = 0;
  std::string app;
  std::int32_t pid = 0;
  std::string host;
  std::string address;
  std::int64_t port = 0;
  bool udp = false;

  friend bool operator==(const FWAsk&, const FWAsk&) = default;
};

struct FWAnswer {
  enum class Scope { once, host, app };

  std::string id;  // the FWAsk's
  FWVerdict verdict = FWVerdict::allow;
  Scope scope = Scope::once;

  friend bool operator==(const FWAnswer&, const FWAnswer&) = default;
};

struct FWAsks {
  std::vector<FWAsk> pending;     // in the order they were asked
  std::vector<FWAnswer> answers;  // not yet taken by the filter

  friend bool operator==(const FWAsks&, const FWAsks&) = default;
};

// Removes every pending question and every answer with this id, keeping the order of the rest.
void removeAsk(std::string_view id, FWAsks& asks);

struct FWProtectState {
  struct List {
    std::string id;
    std::string name;
    std::int64_t entries = 0;
    friend bool operator==(const List&, const List&) = default;
  };

  bool protectOnly = false;
  bool tunnelUp = false;
  std::vector<List> lists;
  std::int64_t pending = 0;
  std::int64_t scored = 0;
  std::optional<double> lastScoreAt;
  std::optional<std::string> lastError;
  double updatedAt = 0;
  std::optional<std::string> container;
  std::optional<double> rulesUpdatedAt;
  std::optional<std::string> rulesError;

  friend bool operator==(const FWProtectState&, const FWProtectState&) = default;
};

struct FWFirstParty {
  std::vector<std::string> entries;  // read with parseFirstPartyEntry (first_party.hpp)
  double updatedAt = 0;

  friend bool operator==(const FWFirstParty&, const FWFirstParty&) = default;
};

// The texts the files store for each enumeration, and back; none for a text outside the list.
std::string_view rawValue(FWVerdict v);
std::string_view rawValue(FWRules::Mode v);
std::string_view rawValue(FWAppRule::Policy v);
std::string_view rawValue(FWAppRule::Route v);
std::string_view rawValue(FWAnswer::Scope v);
template <typename Enum>
std::optional<Enum> fromRawValue(std::string_view text);
template <>
std::optional<FWVerdict> fromRawValue<FWVerdict>(std::string_view text);
template <>
std::optional<FWRules::Mode> fromRawValue<FWRules::Mode>(std::string_view text);
template <>
std::optional<FWAppRule::Policy> fromRawValue<FWAppRule::Policy>(std::string_view text);
template <>
std::optional<FWAppRule::Route> fromRawValue<FWAppRule::Route>(std::string_view text);
template <>
std::optional<FWAnswer::Scope> fromRawValue<FWAnswer::Scope>(std::string_view text);

}  // namespace sarn::firewall

// Hashes over every field, consistent with ==.
template <>
struct std::hash<sarn::firewall::FWAppRule> {
  std::size_t operator()(const sarn::firewall::FWAppRule& r) const noexcept;
};
template <>
struct std::hash<sarn::firewall::FWFlow> {
  std::size_t operator()(const sarn::firewall::FWFlow& f) const noexcept;
};
template <>
struct std::hash<sarn::firewall::FWAsk> {
  std::size_t operator()(const sarn::firewall::FWAsk& a) const noexcept;
};
template <>
struct std::hash<sarn::firewall::FWProtectState::List> {
  std::size_t operator()(const sarn::firewall::FWProtectState::List& l) const noexcept;
};
