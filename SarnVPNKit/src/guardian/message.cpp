/*
 * Builds the Guardian's text messages, each a fixed prefix, a colon and a payload, and holds two
 * helpers for JSON values: one reads a timestamp, the other compares the allow and deny lists of
 * two documents without regard to order or repeats.
 */
#include <SarnVPNKit/guardian/message.hpp>

#include <nlohmann/json.hpp>

#include <set>

namespace sarn::kit {
namespace {

std::set<std::string> hostSet(const nlohmann::json& doc, const char* key) {
  std::set<std::string> out;
  if (!doc.is_object()) return out;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    // One item that is not a text empties the whole list, not just that item.
    if (!item.is_string()) return {};
    out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string GuardianMessage::rule(std::string_view verdict, std::string_view host) {
  return "guardian-rule:" + std::string(verdict) + ":" + std::string(host);
}

std::string GuardianMessage::rules(std::string_view json) { return "guardian-rules:" + std::string(json); }

std::string GuardianMessage::enabled(bool on) { return on ? "guardian-enabled:1" : "guardian-enabled:0"; }

std::string GuardianMessage::categoriesOff(std::int64_t mask) {
  // Only the low 16 bits go out: 65537 is sent as "1".
  return "guardian-categories:" + std::to_string(static_cast<std::uint16_t>(mask));
}

std::optional<double> GuardianMessage::updatedSeconds(const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  // Written as a negation so that NaN is refused too.
  if (!(d > 0)) return std::nullopt;
  // Above 1e12 the value is taken as milliseconds: 1700000000000 gives 1700000000.
  return d > 1e12 ? d / 1000 : d;
}

bool GuardianMessage::sameLists(const nlohmann::json& a, const nlohmann::json& b) {
  return hostSet(a, "allow") == hostSet(b, "allow") && hostSet(a, "deny") == hostSet(b, "deny");
}

}  // namespace sarn::kit
