/*
 * Covers listener configuration from text to a validated list. Each entry's address is parsed on
 * its own first, with errors that quote the offending text, and validation then refuses empty
 * lists and duplicates.
 */
#include "wgtcp/server/listener.hpp"

#include <gtest/gtest.h>

using namespace wgtcp::server;

TEST(ListenerConfig, SocketAddrForms) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // Accepted forms are a numeric IPv4 address or a bracketed IPv6 address, each with a port from 0
  // to 65535. Host names, scope ids, unbracketed IPv6 and missing ports are refused.
  for (auto c : {Case{"192.0.2.1:443", "192.0.2.1:443"}, Case{"0.0.0.0:0", "0.0.0.0:0"},
                 Case{"[2001:db8::1]:443", "[2001:db8::1]:443"}, Case{"[::1]:65535", "[::1]:65535"},
                 Case{"192.0.2.1", nullptr}, Case{"localhost:443", nullptr}, Case{"192.0.2.1:65536", nullptr},
                 Case{"192.0.2.1:", nullptr}, Case{"2001:db8::1:443", nullptr}, Case{"[2001:db8::1]", nullptr},
                 Case{"[fe80::1%eth0]:1", nullptr}, Case{"192.0.2.1:-1", nullptr}, Case{"", nullptr}}) {
    ListenerConfig l{c.text, Transport::tcp};
    auto r = l.socket_addr();
    if (c.shown == nullptr) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().short_text(), std::string("parse listen address \"") + c.text + "\"");
      // The underlying parse error must stay attached as the cause.
      ASSERT_NE(r.error().cause(), nullptr);
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->to_string(), c.shown);
    }
  }
}

TEST(ListenerConfig, QuotedFormEscapes) {
  ListenerConfig l{"a\"b\\c\nd\x01", Transport::udp};
  auto r = l.socket_addr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().short_text(), "parse listen address \"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(ListenerValidate, Table) {
  auto v = listener::validate({});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().full(), "at least one [[listen]] entry is required");

  // The same address and port may be used once per transport.
  v = listener::validate({{"0.0.0.0:443", Transport::tcp}, {"0.0.0.0:443", Transport::udp}});
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[1].transport, Transport::udp);

  // Duplicates are found on the parsed address, not the text: both spellings mean ::1.
  v = listener::validate({{"[::1]:443", Transport::tcp}, {"[0:0:0:0:0:0:0:1]:443", Transport::tcp}});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().full(), "duplicate listener [::1]:443/tcp");

  // Address faults come before duplicates, wherever they stand.
  v = listener::validate({{"10.0.0.1:1", Transport::udp}, {"10.0.0.1:1", Transport::udp}, {"nope", Transport::tcp}});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().short_text(), "parse listen address \"nope\"");

  // The two equal entries are not neighbours, so each entry must be compared with all earlier
  // ones.
  v = listener::validate({{"10.0.0.1:1", Transport::udp}, {"10.0.0.1:2", Transport::udp}, {"10.0.0.1:1", Transport::udp}});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().full(), "duplicate listener 10.0.0.1:1/udp");
  EXPECT_EQ(to_string(Transport::tcp), "tcp");
  EXPECT_EQ(to_string(Transport::udp), "udp");
}
