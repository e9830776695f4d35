// Packets as the filter's queue and log group hand them over: the flow's facts and DNS answers.
#include <FirewallFlows/flow_packet.hpp>
#include <FirewallFlows/host_names.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto flow = sarn::flows::flowOfPacket(bytes, 1)) (void)sarn::flows::remoteAddressText(*flow);
  sarn::flows::HostNames names({.maxEntries = 8});
  const auto now = sarn::flows::HostNames::Clock::now();
  names.learnPacket(bytes, now);
  if (size >= 4) (void)names.name(bytes.first(4), now);
  return 0;
}
