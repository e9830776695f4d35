// Anti-replay window over transport counters.
#pragma once

#include "wgtcp/tunnel.hpp"

#include <algorithm>
#include <cstdint>

namespace wgtcp::wg::detail {

// Anti-replay window over transport counters (a ring of 64-bit blocks).
class ReplayWindow {
 public:
  // One block fewer than the ring holds, because the newest block is usually only partly used.
  // Every counter inside the window then still has its own block.
  static constexpr std::size_t kBlocks = REPLAY_WINDOW_BITS / 64;
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;
  enum class Verdict { Ok, Replayed, TooOld };

  // Changes nothing, so a counter can be tested before its packet is authenticated and recorded
  // with accept afterwards.
  Verdict check(std::uint64_t c) const {
    if (c >= REJECT_AFTER_MESSAGES) return Verdict::TooOld;
    if (c > last_) return Verdict::Ok;
    if (last_ - c >= kWindow) return Verdict::TooOld;
    if (bits_[(c >> 6) % kBlocks] >> (c & 63) & 1) return Verdict::Replayed;
    return Verdict::Ok;
  }
  void accept(std::uint64_t c) {
    if (c > last_) {
      std::uint64_t cur = last_ >> 6, next = c >> 6;
      std::uint64_t diff = std::min<std::uint64_t>(next - cur, kBlocks);
      // Clears the blocks being entered: going from 130 to 300 clears blocks 3 and 4. The cap
      // stops a large jump from clearing any block twice.
      for (std::uint64_t i = 1; i <= diff; ++i) bits_[(cur + i) % kBlocks] = 0;
      last_ = c;
    }
    bits_[(c >> 6) % kBlocks] |= std::uint64_t(1) << (c & 63);
  }

 private:
  std::uint64_t last_ = 0;
  std::uint64_t bits_[kBlocks] = {};
};

}  // namespace wgtcp::wg::detail
