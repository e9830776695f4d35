/*
 * Ties the record enums to their stored texts and holds the small operations and hashes of the
 * records. One table per enum serves both directions, rawValue and fromRawValue, so a text cannot
 * differ between writing and reading. The hash functors pass those texts and the other fields to a
 * shared hasher.
 */
#include <FirewallModel/records.hpp>

#include <runtime/record_hash.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

namespace sarn::firewall {
namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [value, raw] : table)
    if (raw == text) return value;
  // An unknown text gives no value, and the JSON reader turns that into an error.
  return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view textOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [v, raw] : table)
    if (v == value) return raw;
  // A value absent from its table gives an empty text, which no table lists, so the record would
  // be written but not read back. A new enumerator therefore needs its pair below.
  return {};
}

// The count must equal the number of pairs: a larger one would add pairs with an empty text, and
// lookup would then accept "".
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

// For example "1700000000.0-com.app-example.org-443". The pid, address and protocol are not part
// of it, so flows that differ only there share an id.
std::string FWFlow::id() const {
  // Fixed notation keeps a date such as 1700000000 from turning into "1.7e+09".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, at, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(at);
  // Must run before the app is appended, as a dot or letter in its name would hide a missing
  // fraction.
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
  // Drops from the front, the flows appended first. A list already five over the limit loses six
  // here, not just one.
  if (flows.size() > kMaxFlows) flows.erase(flows.begin(), flows.begin() + static_cast<std::ptrdiff_t>(flows.size() - kMaxFlows));
}

// Takes out the question and its answers together; an unknown id changes nothing. `id` must not
// view a text inside `asks`, because erasing moves the elements it would point into.
void removeAsk(std::string_view id, FWAsks& asks) {
  std::erase_if(asks.pending, [&](const FWAsk& a) { return a.id == id; });
  std::erase_if(asks.answers, [&](const FWAnswer& a) { return a.id == id; });
}

}  // namespace sarn::firewall

using namespace sarn::firewall;
using sarn::rt::hashing::hashFields;

// Equal records must hash alike, so a field that equality ignores must not be added to these
// lists.
std::size_t std::hash<FWAppRule>::operator()(const FWAppRule& r) const noexcept {
  return hashFields(rawValue(r.policy), rawValue(r.route), r.allowHosts, r.denyHosts, r.name);
}

std::size_t std::hash<FWFlow>::operator()(const FWFlow& f) const noexcept {
  // Covers the pid, address, protocol, verdict and reason as well, so flows with the same id() can
  // still hash differently.
  return hashFields(f.at, f.app, f.pid, f.host, f.address, f.port, f.udp, rawValue(f.verdict), f.reason);
}

std::size_t std::hash<FWAsk>::operator()(const FWAsk& a) const noexcept {
  return hashFields(a.id, a.at, a.app, a.pid, a.host, a.address, a.port, a.udp);
}

std::size_t std::hash<FWProtectState::List>::operator()(const FWProtectState::List& l) const noexcept {
  return hashFields(l.id, l.name, l.entries);
}
