// SarnSocketClient's Guardian calls: the core's traffic policy, flow table and control notes.
#include "SarnVPNKit/sarn_socket_client.hpp"

#include "sarnsocket.h"

#include <nlohmann/json.hpp>

namespace sarn::kit {

void SarnSocketClient::setBlockingEnabled(bool on) const { ss_set_blocking_enabled(on ? 1 : 0); }

std::string SarnSocketClient::setBlocklist(std::string_view json) const {
  return take(ss_set_blocklist(c_arg(json).c_str()));
}

std::string SarnSocketClient::blockStatsJSON() const { return coreString(ss_get_block_stats); }

std::string SarnSocketClient::setUserRule(std::string_view host, std::string_view verdict) const {
  return take(ss_set_user_rule(c_arg(host).c_str(), c_arg(verdict).c_str()));
}

std::string SarnSocketClient::setUserRules(std::string_view json) const {
  return take(ss_set_user_rules(c_arg(json).c_str()));
}

std::string SarnSocketClient::userRulesJSON() const { return coreString(ss_get_user_rules); }

void SarnSocketClient::clearBlockHistory() const { ss_clear_block_history(); }

std::string SarnSocketClient::flowsJSON() const { return coreString(ss_get_flows); }

GuardianFlows SarnSocketClient::flows() const {
  return GuardianFlows::fromJSONText(flowsJSON()).value_or(GuardianFlows::empty());
}

void SarnSocketClient::clearFlows() const { ss_clear_flows(); }

std::string SarnSocketClient::setAutoRules(std::string_view json) const {
  return take(ss_set_auto_rules(c_arg(json).c_str()));
}

std::string SarnSocketClient::drainNotesJSON() const {
  std::string notes = coreString(ss_drain_notes);
  return notes.empty() ? "[]" : notes;
}

GuardianSnapshot SarnSocketClient::guardianSnapshot() const {
  const std::string stats = blockStatsJSON();
  return GuardianSnapshot::fromCore(stats, userRulesJSON());
}

std::string SarnSocketClient::setCategoriesOff(std::int64_t mask) const {
  nlohmann::json rules = nlohmann::json::parse(userRulesJSON(), nullptr, false);
  if (!rules.is_object()) rules = nlohmann::json::object();
  rules["categories_off"] = static_cast<std::uint16_t>(mask);
  std::string text;
  try {
    text = rules.dump();
  } catch (const nlohmann::json::exception&) {
    return "err:encode";
  }
  return take(ss_set_user_rules(text.c_str()));
}

}  // namespace sarn::kit
