// What the first packet of an outbound flow says about it: its two ends and its protocol.
#pragma once

#include <platform/process_inspector.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sarn::flows {

// The flow of an outbound IPv4 or IPv6 TCP or UDP packet (local = its source); none for a
// truncated, fragmented or malformed packet or another protocol.
std::optional<platform::FlowTuple> flowOfPacket(std::span<const std::uint8_t> packet, int outInterface = 0);

// The remote address as numeric text (IPv6 without brackets).
std::string remoteAddressText(const platform::FlowTuple& flow);

}  // namespace sarn::flows
