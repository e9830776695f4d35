#include "packet_bridge/tcp_nat.hpp"

namespace sarn::bridge {

TcpNat::TcpNat(IpAddr own, IpAddr fake, uint16_t listen_port, uint16_t first_port, uint16_t last_port)
    : own_(own), fake_(fake), listen_port_(listen_port), first_port_(first_port), last_port_(last_port),
      cursor_(first_port) {}

TcpNat::Entry* TcpNat::find_app(const FlowKey& k) {
  auto it = by_app_.find(k);
  return it == by_app_.end() ? nullptr : it->second;
}

TcpNat::Entry* TcpNat::find_fake(uint16_t port) {
  auto it = by_port_.find(port);
  return it == by_port_.end() ? nullptr : it->second.get();
}

TcpNat::Entry* TcpNat::create(const FlowKey& k, Clock::time_point now) {
  if (Entry* old = find_app(k)) erase(old);
  const size_t span = static_cast<size_t>(last_port_ - first_port_) + 1;
  if (by_port_.size() >= span) return nullptr;
  // Ports go round in turn so that a port comes back only long after the listener's side of its
  // previous flow left TIME_WAIT.
  uint16_t port;
  do {
    port = cursor_;
    cursor_ = cursor_ == last_port_ ? first_port_ : static_cast<uint16_t>(cursor_ + 1);
  } while (by_port_.count(port));
  auto e = std::make_unique<Entry>();
  e->app = k;
  e->fake_port = port;
  e->last = now;
  Entry* raw = e.get();
  by_port_.emplace(port, std::move(e));
  by_app_.emplace(k, raw);
  return raw;
}

void TcpNat::erase(Entry* e) {
  by_app_.erase(e->app);
  by_port_.erase(e->fake_port);
}

size_t TcpNat::sweep(Clock::time_point now, const NatTimeouts& t) {
  std::vector<Entry*> dead;
  for (auto& [port, e] : by_port_) {
    const auto idle = now - e->last;
    bool expired;
    if (e->closed())
      expired = idle >= t.closed;
    else if (e->relay_live)
      expired = false;  // an idle but open connection lives as long as its relay
    else if (e->relay_done)
      expired = idle >= t.relay_gone;
    else
      expired = idle >= t.unaccepted;
    if (expired) dead.push_back(e.get());
  }
  for (Entry* e : dead) erase(e);
  return dead.size();
}

}  // namespace sarn::bridge
