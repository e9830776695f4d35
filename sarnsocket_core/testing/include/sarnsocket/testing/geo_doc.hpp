// Builds "SSGEO1" geo map documents for tests of the core and of the kit: a 32-byte header, the
// IPv4 table right after it, then the IPv6 table.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ss::testing {

// Turns lists of address ranges into one byte image: bytes() writes the header from the fields and
// table sizes, then appends fixed-size records, and text() repacks the result as a string. Entries
// keep the order given and are neither sorted nor checked for overlap or prefix range, so a test
// can also build malformed maps.
struct GeoDoc {
  struct V4 {
    std::string start;
    std::uint8_t prefix;
    std::string cc;
  };
  struct V6 {
    std::string start;
    std::uint8_t prefix;
    std::string cc;
  };
  std::vector<V4> v4;
  std::vector<V6> v6;
  std::uint32_t day = 19723;
  std::uint32_t flags = 0;
  std::uint16_t version = 1;

  // Little-endian; the four bytes must already exist, since at() throws std::out_of_range instead
  // of growing the buffer.
  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // Throws std::invalid_argument for an address text inet_pton does not take.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b(32, 0);
    std::memcpy(b.data(), "SSGEO1", 6);
    b[6] = static_cast<std::uint8_t>(version);
    b[7] = static_cast<std::uint8_t>(version >> 8);
    put32(b, 8, day);
    put32(b, 12, 32);
    put32(b, 16, static_cast<std::uint32_t>(v4.size()));
    // Offset of the IPv6 table: two IPv4 records of 7 bytes give 32 + 14 = 46.
    put32(b, 20, static_cast<std::uint32_t>(32 + 7 * v4.size()));
    put32(b, 24, static_cast<std::uint32_t>(v6.size()));
    put32(b, 28, flags);
    for (const auto& r : v4) {
      in_addr a{};
      if (inet_pton(AF_INET, r.start.c_str(), &a) != 1) throw std::invalid_argument("GeoDoc: bad IPv4 " + r.start);
      std::uint32_t v = ntohl(a.s_addr);
      std::size_t at = b.size();
      b.resize(at + 7);
      put32(b, at, v);
      b[at + 4] = r.prefix;
      // A code shorter than two characters throws std::out_of_range; extra characters are dropped.
      b[at + 5] = static_cast<std::uint8_t>(r.cc.at(0));
      b[at + 6] = static_cast<std::uint8_t>(r.cc.at(1));
    }
    for (const auto& r : v6) {
      in6_addr a{};
      if (inet_pton(AF_INET6, r.start.c_str(), &a) != 1) throw std::invalid_argument("GeoDoc: bad IPv6 " + r.start);
      std::size_t at = b.size();
      b.resize(at + 19);
      // Reversed from network order to match the IPv4 records: ::1 starts with 01.
      for (int i = 0; i < 16; ++i) b[at + static_cast<std::size_t>(i)] = a.s6_addr[15 - i];
      b[at + 16] = r.prefix;
      b[at + 17] = static_cast<std::uint8_t>(r.cc.at(0));
      b[at + 18] = static_cast<std::uint8_t>(r.cc.at(1));
    }
    return b;
  }
  std::string text() const {
    const auto b = bytes();
    return {b.begin(), b.end()};
  }
};

}  // namespace ss::testing
