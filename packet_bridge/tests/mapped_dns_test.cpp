#include "packet_bridge/mapped_dns.hpp"

#include "support/packets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

namespace sarn::bridge {
namespace {

MapDnsConfig cfg(const char* net, const char* mask, uint32_t cache) {
  MapDnsConfig c;
  inet_pton(AF_INET, "198.18.0.2", &c.address);
  inet_pton(AF_INET, net, &c.network);
  inet_pton(AF_INET, mask, &c.netmask);
  c.cache_size = cache;
  return c;
}

uint32_t answer_addr(const std::vector<uint8_t>& r) {
  const size_t n = r.size();
  return static_cast<uint32_t>(r[n - 4]) << 24 | static_cast<uint32_t>(r[n - 3]) << 16 |
         static_cast<uint32_t>(r[n - 2]) << 8 | r[n - 1];
}

TEST(MappedDns, AnswersAWithAStableMappedAddress) {
  MappedDns dns(cfg("100.64.0.0", "255.192.0.0", 10000));
  std::vector<uint8_t> r1, r2, r3;
  ASSERT_EQ(dns.answer(testing::dns_query(0x1234, "Web.Test", kDnsTypeA), r1), MappedDns::Outcome::answered);
  EXPECT_EQ(r1[0], 0x12);
  EXPECT_EQ(r1[1], 0x34);
  EXPECT_EQ(r1[2] & 0x80, 0x80);  // a response
  EXPECT_EQ(r1[3] & 0x0f, 0);     // no error
  EXPECT_EQ(r1[7], 1);            // one answer
  const uint32_t a = answer_addr(r1);
  EXPECT_TRUE(dns.in_range(a));
  EXPECT_EQ(dns.name_for(a), "web.test");
  dns.answer(testing::dns_query(1, "web.test", kDnsTypeA), r2);
  EXPECT_EQ(answer_addr(r2), a);  // case does not matter
  dns.answer(testing::dns_query(2, "other.test", kDnsTypeA), r3);
  EXPECT_NE(answer_addr(r3), a);
  EXPECT_FALSE(dns.in_range(0x0A000001));
}

TEST(MappedDns, OtherQuestionsGetFittingAnswers) {
  MappedDns dns(cfg("100.64.0.0", "255.192.0.0", 100));
  struct Case {
    std::vector<uint8_t> query;
    uint8_t rcode;
    uint8_t answers;
  } cases[] = {
      {testing::dns_query(1, "web.test", kDnsTypeAAAA), 0, 0},
      {testing::dns_query(1, "web.test", kDnsTypeHTTPS), 0, 0},
      {testing::dns_query(1, "web.test", 15 /* MX */), 4, 0},
      {testing::dns_query(1, "bad name.test", kDnsTypeA), 5, 0},
      {testing::dns_query(1, "", kDnsTypeA), 5, 0},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> r;
    ASSERT_EQ(dns.answer(c.query, r), MappedDns::Outcome::answered);
    EXPECT_EQ(r[3] & 0x0f, c.rcode);
    EXPECT_EQ(r[7], c.answers);
  }
  // A question whose name runs past the message: format error, no question echoed.
  auto cut = testing::dns_query(9, "web.test", kDnsTypeA);
  cut.resize(16);
  std::vector<uint8_t> r;
  ASSERT_EQ(dns.answer(cut, r), MappedDns::Outcome::answered);
  EXPECT_EQ(r[3] & 0x0f, 1);
  EXPECT_EQ(r.size(), 12u);
  // Compression pointers in a question are refused as malformed.
  auto ptr = testing::dns_query(9, "a", kDnsTypeA);
  ptr[12] = 0xc0;
  dns.answer(ptr, r);
  EXPECT_EQ(r[3] & 0x0f, 1);
  // Too short for a header, or a response: no answer at all.
  EXPECT_EQ(dns.answer(std::vector<uint8_t>(11, 0), r), MappedDns::Outcome::dropped);
  auto resp = testing::dns_query(1, "x", kDnsTypeA);
  resp[2] |= 0x80;
  EXPECT_EQ(dns.answer(resp, r), MappedDns::Outcome::dropped);
}

TEST(MappedDns, EvictsTheLeastRecentlyUsedName) {
  MappedDns dns(cfg("100.64.0.0", "255.192.0.0", 3));
  const uint32_t a = dns.map("a"), b = dns.map("b"), c = dns.map("c");
  EXPECT_EQ(dns.name_for(a), "a");  // "a" is now the most recent; "b" the oldest
  const uint32_t d = dns.map("d");
  EXPECT_EQ(dns.size(), 3u);
  EXPECT_FALSE(dns.name_for(b));
  EXPECT_EQ(dns.name_for(c), "c");
  EXPECT_NE(d, b);  // an evicted address is not handed out again at once
  EXPECT_NE(dns.map("b"), b);
}

TEST(MappedDns, SmallRangeWrapsWithoutCollisions) {
  // A /29 leaves six usable addresses; the cache is capped to them.
  MappedDns dns(cfg("100.64.0.0", "255.255.255.248", 100));
  std::set<uint32_t> seen;
  for (int i = 0; i < 50; ++i) {
    const uint32_t a = dns.map("n" + std::to_string(i));
    EXPECT_GE(a, 0x64400001u);
    EXPECT_LE(a, 0x64400006u);
    EXPECT_EQ(dns.name_for(a), "n" + std::to_string(i));
  }
  EXPECT_EQ(dns.size(), 6u);
}

}  // namespace
}  // namespace sarn::bridge
