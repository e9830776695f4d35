// The core and its lifecycle: start (plan, policy, runtime thread "ss-http", bounded wait for the
// outcome), the main task (race, bind the local front, accept loop) and stop, which waits (bounded)
// for the runtime thread to end: every such thread is owned by its core and joined.
//
// Runs are told apart by a generation: each start takes a new one, and a run writes the running
// flag, port and active carrier only while it is still the current run and was not cancelled. A
// start that times out, or a stop that lands while a run is still racing, cancels that run: it never
// starts serving. Starts are serialised.
#pragma once

#include "sarnsocket/config.hpp"
#include "sarnsocket/core_state.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ss::core {

// The start result: the carrier label ("http:" + endpoint label) or the failure text.
struct StartResult {
  std::optional<std::string> carrier;
  std::string error;
  bool ok() const { return carrier.has_value(); }
};

// The slow constants of a start; production uses the defaults, tests scale them down.
struct Timing {
  std::chrono::milliseconds start_wait{90000};
  std::chrono::steady_clock::duration race_budget = std::chrono::seconds(60);
  std::chrono::steady_clock::duration attempt_window = std::chrono::seconds(32);
  // How long a stop waits for the run's thread to end (its run time's own shutdown takes at most 5 s).
  std::chrono::milliseconds stop_wait{10000};
};

// The endpoint race: the winning index in plan.endpoints, or none. The default is select::race.
using RaceFn = std::function<asio::awaitable<std::optional<std::size_t>>(
    std::chrono::steady_clock::duration budget, std::chrono::steady_clock::duration window,
    config::EndpointPlan plan, std::string tz, std::string cid)>;

// The local SOCKS5 front of one run: made once the run serves, then asked to serve every accepted
// connection. Runs use socks5::make_front unless a factory is installed (tests); a factory that gives
// no front makes the run close every connection at once.
class Front {
 public:
  virtual ~Front() = default;
  // Serves one client until its session ends; a session's faults stay inside it.
  virtual asio::awaitable<void> serve_client(asio::ip::tcp::socket client) = 0;
  // The context the next connection's session would end up on, when the front knows it (the
  // thread of the carrier it would use); none lets the run spread sessions over its threads.
  virtual std::optional<asio::any_io_executor> session_executor() { return std::nullopt; }
};
// Arguments: the run's plan, the index of the winning endpoint, the bound local port.
using FrontFactory =
    std::function<std::shared_ptr<Front>(const config::EndpointPlan& plan, std::size_t active, std::uint16_t port)>;

// The tunnel core: its state and its runs. The C layer owns the one core of a process
// (process_core); the areas a run makes (race, front, pool, refresh task) get the state from it.
class Core {
 public:
  Core();
  // Stops the current run and waits (bounded) for every runtime thread; a thread stuck past every
  // bound is left behind rather than hang the unload.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  CoreState& state() { return *state_; }

  StartResult start(std::uint16_t preferred_port);
  void stop();

  void set_timing(Timing timing);
  Timing timing() const;
  // An empty function restores the default.
  void set_race(RaceFn race);
  void set_front_factory(FrontFactory factory);

  // Blocks until every runtime thread started so far has ended, at most `limit`, and joins those
  // that did; true when idle. (A stop already waits up to Timing::stop_wait.)
  bool wait_idle(std::chrono::milliseconds limit);
  // Runtime threads alive now.
  std::size_t live_runs();

 private:
  struct Runs;  // the runs, their threads and their shutdown signal (lifecycle.cpp)
  std::shared_ptr<CoreState> state_;
  std::unique_ptr<Runs> runs_;
};

// The core of this process, which the C interfaces (sarnsocket.h and its JNI twin) drive: made on
// first use, stopped and destroyed when the library unloads. Defined by the C layer (ffi.cpp).
Core& process_core();

// Wires the modules of the core to each other once (policy publications to the control channel,
// the control channel's policy hooks). Every entry point calls it.
void wire_modules();

}  // namespace ss::core
