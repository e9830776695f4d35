// Frames of the tunnel daemon's control socket: a 4-byte big-endian length, then that many bytes of
// one UTF-8 JSON object. A length of 0 or above 1 MiB ends the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::platform::tunnel_control {

inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;

// Header and payload; none when the payload is empty or longer than kMaxFrameBytes.
std::optional<std::string> encodeFrame(std::string_view payload);
// For a frame written in place: `frame` holds kFrameHeaderBytes of room, then the payload; the
// header gets the payload's length. False (and `frame` unchanged) when encodeFrame would refuse it.
bool sealFrame(std::string& frame);

// Cuts a byte stream into frame payloads, whatever the reads' boundaries.
class FrameDecoder {
 public:
  // Appends every payload completed by `bytes` to `out`. False once a bad length was seen: the
  // payloads before it were still delivered, and the stream is to be closed.
  bool feed(std::span<const std::uint8_t> bytes, std::vector<std::string>& out);
  bool feed(std::string_view bytes, std::vector<std::string>& out) {
    return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
  }
  // A frame has begun (some of its header or payload arrived) but is not complete.
  bool partial() const { return headerHave_ > 0; }
  // Frames completed so far (a new partial frame began when this moved).
  std::uint64_t completed() const { return completed_; }
  bool failed() const { return failed_; }

 private:
  std::uint8_t header_[kFrameHeaderBytes] = {};
  std::size_t headerHave_ = 0;
  std::size_t want_ = 0;  // payload length once the header is complete
  std::string payload_;
  std::uint64_t completed_ = 0;
  bool failed_ = false;
};

}  // namespace sarn::platform::tunnel_control
