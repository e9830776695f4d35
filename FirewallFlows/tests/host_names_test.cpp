/*
 * Feeds HostNames built DNS messages and datagrams, then asks for names at chosen moments. Time is
 * an argument of each call, so the tests move it by adding to t0 and never wait. Most go through
 * learnMessage directly; the datagram test also passes through the packet parser and the source
 * port check. Lookups use the raw bytes of an address, which addressBytes makes from its text.
 */
#include <FirewallFlows/host_names.hpp>

#include "dns_builder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace sarn::flows {
namespace {

using testing::DnsMessage;
using namespace std::chrono_literals;

std::vector<std::uint8_t> addressBytes(const std::string& text) {
  std::uint8_t b[16];
  const bool v6 = text.find(':') != std::string::npos;
  ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), b);
  return {b, b + (v6 ? 16 : 4)};
}

const HostNames::Clock::time_point t0{std::chrono::hours(1000)};

TEST(HostNamesTest, LearnsTheQuestionsNameForEachAddressAnswer) {
  HostNames names;
  // The CNAME is passed over: both addresses get the name that was asked for, which comes back in
  // lower case.
  names.learnMessage(DnsMessage("WWW.Example.COM", 1).cname("edge.cdn.example.net", 300).address("203.0.113.7", 60).address("203.0.113.8", 60).bytes(), t0);
  names.learnMessage(DnsMessage("v6.example.org", 28).address("2001:db8::7", 600).bytes(), t0);
  EXPECT_EQ(names.name(addressBytes("203.0.113.7"), t0), "www.example.com");
  EXPECT_EQ(names.name(addressBytes("203.0.113.8"), t0), "www.example.com");
  EXPECT_EQ(names.name(addressBytes("2001:db8::7"), t0), "v6.example.org");
  EXPECT_FALSE(names.name(addressBytes("203.0.113.9"), t0));
}

// The first name expires at 120 s. The second is learned at 1 s and would end at 601 s, but the
// refresh at 3 s moves that to 603 s. So both live at 2 s, one at 121 s and none at 604 s.
TEST(HostNamesTest, AnAddressOfTwoNamesHasNoneUntilOneExpires) {
  HostNames names;
  names.learnMessage(DnsMessage("a.example", 1).address("203.0.113.1", 120).bytes(), t0);
  names.learnMessage(DnsMessage("b.example", 1).address("203.0.113.1", 600).bytes(), t0 + 1s);
  EXPECT_FALSE(names.name(addressBytes("203.0.113.1"), t0 + 2s));
  // The same name again only refreshes it.
  names.learnMessage(DnsMessage("b.example", 1).address("203.0.113.1", 600).bytes(), t0 + 3s);
  // The size counts pairs of address and name: one address with two names makes two, and the
  // refresh adds none.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.name(addressBytes("203.0.113.1"), t0 + 121s), "b.example");
  EXPECT_FALSE(names.name(addressBytes("203.0.113.1"), t0 + 604s));
}

TEST(HostNamesTest, LifetimesAreStretchedAndCut) {
  HostNames names;
  names.learnMessage(DnsMessage("short.example", 1).address("203.0.113.2", 0).bytes(), t0);
  names.learnMessage(DnsMessage("long.example", 1).address("203.0.113.3", 604800).bytes(), t0);
  names.learnMessage(DnsMessage("odd.example", 1).address("203.0.113.4", 0x80000001u).bytes(), t0);
  EXPECT_EQ(names.name(addressBytes("203.0.113.2"), t0 + 59s), "short.example");
  // An entry whose expiry equals the present moment is already gone, so the 60 s minimum ends
  // exactly here.
  EXPECT_FALSE(names.name(addressBytes("203.0.113.2"), t0 + 60s));
  EXPECT_EQ(names.name(addressBytes("203.0.113.3"), t0 + 3599s), "long.example");
  EXPECT_FALSE(names.name(addressBytes("203.0.113.3"), t0 + 3600s));
  // Without the rule for such TTLs this one would be cut to 3600 s and still be found at 61 s.
  EXPECT_FALSE(names.name(addressBytes("203.0.113.4"), t0 + 61s)) << "a TTL with the top bit set counts as zero";
}

