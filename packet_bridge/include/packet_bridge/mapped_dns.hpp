// Mapped DNS: A queries to the bridge's DNS address are answered with addresses drawn from a private
// range, each standing for the name asked; a later connection to such an address reaches the SOCKS5
// server as a request carrying the name.
#pragma once

#include "packet_bridge/config.hpp"

#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sarn::bridge {

// Time to live of mapped answers, in seconds. Short, so that clients ask again before an entry could
// have left the cache.
constexpr uint32_t kMappedTtl = 60;

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeAAAA = 28;
constexpr uint16_t kDnsTypeSVCB = 64;
constexpr uint16_t kDnsTypeHTTPS = 65;

class MappedDns {
 public:
  explicit MappedDns(const MapDnsConfig& config);

  // True when `addr` (host order) lies in the mapped range.
  bool in_range(uint32_t addr) const { return (addr & mask_) == network_; }
  // The name an address stands for; refreshes the entry. None once it left the cache.
  std::optional<std::string> name_for(uint32_t addr);
  // The address standing for `name` (lower case, no final dot), mapping it when new.
  uint32_t map(const std::string& name);

  enum class Outcome { answered, dropped };
  // Builds the reply to a DNS query message into `reply`: A/IN is answered with the mapped address,
  // AAAA, SVCB and HTTPS with an empty answer (so dual-stack clients use the mapped IPv4 address),
  // other types with "not implemented", bad names with "refused" and malformed questions with
  // "format error". A message too short to carry a header, or a reply, is dropped.
  Outcome answer(std::span<const uint8_t> query, std::vector<uint8_t>& reply);

  size_t size() const { return lru_.size(); }

 private:
  struct Entry {
    std::string name;
    uint32_t addr;
  };
  uint32_t next_free();

  uint32_t network_, mask_, first_, last_, cursor_;
  size_t capacity_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_name_;
  std::unordered_map<uint32_t, std::list<Entry>::iterator> by_addr_;
};

// Reads the question of a DNS message: the name as text (lower case, no final dot), its type and
// class, and where the question ends. Returns false when the message is malformed.
struct DnsQuestion {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t end = 0;
  bool name_ok = true;  // false when a label holds a byte outside letters, digits, '-' and '_'
};
bool parse_dns_question(std::span<const uint8_t> msg, DnsQuestion& q);

}  // namespace sarn::bridge
