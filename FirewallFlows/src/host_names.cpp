/*
 * Remembers under which host name an address was looked up, by reading DNS responses. A datagram
 * from port 53 is unwrapped, its message checked, and its A and AAAA records stored under the
 * question's name with an expiry. The store is a map from raw address bytes to named entries, a
 * count of those pairs, and a queue in insertion order that picks the pair to leave when the limit
 * is passed. Nothing here locks, so callers must serialise access.
 */
#include <FirewallFlows/host_names.hpp>

#include <packet_bridge/mapped_dns.hpp>
#include <packet_bridge/packet.hpp>

#include <algorithm>

namespace sarn::flows {
namespace {

constexpr std::uint16_t kClassIn = 1;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
  // Each byte is widened before its shift: 0x80 or more shifted left by 24 would not fit in an
  // int.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Skips the owner name of a record: labels, ended by a zero byte or a compression pointer.
bool skipName(std::span<const std::uint8_t> msg, std::size_t& at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= msg.size()) return false;
    const std::uint8_t len = msg[at];
    // A pointer ends the name. It is not followed, because only the position after the name
    // matters here.
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > msg.size()) return false;
      at += 2;
      return true;
    }
    if (len & 0xc0) return false;  // reserved label types
    // A length that runs past the end is caught at the top of the next round, before anything is
    // read there.
    at += 1 + len;
    if (len == 0) return at <= msg.size();
  }
  return false;
}

}  // namespace

void HostNames::learnPacket(std::span<const std::uint8_t> packet, Clock::time_point now) {
  bridge::Packet p;
  if (bridge::parse_packet(packet, p) != bridge::ParseStatus::ok || p.proto != bridge::kProtoUdp || p.sport != 53) return;
  learnMessage(packet.subspan(p.payload_offset, p.payload_length), now);
}

void HostNames::learnMessage(std::span<const std::uint8_t> msg, Clock::time_point now) {
  bridge::DnsQuestion question;
  if (!bridge::parse_dns_question(msg, question) || !question.name_ok || question.name.empty()) return;
  // The fixed header offsets are read without a length check of their own, so they must stay after
  // the successful parse_dns_question.
  const std::uint16_t flags = read16(msg.data() + 2);
  const bool response = flags & 0x8000;
  const unsigned opcode = (flags >> 11) & 0xf;
  const unsigned rcode = flags & 0xf;
  // Flags 0x8180 pass; 0x8183 carries rcode 3 and is refused.
  if (!response || opcode != 0 || rcode != 0 || read16(msg.data() + 4) != 1) return;
  if (question.qclass != kClassIn || (question.qtype != bridge::kDnsTypeA && question.qtype != bridge::kDnsTypeAAAA)) return;
  const unsigned answers = read16(msg.data() + 6);

  struct Found {
    std::string address;
    std::uint32_t ttl;
  };
  std::vector<Found> found;
  std::size_t at = question.end;
  for (unsigned i = 0; i < answers; ++i) {
    // The ten fixed bytes are type (2), class (2), TTL (4) and data length (2).
    if (!skipName(msg, at) || at + 10 > msg.size()) return;
    const std::uint16_t type = read16(msg.data() + at);
    const std::uint16_t klass = read16(msg.data() + at + 2);
    std::uint32_t ttl = read32(msg.data() + at + 4);
    const std::size_t length = read16(msg.data() + at + 8);
    at += 10;
    if (at + length > msg.size()) return;
    const bool address = klass == kClassIn && ((type == bridge::kDnsTypeA && length == 4) ||
                                               (type == bridge::kDnsTypeAAAA && length == 16));
    // Other records, such as a CNAME, are stepped over, and the owner name is not compared with
    // the question.
    if (address) {
      if (ttl > 0x7fffffff) ttl = 0;  // such TTLs count as zero
      found.push_back({std::string(reinterpret_cast<const char*>(msg.data() + at), length), ttl});
    }
    at += length;
  }
  // Only a whole answer section teaches anything.
  for (auto& f : found) {
    // With limits of 60 and 3600 seconds, a TTL of 0 lives for 60 and one of 604800 for 3600.
    const auto lifetime = std::clamp(std::chrono::seconds(f.ttl), options_.minLifetime, options_.maxLifetime);
    add(std::move(f.address), question.name, now + lifetime, now);
  }
}

void HostNames::add(std::string address, const std::string& name, Clock::time_point expires, Clock::time_point now) {
  auto& entries = byAddress_[address];
  std::erase_if(entries, [&](const Entry& e) {
    const bool drop = e.expires <= now;
    pairs_ -= drop;
    return drop;
  });
  const auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
  if (same != entries.end()) {
    // A refresh can only lengthen the life, and the pair keeps its old place in the queue.
    same->expires = std::max(same->expires, expires);
    return;
  }
  entries.push_back({name, expires});
  ++pairs_;
  order_.push_back({std::move(address), name});
  // Age of insertion, not expiry, picks what leaves. A record whose pair is already gone lowers
  // nothing, and the loop takes the next. The map element behind `entries` may be erased here, so
  // `entries` must not be used afterwards.
  while (pairs_ > options_.maxEntries && !order_.empty()) {
    const Order oldest = std::move(order_.front());
    order_.pop_front();
    const auto it = byAddress_.find(oldest.address);
    if (it == byAddress_.end()) continue;
    const auto n = std::erase_if(it->second, [&](const Entry& e) { return e.name == oldest.name; });
    pairs_ -= n;
    if (it->second.empty()) byAddress_.erase(it);
  }
  // Entries that expired or left leave their order records behind; keep that list bounded too.
  if (order_.size() > 2 * options_.maxEntries + 16) {
    std::deque<Order> live;
    for (auto& o : order_) {
      const auto it = byAddress_.find(o.address);
      if (it != byAddress_.end() && std::any_of(it->second.begin(), it->second.end(), [&](const Entry& e) { return e.name == o.name; }))
        live.push_back(std::move(o));
    }
    order_ = std::move(live);
  }
}

std::optional<std::string> HostNames::name(std::span<const std::uint8_t> address, Clock::time_point now) const {
  const auto it = byAddress_.find(std::string(reinterpret_cast<const char*>(address.data()), address.size()));
  if (it == byAddress_.end()) return std::nullopt;
  const Entry* only = nullptr;
  for (const auto& e : it->second) {
    if (e.expires <= now) continue;
    // Two live names leave it open which one the flow meant, so neither is given.
    if (only) return std::nullopt;
    only = &e;
  }
  if (!only) return std::nullopt;
  return only->name;
}

}  // namespace sarn::flows