TEST(HostNamesTest, MessagesThatAreNotPlainAnswersTeachNothing) {
  auto truncatedAnswers = DnsMessage("cut.example", 1).address("203.0.113.5", 60).address("203.0.113.6", 60).bytes();
  // This cuts into the second address. The first record is still whole, but it must not be learned
  // either.
  truncatedAnswers.resize(truncatedAnswers.size() - 2);
  auto badPointer = DnsMessage("ptr.example", 1).address("203.0.113.5", 60).bytes();
  // The one A record takes the last 16 bytes: 2 of pointer, 10 fixed and 4 of address.
  badPointer[badPointer.size() - 16] = 0x80;  // a reserved label type where the owner name starts
  auto twoQuestions = DnsMessage("two.example", 1).address("203.0.113.5", 60).bytes();
  // Byte 5 is the low half of the question count.
  twoQuestions[5] = 2;
  auto manyAnswersClaimed = DnsMessage("many.example", 1).address("203.0.113.5", 60).bytes();
  // Byte 6 is the high half of the answer count, which becomes 0xff01, or 65281, with one record
  // present.
  manyAnswersClaimed[6] = 0xff;
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
  } cases[] = {
      {"a query", DnsMessage("q.example", 1, false).address("203.0.113.5", 60).bytes()},
      {"a failed lookup", DnsMessage("nx.example", 1, true, 3).address("203.0.113.5", 60).bytes()},
      {"another question type", DnsMessage("txt.example", 16).address("203.0.113.5", 60).bytes()},
      {"a truncated answer section", truncatedAnswers},
      {"a reserved label type", badPointer},
      {"two questions", twoQuestions},
      {"more answers claimed than sent", manyAnswersClaimed},
      {"an odd byte in the name", DnsMessage("b\x01" "d.example", 1).address("203.0.113.5", 60).bytes()},
      {"an A record of the wrong size", DnsMessage("size.example", 1).record(1, 60, {1, 2, 3}).bytes()},
      {"another class", DnsMessage("chaos.example", 1).record(1, 60, {203, 0, 113, 5}, 3).bytes()},
      {"a header only", std::vector<std::uint8_t>(12, 0x80)},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    // A new object for each case, so that nothing learned from one message can affect the next.
    HostNames names;
    names.learnMessage(c.message, t0);
    EXPECT_EQ(names.size(), 0u) << c.name;
    EXPECT_FALSE(names.name(addressBytes("203.0.113.5"), t0)) << c.name;
  }
}

TEST(HostNamesTest, ReadsAnswersFromDatagramsOfPort53Only) {
  HostNames names;
  DnsMessage v4("four.example", 1);
  v4.address("203.0.113.10", 60);
  DnsMessage v6("six.example", 28);
  v6.address("2001:db8::10", 60);
  DnsMessage mdns("mdns.example", 1);
  mdns.address("203.0.113.11", 60);
  names.learnPacket(v4.packet("198.51.100.2", "198.51.100.1"), t0);
  names.learnPacket(v6.packet("2001:db8::2", "2001:db8::1"), t0);
  // This answer is as well formed as the others; its source port alone keeps it out.
  names.learnPacket(mdns.packet("198.51.100.2", "198.51.100.1", 5353), t0);
  auto cut = v4.packet("198.51.100.2", "198.51.100.1");
  // The datagram is now one byte shorter than its own headers say, so nothing may be learned from
  // it.
  cut.resize(cut.size() - 1);
  HostNames fromCut;
  fromCut.learnPacket(cut, t0);
  EXPECT_EQ(names.name(addressBytes("203.0.113.10"), t0), "four.example");
  EXPECT_EQ(names.name(addressBytes("2001:db8::10"), t0), "six.example");
  EXPECT_FALSE(names.name(addressBytes("203.0.113.11"), t0));
  EXPECT_EQ(fromCut.size(), 0u);
}

TEST(HostNamesTest, KeepsAtMostItsBoundOldestLeavingFirst) {
  // Six addresses go into four places, so the two oldest, ending in 0 and 1, have to leave.
  HostNames names({.maxEntries = 4});
  for (int i = 0; i < 6; ++i)
    names.learnMessage(DnsMessage("n" + std::to_string(i) + ".example", 1).address("203.0.113." + std::to_string(i), 600).bytes(), t0);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_FALSE(names.name(addressBytes("203.0.113.0"), t0));
  EXPECT_FALSE(names.name(addressBytes("203.0.113.1"), t0));
  EXPECT_EQ(names.name(addressBytes("203.0.113.5"), t0), "n5.example");
  // A flood of names for one address stays bounded too.
  for (int i = 0; i < 1000; ++i)
    names.learnMessage(DnsMessage("f" + std::to_string(i) + ".example", 1).address("203.0.113.99", 600).bytes(), t0);
  // The limit holds over all addresses together: the flood has pushed out the earlier ones, and
  // f996 to f999 remain.
  EXPECT_EQ(names.size(), 4u);
}

}  // namespace
}  // namespace sarn::flows
