/*
 * Checks the SOCKS5 encoders and parsers against literal byte vectors, so a change in the wire
 * layout shows up as a byte difference. Address encoding comes first because requests, replies and
 * UDP headers carry an address in that same form. The stream parsers answer ok, need_more or
 * malformed, and prefixes of good messages must ask for more. Accepted messages also report a
 * length, which tells the caller where the following bytes start.
 */
#include <runtime/socks5_wire.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sarn::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The octets fill the first four bytes of the same ip array that holds an IPv6 address. The port
// stays a plain number here; put_address writes it high byte first, so 443 becomes 0x01 0xbb.
Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  Address out;
  out.atyp = kAtypV4;
  out.ip = {a, b, c, d};
  out.port = port;
  return out;
}

// Sets no limit on the name, so tests can hand the encoder an empty or overlong one that
// address_for_host would have cut.
Address named(std::string name, std::uint16_t port) {
  Address out;
  out.atyp = kAtypDomain;
  out.name = std::move(name);
  out.port = port;
  return out;
}

TEST(Socks5Codec, AddressFieldsEncodeAndDecode) {
  Address loop6;
  loop6.atyp = kAtypV6;
  loop6.ip[15] = 1;
  loop6.port = 53;
  struct Case {
    Address address;
    Bytes wire;
    std::string host;
  } cases[] = {
      {v4(10, 1, 2, 3, 443), {1, 10, 1, 2, 3, 0x01, 0xbb}, "10.1.2.3"},
      {loop6, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "::1"},
      {named("web.test", 80), {3, 8, 'w', 'e', 'b', '.', 't', 'e', 's', 't', 0, 80}, "web.test"},
      {named("", 7), {3, 0, 0, 7}, ""},
  };
  for (const auto& c : cases) {
    Bytes out;
    put_address(c.address, out);
    EXPECT_EQ(out, c.wire) << c.host;
    Address back;
    std::size_t used = 0;
    ASSERT_EQ(read_address(c.wire, back, used), Parse::ok) << c.host;
    EXPECT_EQ(used, c.wire.size());
    EXPECT_EQ(host_text(back), c.host);
    EXPECT_EQ(back.port, c.address.port);
    // Every proper prefix needs more, and says how much more without overreading.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      const std::span<const std::uint8_t> prefix(c.wire.data(), n);
      EXPECT_EQ(read_address(prefix, back, used), Parse::need_more) << c.host << " " << n;
      const std::size_t more = address_missing(prefix);
      EXPECT_GE(more, 1u);
      // Reading exactly the reported number of bytes must not run into what follows the address.
      // The web.test case is 12 bytes, so after one byte the answer may be at most 11.
      EXPECT_LE(n + more, c.wire.size());
    }
    EXPECT_EQ(address_missing(c.wire), 0u);
  }
  Address back;
  std::size_t used = 0;
  EXPECT_EQ(read_address(Bytes{2, 1, 2, 3, 4, 0, 1}, back, used), Parse::malformed);
  // Zero also comes back for an unknown type, so it does not prove the address is complete;
  // read_address decides that.
  EXPECT_EQ(address_missing(Bytes{9}), 0u);
}

TEST(Socks5Codec, HostsBecomeAddressesOrCutNames) {
  EXPECT_EQ(address_for_host("192.0.2.7", 1).atyp, kAtypV4);
  EXPECT_EQ(address_for_host("2001:db8::1", 1).atyp, kAtypV6);
  EXPECT_EQ(host_text(address_for_host("2001:db8::1", 1)), "2001:db8::1");
  const Address name = address_for_host(std::string(300, 'a'), 1);
  EXPECT_EQ(name.atyp, kAtypDomain);
  EXPECT_EQ(name.name.size(), kMaxName);
  Bytes out;
  // This name skips address_for_host, so put_address has to cut it itself and write a length byte
  // that matches the cut name.
  put_address(named(std::string(300, 'b'), 2), out);
  EXPECT_EQ(out.size(), 1 + 1 + kMaxName + 2);
  EXPECT_EQ(out[1], kMaxName);
  EXPECT_EQ(host_text(named("a\xff", 1)), "a\xef\xbf\xbd");  // ill-formed UTF-8 replaced
}

