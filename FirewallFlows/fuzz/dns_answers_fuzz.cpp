// DNS messages as the snoop reads them; the first byte picks a few lookups afterwards.
#include <FirewallFlows/host_names.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  sarn::flows::HostNames names({.maxEntries = 16});
  const auto now = sarn::flows::HostNames::Clock::now();
  const std::span<const std::uint8_t> message(data + 1, size - 1);
  names.learnMessage(message, now);
  names.learnMessage(message, now + std::chrono::seconds(data[0]));
  // Every 4- and 16-byte window of the message is a candidate address.
  for (std::size_t i = 0; i + 16 <= message.size(); i += 1 + data[0] % 7) {
    (void)names.name(message.subspan(i, 4), now);
    (void)names.name(message.subspan(i, 16), now);
  }
  return 0;
}
