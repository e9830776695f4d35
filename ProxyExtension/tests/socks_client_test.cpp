/*
 * Drives the client side of a SOCKS5 handshake without a socket. Scripted server bytes go into
 * feed(), which returns what the client would send, and want() says how many bytes may come next.
 * A caller loops until want() is zero, then reads the outcome from state() and, on success,
 * bound(). The tests vary how the bytes are split, check that reading stops exactly at the reply's
 * end, and compare the encoded requests.
 */
#include <ProxyExtension/socks_client.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarn::proxy {
namespace {

using State = Socks5ClientExchange::State;
using Bytes = std::vector<std::uint8_t>;

// Feeds the server's bytes in pieces of at most `piece`, as the socket would deliver them when
// asked for want() bytes; returns everything the client sent after the greeting.
Bytes run(Socks5ClientExchange& ex, const Bytes& server, std::size_t piece) {
  Bytes sent;
  std::size_t at = 0;
  // Two ways out: want() reaches zero once the exchange is over, or the script runs dry first,
  // which is how the truncated row ends in the middle of a reply.
  while (ex.want() > 0 && at < server.size()) {
    // Never hands over more than was asked for, because a real caller would read only want() bytes
    // from its socket.
    const std::size_t n = std::min({piece, ex.want(), server.size() - at});
    auto out = ex.feed({server.data() + at, n});
    sent.insert(sent.end(), out.begin(), out.end());
    at += n;
  }
  return sent;
}

TEST(SocksClient, RepliesTheClientAcceptsOrRefuses) {
  struct Case {
    const char* what;
    Bytes server;
    State want;
    std::string host;
    std::uint16_t port;
  };
  // Each script is the two-byte method reply followed by the request's reply, whose port comes
  // high byte first: 0x1f, 0x90 is 31 * 256 + 144 = 8080.
  const std::vector<Case> cases{
      {"ipv4 reply", {5, 0, 5, 0, 0, 1, 10, 0, 0, 9, 0x1f, 0x90}, State::done, "10.0.0.9", 8080},
      {"reserved byte ignored", {5, 0, 5, 0, 7, 1, 127, 0, 0, 1, 0, 1}, State::done, "127.0.0.1", 1},
      {"empty name", {5, 0, 5, 0, 0, 3, 0, 0x9c, 0x40}, State::done, "", 40000},
      {"name", {5, 0, 5, 0, 0, 3, 3, 'a', '.', 'b', 0, 53}, State::done, "a.b", 53},
      {"ipv6", {5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, State::done, "::1", 80},
      {"no acceptable method", {5, 0xff}, State::failed, "", 0},
      {"method reply of another version", {4, 0}, State::failed, "", 0},
      {"refused", {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, State::failed, "", 0},
      {"reply of another version", {5, 0, 4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, State::failed, "", 0},
      {"unknown address type", {5, 0, 5, 0, 0, 2, 0, 0, 0, 0, 0, 0}, State::failed, "", 0},
      {"ends after the header", {5, 0, 5, 0, 0, 1}, State::replyAddress, "", 0},
  };
  for (const auto& c : cases) {
    // Single bytes split every field, 3 cuts across field borders, and 512 is longer than any
    // script, so there want() alone sets the size.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{512}}) {
      Socks5ClientExchange ex(bridge::socks5::kCmdConnect, "192.0.2.1", 443);
      const Bytes sent = run(ex, c.server, piece);
      EXPECT_EQ(ex.state(), c.want) << c.what << " in pieces of " << piece;
      // In the other rows host and port are only fillers and are not compared.
      if (c.want == State::done) {
        EXPECT_EQ(ex.bound().host, c.host) << c.what;
        EXPECT_EQ(ex.bound().port, c.port) << c.what;
        // Equality with these ten bytes also shows that the request went out once, however the
        // replies were cut. The last two are port 443: 1 * 256 + 187.
        EXPECT_EQ(sent, (Bytes{5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb})) << c.what;
      }
    }
  }
}

TEST(SocksClient, NeverAsksPastTheReply) {
  // The bytes after the reply are the relayed stream: the exchange must leave them in the socket.
  Socks5ClientExchange ex(bridge::socks5::kCmdConnect, "web.test", 80);
  EXPECT_EQ(ex.greeting(), (Bytes{5, 1, 0}));
  const Bytes server{5, 0, 5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80};
  std::size_t total = 0;
  while (ex.want() > 0) {
    const std::size_t n = ex.want();
    // Checked before feeding, so an exchange that asks too much fails here instead of reading
    // beyond the array. The script has 2 + 4 + 1 + 4 + 2 = 13 bytes: method reply, header, name
    // length, name and port.
    ASSERT_LE(total + n, server.size());
    ex.feed({server.data() + total, n});
    total += n;
  }
  EXPECT_EQ(total, server.size());
  EXPECT_EQ(ex.state(), State::done);
  EXPECT_TRUE(ex.bound().isName);
}

TEST(SocksClient, RequestsNameTheTarget) {
  // The length field is a single byte, so a name of 300 characters goes out as its largest value,
  // 255.
  const std::string longName(300, 'x');
  Socks5ClientExchange ex(bridge::socks5::kCmdConnect, longName, 443);
  Bytes req = ex.feed(Bytes{5, 0});
  // Five bytes come before the name (version, command, reserved, address type, length) and two
  // port bytes after it: 262 in all.
  ASSERT_EQ(req.size(), 5u + 255 + 2);
  EXPECT_EQ(req[3], 3);
  EXPECT_EQ(req[4], 255);
  // An address text is sent as type 1 with four raw bytes, not as a name of seven characters.
  Socks5ClientExchange assoc(bridge::socks5::kCmdUdpAssociate, "0.0.0.0", 0);
  EXPECT_EQ(assoc.feed(Bytes{5, 0}), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace sarn::proxy
