/*
 * Checks how split turns one read from a TUN device, a virtio-net header followed by an IP packet,
 * into packets with finished checksums. The helper frame builds such reads by hand, and the tests
 * collect what split passes to its callback. Checksums are recomputed with separate helpers, so an
 * error in split is not repeated in the check. The cases run from a burst cut into segments, over
 * a single packet, to reads that must be refused without emitting a thing.
 */
#include "wgtcp_server/tun_offload.hpp"

#include <gtest/gtest.h>

#include <cstring>

using wgtcp::server::tun::kVnetHeader;
using wgtcp::server::tun::split;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads big-endian fields, as IP and TCP store them.
std::uint16_t rd16(const Bytes& p, std::size_t o) { return static_cast<std::uint16_t>(p[o] << 8 | p[o + 1]); }
std::uint32_t rd32(const Bytes& p, std::size_t o) { return std::uint32_t{rd16(p, o)} << 16 | rd16(p, o + 2); }

// One's-complement sum over the pseudo-header and the whole TCP segment: 0xFFFF when the checksum
// in it is right.
std::uint32_t ones_sum(const std::uint8_t* d, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero. A sum passed on through
  // acc must therefore cover an even number of bytes, as the addresses in pseudo do.
  if (n % 2) acc += std::uint32_t{d[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return acc;
}
std::uint32_t pseudo(const Bytes& p, std::size_t ip_len) {
  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t tcp_len = p.size() - ip_len;
  // Sums both addresses, 8 bytes from offset 12 in IPv4 or 32 from offset 8 in IPv6, and starts
  // from protocol 6 plus the TCP length. A 100-byte segment starts at 106.
  return ones_sum(p.data() + (v4 ? 12 : 8), v4 ? 8 : 32, 6 + static_cast<std::uint32_t>(tcp_len));
}
bool tcp_ok(const Bytes& p, std::size_t ip_len) {
  return ones_sum(p.data() + ip_len, p.size() - ip_len, pseudo(p, ip_len)) == 0xFFFF;
}

// A read as the kernel hands it over: virtio-net header, IP header, 20-byte TCP header, payload.
Bytes frame(bool v6, std::uint8_t gso_type, std::uint16_t gso_size, std::uint8_t tcp_flags, const Bytes& payload) {
  const std::size_t ip_len = v6 ? 40 : 20;
  Bytes f(kVnetHeader + ip_len + 20, 0);
  f[0] = 1;  // checksum needed
  f[1] = gso_type;
  // These fields are copied in the host's byte order, unlike the packet's own. For IPv4 the
  // headers take 40 bytes and the checksum starts at 20; for IPv6 it is 60 and 40. The checksum
  // field lies 16 bytes into the TCP header.
  const std::uint16_t hdr = static_cast<std::uint16_t>(ip_len + 20), start = static_cast<std::uint16_t>(ip_len), off = 16;
  std::memcpy(&f[2], &hdr, 2);
  std::memcpy(&f[4], &gso_size, 2);
  std::memcpy(&f[6], &start, 2);
  std::memcpy(&f[8], &off, 2);
  // The IP length fields and the IPv4 header checksum stay zero, so the burst test can tell that
  // split filled them in.
  std::uint8_t* ip = f.data() + kVnetHeader;
  if (v6) {
    ip[0] = 0x60;
    ip[6] = 6;
    ip[7] = 64;
    ip[8] = 0xfd, ip[23] = 1;   // fd00::1
    ip[24] = 0xfd, ip[39] = 2;  // fd00::2
  } else {
    ip[0] = 0x45;
    ip[4] = 0x12, ip[5] = 0x34;  // identification
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10, ip[13] = 66, ip[15] = 1;
    ip[16] = 10, ip[17] = 66, ip[19] = 2;
  }
  std::uint8_t* tcp = ip + ip_len;
  tcp[0] = 0x1F, tcp[1] = 0x90, tcp[2] = 0xC0, tcp[3] = 0x00;
  // The sequence number 0xFFFFFF00 is 256 short of wrapping, so with 1000-byte segments the second
  // one starts at 744.
  tcp[4] = 0xFF, tcp[5] = 0xFF, tcp[6] = 0xFF, tcp[7] = 0x00;  // wraps within the burst
  tcp[12] = 0x50;
  tcp[13] = tcp_flags;
  tcp[14] = 0x10;
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace

TEST(TunOffload, BurstIsCutIntoCheckedSegments) {
  Bytes payload(2500);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::size_t ip_len = v6 ? 40 : 20;
    const auto f = frame(v6, v6 ? 4 : 1, 1000, 0x19 /* FIN PSH ACK */, payload);
    std::vector<Bytes> out;
    Bytes scratch;
    ASSERT_TRUE(split(f, scratch, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); }));
    ASSERT_EQ(out.size(), 3u);
    Bytes joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& p = out[i];
      // 2500 bytes at 1000 per segment give 1000, 1000 and 500.
      const std::size_t n = i < 2 ? 1000 : 500;
      ASSERT_EQ(p.size(), ip_len + 20 + n);
      if (v6) {
        EXPECT_EQ(rd16(p, 4), 20 + n);
      } else {
        EXPECT_EQ(rd16(p, 2), p.size());
        EXPECT_EQ(rd16(p, 4), 0x1234 + i) << "each segment its own identification";
        EXPECT_EQ(ones_sum(p.data(), 20), 0xFFFFu) << "IPv4 header checksum";
      }
      EXPECT_EQ(rd32(p, ip_len + 4), 0xFFFFFF00u + static_cast<std::uint32_t>(i * 1000));
      // 0x19 is FIN 0x01, PSH 0x08 and ACK 0x10; the first two segments keep only the ACK.
      EXPECT_EQ(p[ip_len + 13], i < 2 ? 0x10 : 0x19) << "FIN and PSH on the last segment only";
      EXPECT_TRUE(tcp_ok(p, ip_len)) << "TCP checksum of segment " << i;
      joined.insert(joined.end(), p.begin() + static_cast<std::ptrdiff_t>(ip_len + 20), p.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(TunOffload, SinglePacketGetsItsChecksumFinished) {
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  auto f = frame(false, 0, 0, 0x18, payload);
  // The kernel leaves the pseudo-header sum (not inverted) in the checksum field.
  Bytes bare(f.begin() + kVnetHeader, f.end());
  // The addresses add up to 0x1487, and protocol 6 plus 25 TCP bytes add 0x1F, so the field is
  // preset to 0x14A6.
  const auto ps = static_cast<std::uint16_t>(pseudo(bare, 20));
  f[kVnetHeader + 20 + 16] = static_cast<std::uint8_t>(ps >> 8);
  f[kVnetHeader + 20 + 17] = static_cast<std::uint8_t>(ps);
  Bytes got, scratch;
  ASSERT_TRUE(split(f, scratch, [&](std::span<const std::uint8_t> p) { got.assign(p.begin(), p.end()); }));
  ASSERT_EQ(got.size(), bare.size());
  EXPECT_TRUE(tcp_ok(got, 20));

  // Without the flag the packet passes as it is.
  f[0] = 0;
  ASSERT_TRUE(split(f, scratch, [&](std::span<const std::uint8_t> p) { got.assign(p.begin(), p.end()); }));
  EXPECT_EQ(got, Bytes(f.begin() + kVnetHeader, f.end()));
}

TEST(TunOffload, ReadsItCannotTakeApartEmitNothing) {
  const Bytes payload(3000, 1);
  struct Case {
    const char* what;
    Bytes frame;
  };
  auto bad_family = frame(true, 1, 1000, 0x10, payload);  // IPv6 packet, IPv4 segmentation
  auto no_size = frame(false, 1, 0, 0x10, payload);
  auto udp = frame(false, 3, 1000, 0x10, payload);
  auto short_tcp = frame(false, 1, 1000, 0x10, {});
  // Leaves 10 bytes of TCP after the 20-byte IP header, half of what a TCP header needs.
  short_tcp.resize(kVnetHeader + 30);
  auto off_end = frame(false, 0, 0, 0x10, {});
  // Counted from the checksum start at 20, this puts the field at byte 80 of a 40-byte packet.
  const std::uint16_t far = 60;
  std::memcpy(&off_end[8], &far, 2);
  const Case cases[] = {{"header only", Bytes(kVnetHeader, 0)}, {"IPv6 under TCPv4", bad_family},
                        {"segment size 0", no_size},          {"UDP segmentation", udp},
                        {"truncated TCP header", short_tcp},  {"checksum past the end", off_end}};
  for (const auto& c : cases) {
    int emitted = 0;
    Bytes scratch;
    EXPECT_FALSE(split(c.frame, scratch, [&](std::span<const std::uint8_t>) { ++emitted; })) << c.what;
    // The refusal has to come before the first callback, or part of a bad burst would already have
    // been passed on.
    EXPECT_EQ(emitted, 0) << c.what;
  }
}
