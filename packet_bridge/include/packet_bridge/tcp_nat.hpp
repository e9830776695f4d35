// The translation table that lets the kernel's own TCP stack terminate the flows read from the TUN.
// A flow app:port -> remote:port is rewritten to fake:N -> own:listen_port, so the bridge's listener
// accepts it, and the listener's replies fake:N <- own:listen_port are rewritten back to
// remote:port -> app:port. The fake port N names the flow when the listener accepts it.
#pragma once

#include "packet_bridge/packet.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace sarn::bridge {

using Clock = std::chrono::steady_clock;

struct NatTimeouts {
  // A flow that never reached the listener's accept, or that went quiet without a live relay.
  std::chrono::milliseconds unaccepted{30'000};
  // After both FINs or a reset: long enough for the last ACKs and retransmitted FINs.
  std::chrono::milliseconds closed{10'000};
  // After the relay ended without the packets showing a close (e.g. a lost FIN).
  std::chrono::milliseconds relay_gone{60'000};
};

class TcpNat {
 public:
  struct Entry {
    FlowKey app;  // the flow as the application sent it (src = app, dst = remote)
    uint16_t fake_port = 0;
    bool fin_from_app = false;
    bool fin_from_listener = false;
    bool reset = false;
    bool relay_live = false;  // the listener accepted it and the relay still runs
    bool relay_done = false;
    Clock::time_point last;
    bool closed() const { return reset || (fin_from_app && fin_from_listener); }
  };

  TcpNat(IpAddr own, IpAddr fake, uint16_t listen_port, uint16_t first_port = 1024, uint16_t last_port = 65535);

  const IpAddr& own() const { return own_; }
  const IpAddr& fake() const { return fake_; }
  uint16_t listen_port() const { return listen_port_; }

  Entry* find_app(const FlowKey& k);
  Entry* find_fake(uint16_t port);
  // A new entry for `k` (replacing a closed one); nullptr when every fake port is taken.
  Entry* create(const FlowKey& k, Clock::time_point now);
  void erase(Entry* e);
  // Removes entries whose time is up; returns how many.
  size_t sweep(Clock::time_point now, const NatTimeouts& t);
  size_t size() const { return by_port_.size(); }

 private:
  IpAddr own_, fake_;
  uint16_t listen_port_;
  uint16_t first_port_, last_port_, cursor_;
  std::unordered_map<uint16_t, std::unique_ptr<Entry>> by_port_;
  std::unordered_map<FlowKey, Entry*, FlowKeyHash> by_app_;
};

}  // namespace sarn::bridge
