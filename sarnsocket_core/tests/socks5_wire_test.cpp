/*
 * Drives the SOCKS5 codec with fixed byte tables, in the order a client session uses it: greeting,
 * username/password, CONNECT, then UDP headers and the encoded replies. The parsers hold no
 * connection, so a row is just the bytes received so far and what must come out. Greeting and
 * login results are variants of a parsed value, NeedMore or an IoError, while a CONNECT that is
 * cut short is an error that connect_truncated tells apart from a malformed one. The consumed or
 * length value tells a caller where the next message begins in the same buffer.
 */
#include "sarnsocket/socks5_wire.hpp"

#include <gtest/gtest.h>
#include <runtime/utf8.hpp>

#include <vector>

namespace {

using namespace ss::socks5;
using Bytes = std::vector<std::uint8_t>;

// Copies byte for byte, but a literal passed here first becomes a std::string, which ends at its
// first NUL.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The consumed count is 2 plus the method count, not the buffer size. {5, 1, 0x00, 0x05, 0x01}
// gives 2 + 1 = 3 and leaves two bytes for the next message. Username/password is wanted when 02
// is offered without 00, even if 01 stands beside it.
TEST(Socks5Wire, GreetingMethodChoice) {
  struct Case {
    Bytes bytes;
    bool userpass;
    std::size_t consumed;
  } cases[] = {
      {{5, 1, 0x01}, false, 3},        // only 01: no authentication
      {{5, 2, 0x00, 0x02}, false, 4},  // 00 and 02: no authentication
      {{5, 1, 0x02}, true, 3},         // only 02: username/password
      {{5, 2, 0x02, 0x01}, true, 4},
      {{5, 0}, false, 2},                     // no methods at all
      {{5, 1, 0x00, 0x05, 0x01}, false, 3},   // bytes after the methods are left over
  };
  for (const auto& c : cases) {
    auto r = parse_greeting(c.bytes, false);
    ASSERT_TRUE(std::holds_alternative<Greeting>(r));
    EXPECT_EQ(std::get<Greeting>(r).wants_userpass, c.userpass);
    EXPECT_EQ(std::get<Greeting>(r).consumed, c.consumed);
  }
}

// The flag at_end turns a short greeting from NeedMore into an error. The version byte is judged
// before the length: {0x16, 3, 1} announces three methods and holds one, yet it fails at once
// instead of waiting for more.
TEST(Socks5Wire, GreetingErrorsAndReassembly) {
  struct Case {
    Bytes bytes;
    bool at_end;
    std::string error;  // empty: more bytes are wanted
  } cases[] = {
      {{4, 1, 0}, false, "not SOCKS5: version byte 0x04"},
      {{0x16, 3, 1}, false, "not SOCKS5: version byte 0x16"},
      {{5}, true, "greeting too short"},
      {{5, 3, 0}, true, "greeting incomplete"},
      {{5}, false, ""},
      {{5, 3, 0}, false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_greeting(c.bytes, c.at_end);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<NeedMore>(r));
    } else {
      ASSERT_TRUE(std::holds_alternative<ss::IoError>(r)) << c.error;
      EXPECT_EQ(std::get<ss::IoError>(r).what(), c.error);
      EXPECT_EQ(std::get<ss::IoError>(r).kind(), ss::ErrorKind::InvalidData);
    }
  }
}

