// The exit simulator: a local stand-in for an exit server, for tests and benchmarks.
//
// It listens on a loopback address and, per connection:
//   1. reads the HTTP request up to its blank line (at most 8 KiB);
//   2. a request without "Upgrade: websocket" is a reachability probe: it answers `probe_reply` and
//      closes;
//   3. an upgrade request is answered with `upgrade_reply` (its segments written `segment_gap`
//      apart); an empty reply closes the connection without a byte; with `handshake` false the
//      connection closes after the reply;
//   4. it runs the Noise NK responder with its static key (or, with `wrong_key`, another one), reads
//      the hello (the first transport message) and hands the session to the handler.
// The default handler is the legacy exit: it reads the destination request (the next transport
// message), connects to that destination when `relay_allow` lists it, and relays raw bytes both ways
// (half-closes pass through). Destinations that are not listed are refused by closing the carrier.
//
// Knobs for tests: `silent` (accepts TCP, never reads or answers), `delay` (before every answer),
// `upgrade_reply`/`handshake` (bad replies), `wrong_key`, `garbage_after_hello`. The simulator runs on
// threads of its own, so a test may block on it while the code under test runs elsewhere.
#pragma once

#include "sarnsocket/config.hpp"
#include "sarnsocket/noise.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sarn::exitsim {

inline constexpr const char* kAcceptReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
inline constexpr const char* kProbeReply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One carrier after the hello: the Noise transport (frames of transport messages) and the hello text.
struct Session {
  std::unique_ptr<ss::noise::NoiseStream> transport;
  std::string hello;
  asio::ip::tcp::endpoint peer;
  // The simulator's I/O contexts in turn, for work that may run beside the carrier's thread.
  std::function<asio::any_io_executor()> next_executor;
};

// Serves one carrier; runs on the simulator's executor. The carrier closes when it returns. The
// handler object stays alive while the coroutine it returned runs, so a lambda may keep its state in
// its captures.
using Handler = std::function<asio::awaitable<void>(Session)>;

struct Destination {
  std::string host;  // compared as text, or as an address when both are IP literals
  std::uint16_t port = 0;
};

// True when `list` holds `d`.
bool allows(const std::vector<Destination>& list, const Destination& d);

// Names the exit dials at a fixed address instead of asking the system's resolver, so a test name
// such as "score.test" reaches a local server.
using NameMap = std::map<std::string, std::string>;
// The address text to dial for `host`: its mapped address, else the host itself.
const std::string& dial_host(const NameMap& names, const std::string& host);

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;                   // 0: any free port
  std::optional<ss::noise::KeyPair> key;    // generated when empty
  bool silent = false;
  std::chrono::milliseconds delay{0};
  std::vector<std::string> upgrade_reply{kAcceptReply};
  std::chrono::milliseconds segment_gap{30};
  bool handshake = true;
  bool wrong_key = false;
  bool garbage_after_hello = false;         // sends one frame that does not decrypt after the hello
  std::string probe_reply = kProbeReply;
  std::vector<Destination> relay_allow;
  NameMap names;                            // the legacy relay's name map
  Handler handler;                          // empty: the legacy relay with relay_allow and names
  unsigned workers = 1;
};

class ExitSim {
 public:
  // Binds and starts serving at once. Throws std::system_error when the address cannot be bound.
  explicit ExitSim(Options options = {});
  ~ExitSim();
  ExitSim(const ExitSim&) = delete;
  ExitSim& operator=(const ExitSim&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // The static public key clients must use (with `wrong_key`, not the one the simulator answers with).
  const ss::noise::Key& public_key() const { return key_.public_key; }
  // An endpoint for this simulator (host = address, sni = "exit.test", path = "/").
  ss::config::Endpoint endpoint(std::string sni = "exit.test", std::string path = "/") const;

  // Observations.
  std::size_t connections() const { return connections_.load(); }
  std::size_t probes() const { return probes_.load(); }
  std::size_t upgrades() const { return upgrades_.load(); }
  std::vector<std::string> hellos() const;
  std::vector<std::string> requests() const;  // the request texts received, in order
  // Blocks until `n` hellos arrived or `limit` passed; true when they did.
  bool wait_hellos(std::size_t n, std::chrono::milliseconds limit) const;

  // Stops listening and ends every connection. Also done by the destructor.
  void stop();

 private:
  struct Impl;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  Options options_;
  ss::noise::KeyPair key_;
  ss::noise::KeyPair answer_key_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0}, probes_{0}, upgrades_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> hellos_, requests_;
  std::unique_ptr<Impl> impl_;
};

// The legacy exit: destination request, then a raw relay to an allowed destination.
Handler legacy_relay(std::vector<Destination> allow, NameMap names = {});

// Parses a destination request (0x05, 01 + 4 | 04 + 16 | 03 + len + name, port big-endian).
std::optional<Destination> parse_destination_request(std::span<const std::uint8_t> message);

// Copies bytes both ways until both directions ended; an end of one side half-closes the other.
asio::awaitable<void> relay(ss::ByteStream& a, ss::ByteStream& b);

}  // namespace sarn::exitsim
