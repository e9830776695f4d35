// The WireGuard-over-TCP service: the main task that runs the carrier loop and the SOCKS5 front
// for one validated profile, and the start/stop lifecycle behind the wgtcp_ C functions.
#pragma once

#include "wgtcp/carrier_loop.hpp"
#include "wgtcp/config.hpp"
#include "wgtcp/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <runtime/oneshot.hpp>
#include <runtime/watch.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace sarn::rt {
class Runtime;
}

namespace wgtcp {

inline constexpr const char* kServiceLogTarget = "wgtcp_core";
inline constexpr const char* kFfiLogTarget = "wgtcp_core::ffi";

// Timing of the start sequence; production uses the defaults, tests shorten them.
struct ServiceOptions {
  std::chrono::milliseconds start_limit{15000};
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds shutdown_grace{2000};
  // Worker threads, each with a context of its own. The carrier loop and the SOCKS5 front's
  // tasks all run on the first: every window of the tunnel's TCP waits for its acknowledgement,
  // and a hop of a handler between threads (a futex wake-up) would lengthen that round trip.
  unsigned workers = 2;
  carrier::LoopOptions loop;
};
void set_service_options(ServiceOptions options);
ServiceOptions service_options();

// Builds the peer, the stack and the carrier from `config` and runs the carrier loop and the
// SOCKS5 listener until the shutdown signal fires (success) or the listener cannot bind.
asio::awaitable<Result<void>> run_service(Config config, sarn::rt::WatchReceiver<bool> shutdown,
                                          carrier::LoopOptions loop, sarn::rt::Runtime* runtime);

// run_service, logging a failure as "tunnel exited: <chain>". `finished` fires once everything
// run_service built (the user-space stack among it) is released.
asio::awaitable<void> service_task(Config config, sarn::rt::WatchReceiver<bool> shutdown, carrier::LoopOptions loop,
                                   sarn::rt::Runtime* runtime, sarn::rt::OneShotSender<bool> finished);

// The lifecycle behind the C functions. Texts are those the C functions return.
std::string start(const char* profile, std::uint16_t port);
void stop();
std::string status();
bool is_running();

}  // namespace wgtcp
