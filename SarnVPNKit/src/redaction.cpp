#include <SarnVPNKit/redaction.hpp>

#include <nlohmann/json.hpp>

#include <vector>

namespace sarn::kit {

bool holdsPrivateKey(std::string_view settingsKey) {
  return settingsKey == "wgtcpConfig" || settingsKey == "wgtcp_profile_json";
}

std::string redactPrivateKeys(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object() && !doc.is_array()) return std::string(kRedacted);
  // An explicit stack: a deeply nested text must not exhaust the call stack.
  std::vector<nlohmann::json*> pending{&doc};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      for (auto& [key, value] : node->items()) {
        if (key == "private_key") value = kRedacted;
        else if (value.is_structured()) pending.push_back(&value);
      }
    } else if (node->is_array()) {
      for (auto& value : *node)
        if (value.is_structured()) pending.push_back(&value);
    }
  }
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::string(kRedacted);
  }
}

}  // namespace sarn::kit
