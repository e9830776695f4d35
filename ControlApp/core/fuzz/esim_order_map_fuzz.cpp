// The store rail's order map as a defaults file may hold it: any property list, decoded.
#include <sarnvpn/esim/esim_app_store.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = sarn::platform::plist::parse(std::span(data, size));
  const auto map = sarn::app::esim::ESimAppStore::decodeOrders(parsed.value);
  for (const auto& [key, value] : map) (void)sarn::app::esim::ESimAppStore::canonicalToken(key);
  return 0;
}
