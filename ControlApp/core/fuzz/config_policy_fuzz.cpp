// ConfigPolicy's reading of a configuration text, with the snapshot's invariants.
#include <sarnvpn/connection/config_policy.hpp>

#include <algorithm>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto s = sarn::app::ConfigPolicy::parseText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s.transportOrder.empty()) __builtin_trap();
  for (const auto& t : s.transportOrder)
    if (t.empty() || std::any_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) __builtin_trap();
  for (const auto& [name, bit] : s.protectionCategories)
    if (bit < 0 || bit > 15) __builtin_trap();
  if (!std::is_sorted(s.serverRegions.begin(), s.serverRegions.end())) __builtin_trap();
  for (const auto& [id, label] : s.serverRegions)
    if (label.empty() && !id.empty()) __builtin_trap();
  return 0;
}
