#include <FirewallModel/records.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

namespace sarn::firewall {
namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [value, raw] : table)
    if (raw == text) return value;
  return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view textOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [v, raw] : table)
    if (v == value) return raw;
  return {};
}

constexpr std::array<std::pair<FWVerdict, std::string_view>, 3> kVerdicts{
    {{FWVerdict::allow, "allow"}, {FWVerdict::block, "block"}, {FWVerdict::learned, "learned"}}};
constexpr std::array<std::pair<FWRules::Mode, std::string_view>, 2> kModes{
    {{FWRules::Mode::learn, "learn"}, {FWRules::Mode::enforce, "enforce"}}};
constexpr std::array<std::pair<FWAppRule::Policy, std::string_view>, 4> kPolicies{
    {{FWAppRule::Policy::default_, "default"},
     {FWAppRule::Policy::allow, "allow"},
     {FWAppRule::Policy::ask, "ask"},
     {FWAppRule::Policy::block, "block"}}};
constexpr std::array<std::pair<FWAppRule::Route, std::string_view>, 3> kRoutes{
    {{FWAppRule::Route::auto_, "auto"}, {FWAppRule::Route::direct, "direct"}, {FWAppRule::Route::vpn, "vpn"}}};
constexpr std::array<std::pair<FWAnswer::Scope, std::string_view>, 3> kScopes{
    {{FWAnswer::Scope::once, "once"}, {FWAnswer::Scope::host, "host"}, {FWAnswer::Scope::app, "app"}}};

// Folds one more value into a running hash.
template <typename T>
void mix(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void mixHosts(std::size_t& seed, const std::vector<std::string>& hosts) {
  mix(seed, hosts.size());
  for (const auto& h : hosts) mix(seed, h);
}

}  // namespace

std::string_view rawValue(FWVerdict v) { return textOf(kVerdicts, v); }
std::string_view rawValue(FWRules::Mode v) { return textOf(kModes, v); }
std::string_view rawValue(FWAppRule::Policy v) { return textOf(kPolicies, v); }
std::string_view rawValue(FWAppRule::Route v) { return textOf(kRoutes, v); }
std::string_view rawValue(FWAnswer::Scope v) { return textOf(kScopes, v); }

template <>
std::optional<FWVerdict> fromRawValue<FWVerdict>(std::string_view text) {
  return lookup(kVerdicts, text);
}
template <>
std::optional<FWRules::Mode> fromRawValue<FWRules::Mode>(std::string_view text) {
  return lookup(kModes, text);
}
template <>
std::optional<FWAppRule::Policy> fromRawValue<FWAppRule::Policy>(std::string_view text) {
  return lookup(kPolicies, text);
}
template <>
std::optional<FWAppRule::Route> fromRawValue<FWAppRule::Route>(std::string_view text) {
  return lookup(kRoutes, text);
}
template <>
std::optional<FWAnswer::Scope> fromRawValue<FWAnswer::Scope>(std::string_view text) {
  return lookup(kScopes, text);
}

std::string FWFlow::id() const {
  // Fixed notation keeps a date such as 1700000000 from turning into "1.7e+09".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, at, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(at);
  if (out.find_first_of(".na") == std::string::npos) out += ".0";  // whole; "nan" and "inf" stay as they are
  out += '-';
  out += app;
  out += '-';
  out += host;
  out += '-';
  out += std::to_string(port);
  return out;
}

void FWFlows::append(FWFlow flow) {
  flows.push_back(std::move(flow));
  if (flows.size() > kMaxFlows) flows.erase(flows.begin(), flows.begin() + static_cast<std::ptrdiff_t>(flows.size() - kMaxFlows));
}

void removeAsk(std::string_view id, FWAsks& asks) {
  std::erase_if(asks.pending, [&](const FWAsk& a) { return a.id == id; });
  std::erase_if(asks.answers, [&](const FWAnswer& a) { return a.id == id; });
}

}  // namespace sarn::firewall

using namespace sarn::firewall;

std::size_t std::hash<FWAppRule>::operator()(const FWAppRule& r) const noexcept {
  std::size_t seed = 0;
  mix(seed, rawValue(r.policy));
  mix(seed, rawValue(r.route));
  mixHosts(seed, r.allowHosts);
  mixHosts(seed, r.denyHosts);
  mix(seed, r.name);
  return seed;
}

std::size_t std::hash<FWFlow>::operator()(const FWFlow& f) const noexcept {
  std::size_t seed = 0;
  mix(seed, f.at);
  mix(seed, f.app);
  mix(seed, f.pid);
  mix(seed, f.host);
  mix(seed, f.address);
  mix(seed, f.port);
  mix(seed, f.udp);
  mix(seed, rawValue(f.verdict));
  mix(seed, f.reason);
  return seed;
}

std::size_t std::hash<FWAsk>::operator()(const FWAsk& a) const noexcept {
  std::size_t seed = 0;
  mix(seed, a.id);
  mix(seed, a.at);
  mix(seed, a.app);
  mix(seed, a.pid);
  mix(seed, a.host);
  mix(seed, a.address);
  mix(seed, a.port);
  mix(seed, a.udp);
  return seed;
}

std::size_t std::hash<FWProtectState::List>::operator()(const FWProtectState::List& l) const noexcept {
  std::size_t seed = 0;
  mix(seed, l.id);
  mix(seed, l.name);
  mix(seed, l.entries);
  return seed;
}
