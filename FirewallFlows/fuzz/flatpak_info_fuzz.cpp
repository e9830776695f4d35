// Sandbox descriptions as a process may write them.
#include <FirewallFlows/flatpak_info.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto id = sarn::flows::flatpakAppId(std::string_view(reinterpret_cast<const char*>(data), size));
  if (id && (id->empty() || id->size() > 255)) __builtin_trap();
  return 0;
}