TEST(Socks5Codec, Greetings) {
  struct Case {
    Bytes wire;
    Parse parse;
    bool none, userpass;
    // Two header bytes plus one per offered method: {5, 2, 2, 0, 'x'} gives 4 and leaves 'x' for
    // the next message.
    std::size_t length;
  } cases[] = {
      {{5, 1, 0}, Parse::ok, true, false, 3},
      {{5, 1, 2}, Parse::ok, false, true, 3},
      {{5, 2, 2, 0, 'x'}, Parse::ok, true, true, 4},
      {{5, 0}, Parse::ok, false, false, 2},
      {{5, 3, 0}, Parse::need_more, false, false, 0},
      {{5}, Parse::need_more, false, false, 0},
      {{}, Parse::need_more, false, false, 0},
      {{4, 1, 0}, Parse::malformed, false, false, 0},
  };
  for (const auto& c : cases) {
    Greeting g;
    ASSERT_EQ(parse_greeting(c.wire, g), c.parse);
    if (c.parse != Parse::ok) continue;
    EXPECT_EQ(g.offers_none, c.none);
    EXPECT_EQ(g.offers_userpass, c.userpass);
    EXPECT_EQ(g.length, c.length);
  }
  EXPECT_EQ(method_choice(kMethodUserPass), (std::array<std::uint8_t, 2>{5, 2}));
  EXPECT_EQ(client_greeting(), (std::array<std::uint8_t, 3>{5, 1, 0}));
  EXPECT_TRUE(method_accepted(Bytes{5, 0}));
  EXPECT_FALSE(method_accepted(Bytes{5, 2}));
  EXPECT_FALSE(method_accepted(Bytes{4, 0}));
  EXPECT_FALSE(method_accepted(Bytes{5, 0, 0}));
}

TEST(Socks5Codec, UserPass) {
  UserPass u;
  // Version, length 3, name, length 2, password: 1 + 1 + 3 + 1 + 2 = 8 bytes, with 'X' left over.
  // The colon is an ordinary name byte.
  const Bytes whole{1, 3, 'o', ':', 'a', 2, 'p', 'w', 'X'};
  ASSERT_EQ(parse_userpass(whole, u), Parse::ok);
  EXPECT_EQ(u.username, "o:a");
  EXPECT_EQ(u.length, 8u);
  for (std::size_t n = 0; n < 8; ++n)
    EXPECT_EQ(parse_userpass(std::span<const std::uint8_t>(whole.data(), n), u), Parse::need_more) << n;
  EXPECT_EQ(userpass_accepted(), (std::array<std::uint8_t, 2>{1, 0}));
}