TEST(Socks5Wire, UserPassAndOriginTag) {
  // The message takes 1 + 1 + 2 + 1 + 3 = 8 bytes, so the trailing 0xAA must stay unconsumed.
  Bytes req = {1, 2, 'o', ':', 3, 'p', 'w', 'd', 0xAA};
  auto r = parse_userpass(req);
  ASSERT_TRUE(std::holds_alternative<UserPass>(r));
  EXPECT_EQ(std::get<UserPass>(r).username, "o:");
  EXPECT_EQ(std::get<UserPass>(r).consumed, 8u);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_userpass(Bytes{1})));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_userpass(Bytes{1, 3, 'a'})));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_userpass(Bytes{1, 1, 'a', 2, 'x'})));

  // An empty tag and no tag are different results: "o:" carries the prefix with nothing after it,
  // while "user" lacks the prefix. The prefix is case-sensitive.
  EXPECT_EQ(origin_tag("o:"), "");
  EXPECT_EQ(origin_tag("o:firefox"), "firefox");
  EXPECT_EQ(origin_tag("user"), std::nullopt);
  EXPECT_EQ(origin_tag("O:x"), std::nullopt);
  // 200 characters (two bytes each) keep the first 128 characters.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "\xC3\xA9";
  // 128 characters of two bytes make 256 bytes; a cut counted in bytes would end at 128.
  EXPECT_EQ(origin_tag("o:" + many), many.substr(0, 256));
  // Invalid UTF-8 becomes U+FFFD, one character each.
  EXPECT_EQ(origin_tag(std::string("o:a\xFF") + "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Socks5Wire, ParseConnect) {
  Bytes v6 = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
  Bytes v6doc = {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  Bytes name = {5, 1, 0, 3, 11};
  for (char ch : std::string("example.org")) name.push_back(ch);
  // The port is sent high byte first: 0x1F90 is 8080.
  name.push_back(0x1F);
  name.push_back(0x90);
  Bytes with_data = {5, 1, 0, 1, 10, 0, 0, 1, 0, 80, 'h', 'e', 'l', 'l', 'o'};
  // The length covers the request alone: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6 and 4 +
  // 1 + 11 + 2 = 18 for example.org. The "hello" sent along with a request is therefore not
  // counted.
  struct Ok {
    Bytes bytes;
    std::string host;
    std::uint16_t port;
    std::size_t length;
  } oks[] = {
      {{5, 1, 0, 1, 192, 0, 2, 1, 0, 53}, "192.0.2.1", 53, 10},
      {v6, "::1", 443, 22},
      {v6doc, "2001:db8::1", 80, 22},
      {name, "example.org", 8080, 18},
      {with_data, "10.0.0.1", 80, 10},
      {{5, 1, 0, 3, 2, 'A', 'b', 0, 1}, "Ab", 1, 9},  // no change of case
  };
  for (const auto& c : oks) {
    auto r = parse_connect(c.bytes);
    ASSERT_TRUE(std::holds_alternative<ConnectRequest>(r)) << c.host;
    const auto& req = std::get<ConnectRequest>(r);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.port, c.port);
    EXPECT_EQ(req.length, c.length);
    EXPECT_FALSE(connect_truncated(c.bytes));
  }
  struct Bad {
    Bytes bytes;
    std::string error;
    // True where further bytes could still complete the request, false where no continuation can
    // mend it, such as a wrong version or a zero-length name.
    bool truncated;
  } bads[] = {
      {{5, 1, 0}, "CONNECT too short", true},
      {{4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, "bad SOCKS5 version in request", false},
      {{5, 1, 0, 1, 1, 2, 3, 4, 0}, "IPv4 CONNECT truncated", true},
      {{5, 1, 0, 3}, "missing domain length", true},
      {{5, 1, 0, 3, 0, 0, 80}, "empty domain", false},
      {{5, 1, 0, 3, 5, 'a', 'b', 0, 80}, "domain CONNECT truncated", true},
      {{5, 1, 0, 4, 0, 0}, "IPv6 CONNECT truncated", true},
      {{5, 1, 0, 9, 0, 0}, "unsupported address type 0x09", false},
  };
  for (const auto& c : bads) {
    auto r = parse_connect(c.bytes);
    ASSERT_TRUE(std::holds_alternative<ss::IoError>(r)) << c.error;
    EXPECT_EQ(std::get<ss::IoError>(r).what(), c.error);
    EXPECT_EQ(connect_truncated(c.bytes), c.truncated) << c.error;
  }
}

TEST(Socks5Wire, UdpDestination) {
  Bytes v4 = {0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'q'};
  Bytes frag = {0, 0, 1, 1, 192, 0, 2, 1, 0, 53};
  Bytes name = {0xFF, 0xFF, 0, 3, 3, 'a', '.', 'b', 0x01, 0x02};
  // An empty name is accepted here and yields port 7, although parse_connect refuses one.
  Bytes empty_name = {0, 0, 0, 3, 0, 0, 7};
  Bytes v6 = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
  struct Case {
    Bytes bytes;
    std::optional<std::string> host;
    std::uint16_t port;
  } cases[] = {
      {v4, "192.0.2.1", 53},
      {frag, std::nullopt, 0},
      {name, "a.b", 258},  // RSV bytes are not examined
      {empty_name, "", 7},
      {v6, "::1", 53},
      {{0, 0, 0, 1, 1, 2, 3}, std::nullopt, 0},
      {{0, 0, 0, 3}, std::nullopt, 0},
      {{0, 0, 0, 3, 9, 'a'}, std::nullopt, 0},
      {{0, 0, 0, 7, 1, 2, 3, 4, 5, 6}, std::nullopt, 0},
      {{0, 0}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto d = udp_dest(c.bytes);
    // Must be fatal: the checks below dereference c.host once d holds a value.
    ASSERT_EQ(d.has_value(), c.host.has_value());
    if (d) {
      EXPECT_EQ(d->host, *c.host);
      EXPECT_EQ(d->port, c.port);
    }
  }
}

TEST(Socks5Wire, RepliesAndHexList) {
  EXPECT_EQ(reply(kNotAllowed), (Reply{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reply(kSucceeded, {127, 0, 0, 1}, 0x1234), (Reply{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  const Bytes refused = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(hex_list(refused), "[05, 01, 00, 01, 00, 00, 00, 00, 00, 00]");
  // Malformed input gives one U+FFFD for each maximal bad piece: two for C0 AF, three for the
  // surrogate ED A0 80, but one for the cut-off F0 9F, which is a valid beginning.
  EXPECT_EQ(sarn::utf8::lossy(str("\xE2\x82\xAC ok \xC0\xAF \xED\xA0\x80 \xF0\x9F")),
            "\xE2\x82\xAC ok \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD");
}

}  // namespace
