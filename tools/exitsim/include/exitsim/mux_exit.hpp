// The multiplexed side of the exit simulator: after a "MUX2|" hello it runs a Yamux session in the
// server role. A hello offering capabilities is acknowledged by opening control stream(s) that
// start with the acknowledgement byte; the frames the core writes there are recorded and tests can
// send notes back. Streams the core opens are stream requests: length (u16 big-endian), destination
// header, flags byte on a protected carrier; the exit answers with a verdict (protected carriers
// only), the 10-byte reply, and relays to an allowed destination. The stream request 05 FD opens a
// UDP association: length-framed SOCKS5 UDP datagrams both ways, relayed through a UDP socket at the
// exit to allowed destinations (answers carry their source as the datagram's address). A "META|"
// hello falls back to the legacy relay.
#pragma once

#include "exitsim/exitsim.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sarn::exitsim {

struct StreamRequest {
  Destination destination;
  std::optional<std::uint8_t> flags;
  std::vector<std::uint8_t> header;  // the bytes after the length, flags byte included
};

struct MuxExitOptions {
  bool ack = true;                          // acknowledge a capability hello
  std::uint8_t ack_byte = 0xC0;             // first byte written on each control stream
  std::chrono::milliseconds ack_delay{0};   // before the control streams are opened
  int control_streams = 1;                  // control streams opened per acknowledged carrier
  bool open_stream_without_caps = false;    // open (and write on) a stream on a carrier without caps
  std::vector<Destination> relay_allow;     // CONNECT destinations relayed (others get 05 05), and
                                            // UDP destinations (datagrams to others are dropped)
  NameMap names;                            // names dialled at fixed addresses
  // Verdict bytes for a stream request on a protected carrier (default: 00, accepted); a UDP
  // association asks with destination "udp":0 and flags 0.
  std::function<std::vector<std::uint8_t>(const Destination&, std::uint8_t flags)> verdict;
  // Called with each CONNECT stream request as it arrives (on any of the simulator's threads).
  std::function<void(const StreamRequest&)> on_request;
};

class MuxExit {
 public:
  explicit MuxExit(MuxExitOptions options = {});
  ~MuxExit();
  MuxExit(const MuxExit&) = delete;
  MuxExit& operator=(const MuxExit&) = delete;

  // The handler to put into Options::handler. Call drop_all() before the simulator goes away.
  Handler handler();

  std::size_t carriers() const;       // carriers served so far
  std::size_t open_carriers() const;  // carriers whose connection is still up
  std::vector<StreamRequest> requests() const;  // CONNECT stream requests
  std::size_t udp_associations() const;          // UDP association requests received
  // Control streams opened so far, in order, and the texts of the frames received on each.
  std::size_t control_streams() const;
  std::vector<std::string> control_frames(std::size_t stream) const;
  // Raw bytes received on control stream `stream` (frames as they came, lengths included).
  std::vector<std::uint8_t> control_bytes(std::size_t stream) const;
  bool wait_control_frames(std::size_t stream, std::size_t n, std::chrono::milliseconds limit) const;
  // True once control stream `stream` was ended by the core (end or reset).
  bool control_ended(std::size_t stream) const;
  bool wait_control_ended(std::size_t stream, std::chrono::milliseconds limit) const;
  // Writes raw bytes (e.g. a frame: u16 little-endian length + text) on control stream `stream`;
  // blocks until written. False when the stream is gone.
  bool send_control(std::size_t stream, std::vector<std::uint8_t> bytes);
  static std::vector<std::uint8_t> frame(std::string_view text);
  // The stream opened on a carrier without capabilities: true once the core closed it.
  bool wait_uninvited_closed(std::chrono::milliseconds limit) const;
  // Ends every carrier's Yamux session (the carriers close).
  void drop_all();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sarn::exitsim
