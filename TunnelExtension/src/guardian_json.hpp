// The JSON helpers the Guardian work's files share: the core, the stored category mask, lists of
// texts and compact text.
#pragma once

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>
#include <SarnVPNKit/shared_defaults.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::tunnel::guardian_json {

using ojson = nlohmann::ordered_json;

inline kit::SarnSocketClient& core() { return kit::SarnSocketClient::shared(); }

inline std::int64_t lowBits(std::int64_t mask) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(mask) & 0xFFFF); }

inline std::int64_t storedMask(kit::SharedDefaults* store) {
  return store ? store->integerForKey(kit::GuardianMessage::categoriesOffKey) : 0;
}

// An array whose members are all texts, else empty.
template <typename Json>
Json textArray(const Json& document, std::string_view key) {
  if (!document.is_object()) return Json::array();
  const auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return Json::array();
  for (const auto& item : *it)
    if (!item.is_string()) return Json::array();
  return *it;
}

template <typename Json>
std::optional<std::string> compact(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace sarn::tunnel::guardian_json
