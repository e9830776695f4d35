// The connection state every view shows.
#pragma once

#include <string>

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
};

}  // namespace sarn::app
