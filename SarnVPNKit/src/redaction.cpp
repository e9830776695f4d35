/*
 * Keeps key material out of JSON text that is to be shown or stored. redactPrivateKeys masks each
 * private_key value at whatever depth it finds it and returns only the marker when it cannot
 * process the document. publicWgtcpProfile deletes both kinds of key from a profile instead, and
 * removeWgtcpSecrets uses it to clean the stored setting.
 */
#include <SarnVPNKit/redaction.hpp>

#include <SarnVPNKit/shared_defaults.hpp>

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace sarn::kit {
namespace {

constexpr std::size_t kMaxDepth = 64;

bool namesSecret(std::string_view text) {
  return text.find("private_key") != std::string_view::npos || text.find("preshared_key") != std::string_view::npos;
}

}  // namespace

bool holdsPrivateKey(std::string_view settingsKey) {
  return settingsKey == "wgtcpConfig" || settingsKey == "wgtcp_profile_json";
}

std::string redactPrivateKeys(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  // Text that does not parse cannot be searched for keys, so all of it is replaced.
  if (!doc.is_object() && !doc.is_array()) return std::string(kRedacted);
  // An explicit stack, and no output for a depth that writing it out would need a deep stack for.
  std::vector<std::pair<nlohmann::json*, std::size_t>> pending{{&doc, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxDepth) return std::string(kRedacted);
    if (node->is_object()) {
      for (auto& [key, value] : node->items()) {
        // The whole value is replaced whatever its type, so there is no need to look inside it.
        if (key == "private_key") value = kRedacted;
        else if (value.is_structured()) pending.emplace_back(&value, depth + 1);
      }
    } else if (node->is_array()) {
      for (auto& value : *node)
        if (value.is_structured()) pending.emplace_back(&value, depth + 1);
    }
  }
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::string(kRedacted);
  }
}

std::optional<std::string> publicWgtcpProfile(std::string_view profileJson) {
  auto doc = nlohmann::json::parse(profileJson, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // Erases at the top level only; the text search after dump() catches the names anywhere deeper.
  doc.erase("private_key");
  doc.erase("preshared_key");
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A secret under another name or deeper inside: nothing of it goes to the shared settings.
  if (namesSecret(text)) return std::nullopt;
  return text;
}

bool removeWgtcpSecrets(SharedDefaults& store) {
  const auto text = store.stringForKey("wgtcpConfig");
  if (!text || !namesSecret(*text)) return false;
  // A profile that cannot be cleaned is removed entirely. Either way the names are gone, so a
  // second call finds nothing to do.
  if (auto open = publicWgtcpProfile(*text)) store.setObject(Object(std::move(*open)), "wgtcpConfig");
  else store.removeObjectForKey("wgtcpConfig");
  return true;
}

}  // namespace sarn::kit
