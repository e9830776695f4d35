// DNS messages and the IP packets that carry them, built byte by byte for tests.
#pragma once

#include <packet_bridge/packet.hpp>

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sarn::flows::testing {

// Keeps the message in wire form from the constructor on: each record is appended to the buffer
// and the answer count in the header is raised in place. The question's name must directly follow
// the 12 header bytes, because the records point back to it. bytes() hands out the buffer itself,
// so a test can damage a finished message.
class DnsMessage {
 public:
  // A response (or, with response false, a query) with one question.
  DnsMessage(const std::string& name, std::uint16_t qtype, bool response = true, std::uint8_t rcode = 0) {
    put16(0x1234);
    // Bit 15 marks a response and the rcode fills the low four bits, so a response with rcode 3
    // has the flags 0x8183.
    put16(static_cast<std::uint16_t>((response ? 0x8180 : 0x0100) | rcode));
    put16(1);  // questions
    put16(0);  // answers, counted as they are added
    put16(0);
    put16(0);
    putName(name);
    put16(qtype);
    put16(1);
  }

  // A record owned by the question's name (a compression pointer to it).
  DnsMessage& address(const std::string& text, std::uint32_t ttl) {
    std::uint8_t bytes[16];
    const bool v6 = text.find(':') != std::string::npos;
    ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes);
    // IPv6 text becomes an AAAA record (type 28) of 16 bytes, IPv4 text an A record (type 1) of 4.
    return record(v6 ? 28 : 1, ttl, std::vector<std::uint8_t>(bytes, bytes + (v6 ? 16 : 4)));
  }
  DnsMessage& cname(const std::string& target, std::uint32_t ttl) {
    std::vector<std::uint8_t> rdata;
    for (std::size_t start = 0; start < target.size();) {
      // As in putName, the end of the string stands in for a missing dot, so the last label is
      // written too.
      const auto dot = std::min(target.find('.', start), target.size());
      rdata.push_back(static_cast<std::uint8_t>(dot - start));
      rdata.insert(rdata.end(), target.begin() + static_cast<long>(start), target.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    rdata.push_back(0);
    return record(5, ttl, rdata);
  }
  DnsMessage& record(std::uint16_t type, std::uint32_t ttl, const std::vector<std::uint8_t>& rdata, std::uint16_t klass = 1) {
    // The two top bits mark a compression pointer; the rest, 12, is the offset of the question's
    // name.
    put16(0xc00c);
    put16(type);
    put16(klass);
    put16(static_cast<std::uint16_t>(ttl >> 16));
    put16(static_cast<std::uint16_t>(ttl));
    put16(static_cast<std::uint16_t>(rdata.size()));
    bytes_.insert(bytes_.end(), rdata.begin(), rdata.end());
    // The count is stored high byte first, so the carry must reach byte 6: after 255 answers (00
    // ff) the next one gives 01 00.
    const std::uint16_t count = static_cast<std::uint16_t>((bytes_[6] << 8 | bytes_[7]) + 1);
    bytes_[6] = static_cast<std::uint8_t>(count >> 8);
    bytes_[7] = static_cast<std::uint8_t>(count);
    return *this;
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

  // The message in a UDP datagram from `server`:`port` to `client`.
  std::vector<std::uint8_t> packet(const std::string& server, const std::string& client, std::uint16_t port = 53) const {
    std::vector<std::uint8_t> out;
    // The server is the source, so `port` lands in the source port, which is the one HostNames
    // tests.
    bridge::build_udp(endpoint(server, port), endpoint(client, 40000), bytes_, out);
    return out;
  }

  static bridge::Endpoint endpoint(const std::string& text, std::uint16_t port) {
    bridge::Endpoint e;
    if (text.find(':') != std::string::npos) {
      in6_addr a{};
      ::inet_pton(AF_INET6, text.c_str(), &a);
      e.addr = bridge::IpAddr::v6(a);
    } else {
      in_addr a{};
      ::inet_pton(AF_INET, text.c_str(), &a);
      e.addr = bridge::IpAddr::v4(a);
    }
    e.port = port;
    return e;
  }

 private:
  void put16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }
  void putName(const std::string& name) {
    for (std::size_t start = 0; start < name.size();) {
      const auto dot = std::min(name.find('.', start), name.size());
      bytes_.push_back(static_cast<std::uint8_t>(dot - start));
      bytes_.insert(bytes_.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    bytes_.push_back(0);
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace sarn::flows::testing
