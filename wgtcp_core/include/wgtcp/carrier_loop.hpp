// The carrier loop: keeps the one TCP connection to the server, sends a handshake initiation on
// each, and moves WireGuard messages between it, the peer, the user-space stack and the streams.
// When the connection fails it logs why, backs off (0.5 s doubling to 30 s) and dials again; the
// Carrier with its streams, stack and peer survives every outage.
#pragma once

#include "wgtcp/carrier.hpp"

#include <asio/awaitable.hpp>
#include <runtime/clock.hpp>

#include <chrono>
#include <memory>

namespace sarn::rt {
class Runtime;
}

namespace wgtcp::carrier {

inline constexpr const char* kLogTarget = "sarnsocket_wgtcp::carrier";

struct LoopOptions {
  // Back-off sleeps, the connect limit, the ticks and the stack's clock.
  std::shared_ptr<sarn::rt::Clock> clock = sarn::rt::steady_clock();
  sarn::rt::Clock::duration connect_limit = std::chrono::seconds(10);
  sarn::rt::Clock::duration first_backoff = std::chrono::milliseconds(500);
  sarn::rt::Clock::duration max_backoff = std::chrono::seconds(30);
  sarn::rt::Clock::duration timer_tick = std::chrono::milliseconds(250);
  sarn::rt::Clock::duration stack_tick = std::chrono::milliseconds(10);
  // A server that stops reading would otherwise block the loop (and the WireGuard timers that
  // would notice) forever; a write that takes longer ends the carrier.
  sarn::rt::Clock::duration write_limit = std::chrono::seconds(30);
  // A window's worth of records (a little over 64 KiB) in one read.
  std::size_t read_buffer = 131072;
  // Runs a protect hook's call off the loop (the service sets it); without one the hook runs inline.
  sarn::rt::Runtime* runtime = nullptr;
};

// Runs until the awaiting task is cancelled or destroyed; never completes on its own. Run it on a
// strand: all carrier state is touched from this task alone.
asio::awaitable<void> run(Carrier carrier, LoopOptions options = {});

}  // namespace wgtcp::carrier
