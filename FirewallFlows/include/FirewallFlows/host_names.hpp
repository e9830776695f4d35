// Host names for flows, from the DNS answers this machine receives: an address stands for the name
// that was asked while that name is the only one whose answers held the address. A name learnt
// this way is a hint only: a resolver the machine does not use (encrypted DNS) leaves none.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sarn::flows {

class HostNames {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t maxEntries = 16384;          // address-name pairs kept; the oldest leave first
    std::chrono::seconds minLifetime{60};    // shorter TTLs are stretched to this
    std::chrono::seconds maxLifetime{3600};  // longer ones are cut to this
  };

  HostNames() : HostNames(Options{}) {}
  explicit HostNames(Options options) : options_(options) {}

  // A received IPv4 or IPv6 UDP datagram from port 53; anything else is ignored.
  void learnPacket(std::span<const std::uint8_t> packet, Clock::time_point now);
  // A DNS message: a successful response to one A or AAAA question. Its A and AAAA records map
  // their addresses to the question's name; a malformed message teaches nothing.
  void learnMessage(std::span<const std::uint8_t> message, Clock::time_point now);

  // The name for an address of 4 or 16 bytes, while exactly one unexpired name maps it.
  std::optional<std::string> name(std::span<const std::uint8_t> address, Clock::time_point now) const;

  std::size_t size() const { return pairs_; }

 private:
  struct Entry {
    std::string name;
    Clock::time_point expires;
  };
  struct Order {
    std::string address;
    std::string name;
  };
  void add(std::string address, const std::string& name, Clock::time_point expires, Clock::time_point now);

  Options options_;
  std::unordered_map<std::string, std::vector<Entry>> byAddress_;
  std::deque<Order> order_;  // insertion order, for eviction
  std::size_t pairs_ = 0;
};

}  // namespace sarn::flows
