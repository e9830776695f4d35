// The names the root daemon pins come from the settings store, which the app's user writes: the
// stored configuration and WireGuard profile (split at the first NUL byte), then the pin filter.
#include "TunnelExtension/daemon_support.hpp"

#include <platform/linux/hosts_pinning.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string config = input.substr(0, cut);
  const std::string profile = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  for (const auto& name : sarn::tunnel::exitNames(config, profile)) {
    if (name.empty()) std::abort();
    if (sarn::platform::linux_impl::plainHostName(name) &&
        name.find_first_of(" \t\r\n#") != std::string::npos)
      std::abort();
  }
  return 0;
}
