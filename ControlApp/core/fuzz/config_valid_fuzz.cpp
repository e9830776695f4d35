// The check an opened configuration passes before it is stored.
#include <sarnvpn/connection/config_fetch.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sarn::app::ConfigFetch::isValidConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
