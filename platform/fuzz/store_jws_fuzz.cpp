// The signed-transaction reader on arbitrary text: checked with a fixed key and read unchecked.
#include <platform/app_store.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string key(32, '\x11');
  if (auto payload = sarn::platform::verifiedJWSPayload(text, key)) (void)sarn::platform::storeTransaction(*payload);
  if (auto payload = sarn::platform::unverifiedJWSPayload(text)) (void)sarn::platform::storeTransaction(*payload);
  return 0;
}
