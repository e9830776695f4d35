/*
 * Puts a four-byte big-endian length before a payload, and cuts such frames back out of a byte
 * stream that may be split anywhere. Both sides accept payloads of 1 to kMaxFrameBytes bytes.
 * FrameDecoder keeps a partial header or payload between feed calls; after a bad length it refuses
 * further input.
 */
#include <platform/tunnel_control/frame.hpp>

#include <algorithm>

namespace sarn::platform::tunnel_control {

std::optional<std::string> encodeFrame(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxFrameBytes) return std::nullopt;
  std::string out(kFrameHeaderBytes, '\0');
  out.reserve(kFrameHeaderBytes + payload.size());
  out.append(payload);
  sealFrame(out);
  return out;
}

bool sealFrame(std::string& frame) {
  if (frame.size() <= kFrameHeaderBytes || frame.size() - kFrameHeaderBytes > kMaxFrameBytes) return false;
  // A payload of 300 bytes gets the header 00 00 01 2C.
  const auto n = static_cast<std::uint32_t>(frame.size() - kFrameHeaderBytes);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return true;
}

bool FrameDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<std::string>& out) {
  if (failed_) return false;
  while (!bytes.empty()) {
    if (headerHave_ < kFrameHeaderBytes) {
      const std::size_t take = std::min(kFrameHeaderBytes - headerHave_, bytes.size());
      std::copy_n(bytes.begin(), take, header_ + headerHave_);
      headerHave_ += take;
      bytes = bytes.subspan(take);
      if (headerHave_ < kFrameHeaderBytes) break;
      want_ = (std::size_t{header_[0]} << 24) | (std::size_t{header_[1]} << 16) | (std::size_t{header_[2]} << 8) |
              std::size_t{header_[3]};
      // Frames completed earlier in this call stay in `out`.
      if (want_ == 0 || want_ > kMaxFrameBytes) {
        failed_ = true;
        return false;
      }
      payload_.clear();
      // The length is just a claim so far, so at most 64 KiB is set aside before payload bytes
      // arrive.
      payload_.reserve(std::min(want_, std::size_t{64 * 1024}));
    }
    const std::size_t take = std::min(want_ - payload_.size(), bytes.size());
    payload_.append(reinterpret_cast<const char*>(bytes.data()), take);
    bytes = bytes.subspan(take);
    if (payload_.size() == want_) {
      out.push_back(std::move(payload_));
      // A moved-from string has unspecified content, so a fresh one is assigned.
      payload_ = std::string();
      headerHave_ = 0;
      want_ = 0;
      ++completed_;
    }
  }
  return true;
}

}  // namespace sarn::platform::tunnel_control
