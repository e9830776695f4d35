// The test server's TUN device with the kernel's segmentation offload: one read returns a whole
// burst of a TCP connection (up to 64 KiB behind a virtio-net header) instead of one packet, and
// the server cuts it into the packets the tunnel carries. Reads per packet, not encryption, were
// what the server spent its time on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace wgtcp::server::tun {

// Bytes of the virtio-net header in front of every packet read from or written to the device.
inline constexpr std::size_t kVnetHeader = 10;

// Splits one read (virtio-net header, then the packet) into finished packets: TCP segments of at
// most the header's segment size with their own sequence numbers, lengths and checksums, or the
// one packet with its checksum completed. Calls `emit` for each (the span is valid during the
// call). False, emitting nothing, for a read it cannot take apart.
bool split(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& scratch,
           const std::function<void(std::span<const std::uint8_t>)>& emit);

}  // namespace wgtcp::server::tun
