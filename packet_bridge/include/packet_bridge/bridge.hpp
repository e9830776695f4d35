// The bridge run behind the C entry points, with what tests and hosts need beyond them.
#pragma once

#include "packet_bridge/tcp_nat.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sarn::bridge {

struct RunOptions {
  NatTimeouts nat;
  std::chrono::milliseconds udp_idle{60'000};       // a UDP association with no traffic is closed
  std::chrono::milliseconds socks_handshake{10'000};  // connect plus SOCKS5 negotiation
  std::chrono::milliseconds tick{500};              // how often the timeouts are checked
  bool splice = true;  // relay TCP through pipes (no copy); else, or when out of descriptors, buffers
};

struct Stats {
  uint64_t tx_packets = 0, tx_bytes = 0;  // read from the TUN: the user's upload
  uint64_t rx_packets = 0, rx_bytes = 0;  // written to the TUN: the download
};

// Packets read from the TUN that the bridge did not carry, and flows it had to give up.
struct DropStats {
  uint64_t truncated = 0, malformed = 0, fragment = 0, unsupported = 0;
  uint64_t own_address = 0;   // addressed to the bridge's own addresses
  uint64_t no_flow = 0;       // TCP segment of no known flow (answered with a reset)
  uint64_t unmapped = 0;      // to a mapped address that stands for no name (any more)
  uint64_t table_full = 0;    // no fake port or association left
  uint64_t socks_failed = 0;  // the SOCKS5 server refused, vanished or timed out
  uint64_t udp_dropped = 0;   // UDP datagrams lost on a queue or a malformed relay reply
  uint64_t write_failed = 0;  // TUN writes that failed
};

// The stop of one bridge run, made by the caller before it starts the thread that runs the bridge:
//
//   StopHandle stop;
//   std::thread t([&] { run(config, tun_fd, stop); });
//   ...
//   stop.request_stop();  // any thread, any moment: before run() began, during its start-up or later
//   t.join();             // returns promptly
//
// A stop is never lost: requested before the run starts, the run returns 0 without touching the
// device. Copies share one state; a handle serves one run (once stopped it stays stopped).
class StopHandle {
 public:
  StopHandle();
  void request_stop() const;
  bool stop_requested() const;

  // Used by the run: `fd` (an eventfd) is written when the stop comes. False when the stop was
  // requested already, then nothing is attached.
  bool attach(int fd) const;
  void detach() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs a bridge on the calling thread until `stop` (or quit()) or a failure. Returns 0 once
// stopped, -1 when the bridge cannot run; then `error` (when given) says why, and last_error()
// keeps it. One bridge runs per process at a time.
int run(std::string_view config, int tun_fd, const StopHandle& stop, const RunOptions& options = {},
        std::string* error = nullptr);
// The same with a handle of its own, stopped only through quit().
int run(std::string_view config, int tun_fd, const RunOptions& options = {}, std::string* error = nullptr);
// Stops the run in progress, if any (what hev_socks5_tunnel_quit does).
void quit();
bool running();
Stats stats();
DropStats drop_stats();
std::string last_error();

}  // namespace sarn::bridge