TEST(Socks5Codec, RequestsBothWays) {
  const Bytes connect_v4{5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90, 'G'};
  Request rq;
  ASSERT_EQ(parse_request(connect_v4, rq), Parse::ok);
  EXPECT_EQ(rq.command, kCmdConnect);
  // Four header bytes, four address bytes and two port bytes; 'G' belongs to the data after the
  // request.
  EXPECT_EQ(rq.length, 10u);
  EXPECT_EQ(host_text(rq.dest), "127.0.0.1");
  EXPECT_EQ(rq.dest.port, 8080);
  EXPECT_EQ(request(kCmdConnect, rq.dest), Bytes(connect_v4.begin(), connect_v4.begin() + 10));
  EXPECT_EQ(request(kCmdUdpAssociate, named("a.b", 53)), (Bytes{5, 3, 0, 3, 3, 'a', '.', 'b', 0, 53}));

  // A wrong version is refused from the first byte alone, so {4} is malformed, not need_more.
  // Input that is good so far but short waits, such as a name of length 5 with one letter present.
  struct Malformed {
    Bytes wire;
    Parse parse;
  } cases[] = {
      {{4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, Parse::malformed},  // version
      {{4}, Parse::malformed},
      {{5, 1, 0, 9, 1, 2, 3, 4, 0, 80}, Parse::malformed},  // address type
      {{5, 1, 0}, Parse::need_more},
      {{5, 1, 0, 1, 1, 2, 3, 4, 0}, Parse::need_more},
      {{5, 1, 0, 3, 5, 'a'}, Parse::need_more},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request(c.wire, rq), c.parse);
}

TEST(Socks5Codec, Replies) {
  EXPECT_EQ(reply(rep::kNotAllowed), (Reply{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reply(rep::kSucceeded, {127, 0, 0, 1}, 0x1234), (Reply{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  const auto full = reply(rep::kSucceeded, {127, 0, 0, 1}, 0x1234);
  ServerReply r;
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_EQ(parse_reply(std::span<const std::uint8_t>(full.data(), n), r), Parse::need_more) << n;
  ASSERT_EQ(parse_reply(full, r), Parse::ok);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.length, 10u);
  EXPECT_EQ(host_text(r.bound), "127.0.0.1");
  EXPECT_EQ(r.bound.port, 0x1234);
  ASSERT_EQ(parse_reply(Bytes{5, 5, 0xff, 3, 0, 0x9c, 0x40}, r), Parse::ok);  // RSV ignored, empty name
  // A refusal code is still a well-formed reply, so ok from parse_reply does not mean the
  // connection succeeded; the code must be checked as well.
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.length, 7u);
  EXPECT_EQ(r.bound.atyp, kAtypDomain);
  EXPECT_EQ(parse_reply(Bytes{4}, r), Parse::malformed);
  EXPECT_EQ(parse_reply(Bytes{5, 0, 0, 2, 0, 0}, r), Parse::malformed);
  EXPECT_STREQ(reply_text(rep::kHostUnreachable), "host unreachable");
  EXPECT_STREQ(reply_text(0x42), "unknown reply code");
}

TEST(Socks5Codec, UdpHeaders) {
  const Bytes payload{'q', 'r'};
  Bytes d;
  udp_datagram(named("dns.test", 53), payload, d);
  EXPECT_EQ(d, (Bytes{0, 0, 0, 3, 8, 'd', 'n', 's', '.', 't', 'e', 's', 't', 0, 53, 'q', 'r'}));
  struct Case {
    Bytes wire;
    std::optional<std::string> host;
    // For dns.test, three leading bytes, the type, a length byte, eight name bytes and two port
    // bytes make 15.
    std::size_t offset;
  } cases[] = {
      {d, "dns.test", 15},
      {{0, 0, 0, 1, 192, 0, 2, 1, 0, 53}, "192.0.2.1", 10},  // empty payload
      {{0, 0, 1, 1, 192, 0, 2, 1, 0, 53, 'x'}, std::nullopt, 0},   // fragmented
      {{0, 1, 0, 1, 192, 0, 2, 1, 0, 53, 'x'}, std::nullopt, 0},   // reserved bytes set
      {{0, 0, 0, 1, 1, 2, 3}, std::nullopt, 0},                    // short
      {{0, 0, 0, 7, 1, 2, 3, 4, 5, 6}, std::nullopt, 0},           // address type
      {{0, 0}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Address from;
    std::size_t offset = 0;
    // A datagram arrives whole, so a short header is refused like a bad one, with no need_more
    // result.
    ASSERT_EQ(parse_udp_header(c.wire, from, offset), c.host.has_value());
    if (!c.host) continue;
    EXPECT_EQ(host_text(from), *c.host);
    EXPECT_EQ(from.port, 53);
    EXPECT_EQ(offset, c.offset);
  }
}

}  // namespace
}  // namespace sarn::socks5
