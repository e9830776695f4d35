// The tunnel's byte counters as the "get-stats" reply carries them, and what the controller makes of
// successive samples: per-second rates and session totals.
#pragma once

#include <platform/tunnel_control/protocol.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sarn::app {

struct TunnelCounters {
  std::uint64_t tx = 0;  // bytes sent: upload
  std::uint64_t rx = 0;  // bytes received: download
  friend bool operator==(const TunnelCounters&, const TunnelCounters&) = default;
};

// A JSON object whose "tx" and "rx" are integers from 0 to 2^64-1; none for anything else (no
// reply, not JSON, not an object, a member missing, of another type, negative or fractional).
std::optional<TunnelCounters> parseStatsReply(std::span<const std::uint8_t> reply);

// The session's figures: `base` is the first sample, `last` the previous one.
struct StatsSession {
  std::optional<TunnelCounters> base;
  TunnelCounters last;

  struct Figures {
    std::uint64_t txDelta = 0, rxDelta = 0;      // since the previous sample; 0 when a counter went back
    std::uint64_t sessionTx = 0, sessionRx = 0;  // since the first sample; 0 while below it
  };
  // Takes a sample (the first one becomes the base).
  Figures apply(TunnelCounters sample);
};

// "<byte count>/s", the byte count in the binary style.
std::string rateText(std::uint64_t bytesPerSecond);

}  // namespace sarn::app
