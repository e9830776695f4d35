/*
 * Answers DNS queries for A records with addresses from a configured network, and turns such an
 * address back into the name it was given for. answer reads the question through
 * parse_dns_question and gets the address from map. The list lru_ holds the entries, most recently
 * used first, while by_name_ and by_addr_ hold iterators into it, so all three must change
 * together.
 */
#include "packet_bridge/mapped_dns.hpp"

#include <arpa/inet.h>

namespace sarn::bridge {
namespace {

constexpr uint8_t kRcodeOk = 0, kRcodeFormErr = 1, kRcodeNotImp = 4, kRcodeRefused = 5;

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x >> 16));
  put16(v, static_cast<uint16_t>(x));
}
bool label_byte_ok(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Lower-cases the name, so lookups ignore case. An unusual byte only clears name_ok and parsing
// goes on, which lets answer refuse the name yet still echo the question.
bool parse_dns_question(std::span<const uint8_t> msg, DnsQuestion& q) {
  q = DnsQuestion{};
  if (msg.size() < 12) return false;
  size_t i = 12;
  size_t wire = 0;
  for (;;) {
    if (i >= msg.size()) return false;
    const uint8_t len = msg[i++];
    // Counts the name as sent, length bytes and final zero included: "a.bc" takes 2 + 3 + 1 = 6.
    wire += 1 + len;
    if (wire > 255) return false;
    if (len == 0) break;
    if (len > 63) return false;  // compression or reserved label types have no place in a question
    if (i + len > msg.size()) return false;
    if (!q.name.empty()) q.name.push_back('.');
    for (size_t k = 0; k < len; ++k) {
      uint8_t c = msg[i + k];
      if (!label_byte_ok(c)) q.name_ok = false;
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
      q.name.push_back(static_cast<char>(c));
    }
    i += len;
  }
  if (i + 4 > msg.size()) return false;
  q.qtype = static_cast<uint16_t>(msg[i] << 8 | msg[i + 1]);
  q.qclass = static_cast<uint16_t>(msg[i + 2] << 8 | msg[i + 3]);
  q.end = i + 4;
  return true;
}

MappedDns::MappedDns(const MapDnsConfig& config) {
  mask_ = ntohl(config.netmask.s_addr);
  network_ = ntohl(config.network.s_addr) & mask_;
  first_ = network_ + 1;
  last_ = (network_ | ~mask_) - 1;
  cursor_ = first_;
  const size_t pool = static_cast<size_t>(last_ - first_) + 1;
  capacity_ = config.cache_size == 0 ? 1 : config.cache_size;
  if (capacity_ > pool) capacity_ = pool;
}

std::optional<std::string> MappedDns::name_for(uint32_t addr) {
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) return std::nullopt;
  // A lookup by address counts as use. splice moves the entry without invalidating the iterators
  // in the two maps.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->name;
}

// Ends only if some address is free. map ensures this by evicting an entry at capacity, which
// never exceeds the pool.
uint32_t MappedDns::next_free() {
  // Addresses are handed out in turn, so an address that left the cache is reused as late as possible.
  for (;;) {
    const uint32_t a = cursor_;
    cursor_ = cursor_ == last_ ? first_ : cursor_ + 1;
    if (!by_addr_.count(a)) return a;
  }
}

uint32_t MappedDns::map(const std::string& name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->addr;
  }
  if (lru_.size() >= capacity_) {
    // A reference into the list, so both maps must be cleared of the entry before pop_back
    // destroys it.
    const Entry& old = lru_.back();
    by_name_.erase(old.name);
    by_addr_.erase(old.addr);
    lru_.pop_back();
  }
  const uint32_t addr = next_free();
  lru_.push_front(Entry{name, addr});
  by_name_.emplace(name, lru_.begin());
  by_addr_.emplace(addr, lru_.begin());
  return addr;
}

MappedDns::Outcome MappedDns::answer(std::span<const uint8_t> query, std::vector<uint8_t>& reply) {
  reply.clear();
  if (query.size() < 12) return Outcome::dropped;
  const uint8_t flags_hi = query[2];
  if (flags_hi & 0x80) return Outcome::dropped;  // a response, never answer those
  const uint8_t opcode = (flags_hi >> 3) & 0x0f;
  const uint16_t qdcount = static_cast<uint16_t>(query[4] << 8 | query[5]);

  DnsQuestion q;
  const bool parsed = qdcount == 1 && parse_dns_question(query, q);
  uint8_t rcode = kRcodeOk;
  bool with_answer = false;
  // AAAA, SVCB and HTTPS questions for a good name keep rcode 0 with no records: the name exists
  // but has no such data.
  if (opcode != 0)
    rcode = kRcodeNotImp;
  else if (!parsed)
    rcode = kRcodeFormErr;
  else if (q.qclass != 1)
    rcode = kRcodeNotImp;
  else if (!q.name_ok || q.name.empty())
    rcode = kRcodeRefused;
  else if (q.qtype == kDnsTypeA)
    with_answer = true;
  else if (q.qtype != kDnsTypeAAAA && q.qtype != kDnsTypeSVCB && q.qtype != kDnsTypeHTTPS)
    rcode = kRcodeNotImp;

  reply.insert(reply.end(), query.begin(), query.begin() + 2);  // id
  reply.push_back(static_cast<uint8_t>(0x80 | (opcode << 3) | (flags_hi & 0x01)));  // QR, opcode, RD
  reply.push_back(static_cast<uint8_t>(0x80 | rcode));                             // RA, rcode
  put16(reply, parsed ? 1 : 0);
  put16(reply, with_answer ? 1 : 0);
  put16(reply, 0);
  put16(reply, 0);
  // Copied from the query as it came, so the client sees its own spelling of the name.
  if (parsed) reply.insert(reply.end(), query.begin() + 12, query.begin() + static_cast<ptrdiff_t>(q.end));
  if (with_answer) {
    const uint32_t addr = map(q.name);
    // A compression pointer: 0xc000 plus offset 12, where the question starts.
    put16(reply, 0xc00c);  // the question's name
    put16(reply, kDnsTypeA);
    put16(reply, 1);
    put32(reply, kMappedTtl);
    put16(reply, 4);
    put32(reply, addr);
  }
  return Outcome::answered;
}

}  // namespace sarn::bridge
