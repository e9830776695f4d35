// Hand-made TCP segments for the user-space stack's tests, and a reader for what the stack emits.
#pragma once

#include "wgtcp/netstack.hpp"

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wgtcp::testing {

// Bits of the TCP flags byte, combined with |, so a SYN-ACK is 0x12.
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// The payload field is a byte count, not the data. The window is the raw header value without
// scaling, and the options include their padding.
struct TcpSeg {
  asio::ip::address src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint16_t window = 0;
  std::size_t payload = 0;
  std::vector<std::uint8_t> options;
};

// Reads in network byte order. The caller must keep both bytes inside the packet.
inline std::uint16_t rd16(const Packet& p, std::size_t o) { return static_cast<std::uint16_t>(p[o] << 8 | p[o + 1]); }
inline std::uint32_t rd32(const Packet& p, std::size_t o) { return std::uint32_t{rd16(p, o)} << 16 | rd16(p, o + 2); }

// The TCP segment in an IPv4 or IPv6 packet without extension headers; nothing for other packets.
inline std::optional<TcpSeg> parse_tcp(const Packet& p) {
  // Lengths are taken from the packet's own headers and checksums are not verified, so the packet
  // must hold complete IP and TCP headers.
  TcpSeg s;
  std::size_t l4 = 0, total = 0;
  if ((p[0] >> 4) == 4) {
    if (p[9] != 6) return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    l4 = (p[0] & 15) * 4;
    total = rd16(p, 2);
    asio::ip::address_v4::bytes_type a, b;
    std::copy(p.begin() + 12, p.begin() + 16, a.begin());
    std::copy(p.begin() + 16, p.begin() + 20, b.begin());
    s.src = asio::ip::address_v4(a);
    s.dst = asio::ip::address_v4(b);
  } else {
    if (p[6] != 6) return std::nullopt;
    l4 = 40;
    // The IPv6 length field leaves out the fixed header, while the IPv4 one includes it. Adding 40
    // makes both totals mean the same.
    total = 40 + rd16(p, 4);
    asio::ip::address_v6::bytes_type a, b;
    std::copy(p.begin() + 8, p.begin() + 24, a.begin());
    std::copy(p.begin() + 24, p.begin() + 40, b.begin());
    s.src = asio::ip::address_v6(a);
    s.dst = asio::ip::address_v6(b);
  }
  // The shifts run left to right and turn a word count into bytes: 0x60 gives 6, then 24, which
  // means 4 bytes of options.
  const std::size_t header = std::size_t{p[l4 + 12]} >> 4 << 2;
  s.sport = rd16(p, l4);
  s.dport = rd16(p, l4 + 2);
  s.seq = rd32(p, l4 + 4);
  s.ack = rd32(p, l4 + 8);
  s.flags = p[l4 + 13];
  s.window = rd16(p, l4 + 14);
  s.payload = total - l4 - header;
  s.options.assign(p.begin() + static_cast<std::ptrdiff_t>(l4 + 20),
                   p.begin() + static_cast<std::ptrdiff_t>(l4 + header));
  return s;
}

// Every TCP segment the stack has emitted since the last call.
inline std::vector<TcpSeg> drain(NetStack& st) {
  // Packets that are not TCP are taken off the queue as well and dropped.
  std::vector<TcpSeg> out;
  while (auto p = st.device().pop_outbound()) {
    if (auto s = parse_tcp(*p)) out.push_back(*s);
  }
  return out;
}

// A TCP segment from `src:sport` to the stack, checksummed. `options` are padded to whole words.
inline Packet make_segment(const asio::ip::address& src, const asio::ip::address& dst, std::uint16_t sport,
                           std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                           std::span<const std::uint8_t> data = {}, std::span<const std::uint8_t> options = {},
                           std::uint16_t window = 65535) {
  // The source alone selects the IP version, so the destination must be of the same family.
  const bool v4 = src.is_v4();
  const std::size_t ih = v4 ? 20 : 40;
  // Rounds the options up to a multiple of 4: 3 bytes become 4 and the header 24. The header
  // length field holds at most 60, so options may take up to 40 bytes.
  const std::size_t th = 20 + (options.size() + 3) / 4 * 4;
  Packet p(ih + th + data.size());
  auto put16 = [&](std::size_t o, std::uint32_t v) {
    p[o] = static_cast<std::uint8_t>(v >> 8);
    p[o + 1] = static_cast<std::uint8_t>(v);
  };
  auto put32 = [&](std::size_t o, std::uint32_t v) {
    put16(o, v >> 16);
    put16(o + 2, v & 0xFFFF);
  };
  std::uint32_t sum = 0;
  auto add = [&](const std::uint8_t* b, std::size_t n) {
    // Sums big-endian 16-bit words, and an odd last byte counts as the high half of a word.
    // Carries gather in the upper bits until the final fold; even 32768 words of 0xFFFF fit in 32
    // bits.
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(b[i] << 8 | b[i + 1]);
    if (n & 1) sum += std::uint32_t(b[n - 1] << 8);
  };
  const std::size_t tcplen = th + data.size();
  if (v4) {
    p[0] = 0x45;
    put16(2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = 6;
    auto a = src.to_v4().to_bytes(), b = dst.to_v4().to_bytes();
    std::copy(a.begin(), a.end(), p.begin() + 12);
    std::copy(b.begin(), b.end(), p.begin() + 16);
    std::uint32_t hs = 0;
    for (std::size_t i = 0; i < 20; i += 2) hs += std::uint32_t(p[i] << 8 | p[i + 1]);
    while (hs >> 16) hs = (hs & 0xFFFF) + (hs >> 16);
    put16(10, ~hs & 0xFFFF);
    // The addresses belong to the pseudo-header that the TCP checksum covers; the protocol number
    // and segment length join them below.
    add(a.data(), 4);
    add(b.data(), 4);
  } else {
    p[0] = 0x60;
    put16(4, static_cast<std::uint32_t>(tcplen));
    p[6] = 6;
    p[7] = 64;
    auto a = src.to_v6().to_bytes(), b = dst.to_v6().to_bytes();
    std::copy(a.begin(), a.end(), p.begin() + 8);
    std::copy(b.begin(), b.end(), p.begin() + 24);
    add(a.data(), 16);
    add(b.data(), 16);
  }
  sum += 6 + static_cast<std::uint32_t>(tcplen);
  put16(ih, sport);
  put16(ih + 2, dport);
  put32(ih + 4, seq);
  put32(ih + 8, ack);
  // The length in words goes into the high nibble: 24 bytes give 6, stored as 0x60.
  p[ih + 12] = static_cast<std::uint8_t>(th / 4 << 4);
  p[ih + 13] = flags;
  put16(ih + 14, window);
  std::copy(options.begin(), options.end(), p.begin() + static_cast<std::ptrdiff_t>(ih + 20));
  std::copy(data.begin(), data.end(), p.begin() + static_cast<std::ptrdiff_t>(ih + th));
  // Must come after all other fields, options and data are in place and before the checksum is
  // written, since the sum is taken with that field still blank.
  add(p.data() + ih, tcplen);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(ih + 16, ~sum & 0xFFFF);
  return p;
}

}  // namespace wgtcp::testing
