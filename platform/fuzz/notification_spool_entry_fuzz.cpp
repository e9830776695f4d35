// The relay's reader of spool entries: any bytes are refused or read, and what is read writes back
// to text that reads as the same entry.
#include <platform/linux/notification_spool.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::platform::linux_impl;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto entry = parseSpoolEntry(bytes);
  if (!entry) return 0;
  const auto text = encodeSpoolEntry(*entry.value);
  // Re-encoding may only fail on size: members this version ignores no longer count.
  if (!text) return 0;
  const auto again = parseSpoolEntry(*text.value);
  if (!again || !(*again.value == *entry.value)) std::abort();
  (void)parseRelayStatus(bytes);
  return 0;
}
