// The connection state every view shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

struct VpnState {
  enum class Kind { error, disconnected, connecting, connected, disconnecting };
  Kind kind = Kind::disconnected;
  std::string errorText;  // what the user is shown in the error state

  static VpnState error(std::string text) { return {Kind::error, std::move(text)}; }
  static VpnState disconnected() { return {Kind::disconnected, {}}; }
  static VpnState connecting() { return {Kind::connecting, {}}; }
  static VpnState connected() { return {Kind::connected, {}}; }
  static VpnState disconnecting() { return {Kind::disconnecting, {}}; }

  bool is(Kind k) const { return kind == k; }
  friend bool operator==(const VpnState&, const VpnState&) = default;

  // "error", "disconnected", "connecting", "connected", "disconnecting": how views name the kinds.
  static std::string_view name(Kind k) {
    switch (k) {
      case Kind::error: return "error";
      case Kind::connecting: return "connecting";
      case Kind::connected: return "connected";
      case Kind::disconnecting: return "disconnecting";
      case Kind::disconnected: break;
    }
    return "disconnected";
  }
  static std::optional<Kind> kindNamed(std::string_view name) {
    for (Kind k : {Kind::error, Kind::disconnected, Kind::connecting, Kind::connected, Kind::disconnecting})
      if (VpnState::name(k) == name) return k;
    return std::nullopt;
  }
};

}  // namespace sarn::app
