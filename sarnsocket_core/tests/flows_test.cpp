// The flow table and its report.
#include "policy_test_util.hpp"

#include "runtime/clock.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace ss::flows {
namespace {

using ss::testing::GeoDoc;
using ss::testing::PolicyTest;

// Puts a hand-moved clock under the flow table before clearing it. The order matters: clear()
// starts since_secs from the clock in force, so clearing first would leave a start time taken from
// another clock.
class Flows : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    clock = std::make_shared<sarn::rt::ManualClock>();
    set_clock(clock);
    clear();
  }
  nlohmann::json report() { return nlohmann::json::parse(to_json()); }
  // Parses a fresh report and looks the host up by its stored key, so pass the lower-case form
  // without a trailing dot. An absent host gives a JSON null, which the eviction test relies on
  // through is_null().
  nlohmann::json flow(const std::string& host) {
    auto r = report();
    for (const auto& f : r["flows"])
      if (f["host"] == host) return f;
    return nullptr;
  }
  std::shared_ptr<sarn::rt::ManualClock> clock;
};

// A key is the host trimmed, freed of brackets and a trailing dot, and lower-cased beyond ASCII
// too (ÄÖ becomes äö). Input with nothing left, an unclosed bracket or more than 253 bytes has no
// key.
TEST_F(Flows, HostKeys) {
  struct Case {
    std::string in;
    std::optional<std::string> key;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {" example.com", "example.com"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"...", std::nullopt},
      {"[]", std::nullopt},
      {"[", std::nullopt},
      {"", std::nullopt},
      {std::string(253, 'A'), std::string(253, 'a')},
      {std::string(254, 'A'), std::nullopt},
      {"ÄÖ.Example", "äö.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_key(c.in), c.key) << c.in;
  std::string long_utf8;
  // Ü takes two bytes in UTF-8, so 127 of them make 254 and show that the limit counts bytes, not
  // characters.
  for (int i = 0; i < 127; ++i) long_utf8 += "Ü";
  EXPECT_EQ(host_key(long_utf8), std::nullopt);  // 254 bytes

  // Two spellings of one name must share a row, hence 2 connections in 1 flow; the two hosts
  // without a key leave no row.
  open("Example.COM.", 443);
  open(" example.com", 443);
  open("...", 443);
  open("[]", 443);
  auto r = report();
  ASSERT_EQ(r["flows"].size(), 1u);
  EXPECT_EQ(r["flows"][0]["host"], "example.com");
  EXPECT_EQ(r["flows"][0]["connections"], 2);
}

// A host without a key still gets a counter to write to, and separate calls get separate counters.
// None of the four calls may add a row.
TEST_F(Flows, DetachedCountersForUnkeyedHosts) {
  auto c = open("", 1);
  auto u = open_udp(" . ", 1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(u);
  EXPECT_NE(c, u);
  refused("", 1);
  origin("", "o");
  EXPECT_EQ(report()["flows"].size(), 0u);
}

// Nine ports against a list that holds eight: port 9 still counts in the totals (up 1 + ... + 9 =
// 45, down 4500) but appears in neither ports nor port_bytes. Reopening port 3 makes the tenth
// connection without a second list entry.
TEST_F(Flows, PortsAndCounters) {
  for (std::uint16_t p = 1; p <= 9; ++p) {
    auto c = open("h.example", p);
    c->up += p;
    c->down += 100 * p;
  }
  auto again = open("h.example", 3);
  again->up += 1000;
  auto f = flow("h.example");
  EXPECT_EQ(f["ports"], (nlohmann::json{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(f["connections"], 10);
  EXPECT_EQ(f["bytes_up"], 45 + 1000);
  EXPECT_EQ(f["bytes_down"], 4500);
  EXPECT_EQ(f["port_bytes"].size(), 8u);
  EXPECT_FALSE(f["port_bytes"].contains("9"));
  // Port 3 sums both directions over its two connections: 3 up, 300 down, then 1000 up.
  EXPECT_EQ(f["port_bytes"]["3"], 3 + 300 + 1000);
  // Keys of port_bytes are ordered as text.
  open("k.example", 80)->up += 1;
  open("k.example", 443)->up += 1;
  // The raw text is searched because parsing would sort the keys again and hide the order in which
  // they were written.
  std::string text = to_json();
  EXPECT_NE(text.find(R"("port_bytes":{"443":1,"80":1})"), std::string::npos) << text;
}

// A refusal creates the row by itself, and its ports go in order of arrival (443 before 80), not
// sorted.
TEST_F(Flows, OnlyRefused) {
  refused("r.example", 443);
  refused("r.example", 80);
  auto f = flow("r.example");
  EXPECT_EQ(f["connections"], 0);
  EXPECT_EQ(f["blocked"], 2);
  EXPECT_EQ(f["ports"], (nlohmann::json{443, 80}));
  EXPECT_EQ(f["bytes_up"], 0);
  EXPECT_EQ(f["bytes_down"], 0);
  EXPECT_EQ(f["udp_bytes"], 0);
}

// UDP is counted apart from TCP: 1 + 10 opens give 11 and 10 + 20 + 10 bytes give 40, while
// connections stays 0 and ports stays empty. The per-port map stops at eight although eleven ports
// were used.
TEST_F(Flows, Udp) {
  auto u = open_udp("dns.example", 53);
  u->up += 10;
  u->down += 20;
  for (std::uint16_t p = 1000; p < 1010; ++p) open_udp("dns.example", p)->down += 1;
  auto f = flow("dns.example");
  EXPECT_EQ(f["udp_connections"], 11);
  EXPECT_EQ(f["udp_bytes"], 40);
  EXPECT_EQ(f["ports"], nlohmann::json::array());
  EXPECT_EQ(f["udp_port_bytes"].size(), 8u);
  EXPECT_EQ(f["udp_port_bytes"]["53"], 30);
  EXPECT_EQ(f["connections"], 0);
}

TEST_F(Flows, Eviction) {
  // The table holds 400 rows. The 1 ms steps give the rows different last-seen times, so there is
  // no doubt which one is the oldest.
  for (int i = 0; i < 400; ++i) {
    open("h" + std::to_string(i) + ".example", 443);
    clock->advance(std::chrono::milliseconds(1));
  }
  open("h0.example", 443);  // now the most recent
  clock->advance(std::chrono::milliseconds(1));
  // Reopening h0 made h1 the oldest, so this 401st host pushes out h1.
  open("new.example", 443);
  auto r = report();
  EXPECT_EQ(r["flows"].size(), 400u);
  EXPECT_TRUE(flow("h0.example").is_object());
  EXPECT_TRUE(flow("h1.example").is_null());
  EXPECT_TRUE(flow("new.example").is_object());
}

// An origin for a host without a row does not create one. For a known host the last four are kept,
// repeats included: a, b, b, c, d leaves b, b, c, d.
TEST_F(Flows, Origins) {
  origin("o.example", "first");
  EXPECT_EQ(report()["flows"].size(), 0u);
  open("o.example", 443);
  clock->advance(std::chrono::seconds(5));
  for (const char* t : {"a", "b", "b", "c", "d"}) origin("O.example", t);
  auto f = flow("o.example");
  EXPECT_EQ(f["origins"], (nlohmann::json{"b", "b", "c", "d"}));
  EXPECT_EQ(f["last_secs_ago"], 5);  // origin does not touch last_seen
}

TEST_F(Flows, Unusual) {
  // A raw address with 20 connections, one on a port outside the usual set.
  for (int i = 0; i < 19; ++i) open("192.0.2.1", 443);
  // 19 connections on 443 are still usual; the next open brings both the twentieth connection and
  // the odd port.
  EXPECT_EQ(flow("192.0.2.1")["unusual"], false);
  open("192.0.2.1", 8080);
  EXPECT_EQ(flow("192.0.2.1")["unusual"], true);
  // The same pattern under a name is not unusual, so the port rule depends on the host being a raw
  // address.
  for (int i = 0; i < 19; ++i) open("name.example", 443);
  open("name.example", 8080);
  EXPECT_EQ(flow("name.example")["unusual"], false);

  // 50 connections exactly every 10 s: regular, unusual.
  for (int i = 0; i < 50; ++i) {
    open("beacon.example", 443);
    clock->advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(flow("beacon.example")["unusual"], true);
  // The same with one gap of 400 s among the last 32: the span is 700 s.
  for (int i = 0; i < 50; ++i) {
    // The last 32 opens are i = 18 to 49, so the long gap after i = 30 lies among their 31 gaps:
    // 30 * 10 + 400 = 700 s.
    open("beacon2.example", 443);
    clock->advance(std::chrono::seconds(i == 30 ? 400 : 10));
  }
  EXPECT_EQ(flow("beacon2.example")["unusual"], false);
  // 49 connections: not yet.
  for (int i = 0; i < 49; ++i) {
    open("beacon3.example", 443);
    clock->advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(flow("beacon3.example")["unusual"], false);
  // All at once: mean gap 0.
  for (int i = 0; i < 60; ++i) open("burst.example", 443);
  EXPECT_EQ(flow("burst.example")["unusual"], false);
  // A span of exactly 600 s passes; one nanosecond more does not.
  auto spaced = [&](const std::string& host, std::chrono::nanoseconds last_gap) {
    // These 18 opens bring the total to 50 and then fall out of the 32 that are measured. The 32
    // that follow have 31 gaps: 30 * 19354838710 ns + 19354838700 ns = 600 s exactly.
    for (int i = 0; i < 18; ++i) {
      open(host, 443);
      clock->advance(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 32; ++i) {
      open(host, 443);
      if (i < 30) clock->advance(std::chrono::nanoseconds(19354838710));
      else if (i == 30) clock->advance(last_gap);
    }
  };
  spaced("edge.example", std::chrono::nanoseconds(19354838700));
  EXPECT_EQ(flow("edge.example")["unusual"], true);
  spaced("edge2.example", std::chrono::nanoseconds(19354838701));
  EXPECT_EQ(flow("edge2.example")["unusual"], false);
}

// Rows go by bytes in both directions, largest first; equal bytes put the more recently seen
// first, and equal times fall back to the name. The rows a and b share bytes and time, and b is
// opened first so that insertion order cannot pass for name order.
TEST_F(Flows, Ordering) {
  open("small.example", 1)->up += 10;
  open("big.example", 1)->down += 100;
  open("tie-old.example", 1)->up += 50;
  clock->advance(std::chrono::seconds(1));
  open("tie-new.example", 1)->up += 50;
  open("b.example", 1);
  open("a.example", 1);
  std::vector<std::string> hosts;
  auto r = report();
  for (const auto& f : r["flows"]) hosts.push_back(f["host"]);
  EXPECT_EQ(hosts, (std::vector<std::string>{"big.example", "tie-new.example", "tie-old.example", "small.example",
                                             "a.example", "b.example"}));
}

TEST_F(Flows, ReportShapeAndClear) {
  EXPECT_EQ(to_json(), R"({"flows":[],"since_secs":0})");
  clock->advance(std::chrono::seconds(7));
  EXPECT_EQ(to_json(), R"({"flows":[],"since_secs":7})");
  GeoDoc g;
  g.v4 = {{"192.0.2.0", 24, "NL"}};
  auto doc = g.bytes();
  ASSERT_TRUE(std::holds_alternative<geo::Counts>(geo::install(doc)));
  auto c = open("192.0.2.5", 443);
  c->up += 5;
  clock->advance(std::chrono::seconds(2));
  // since_secs runs from the last clear (7 + 2 = 9), first_secs_ago from the row's first open.
  // Comparing the whole text pins key order and spacing as well as the values.
  EXPECT_EQ(to_json(),
            R"({"flows":[{"blocked":0,"bytes_down":0,"bytes_up":5,"cc":"NL","connections":1,"first_secs_ago":2,)"
            R"("host":"192.0.2.5","last_secs_ago":2,"origins":[],"port_bytes":{"443":5},"ports":[443],"udp_bytes":0,)"
            R"("udp_connections":0,"udp_port_bytes":{},"unusual":false}],"since_secs":9})");
  clear();
  EXPECT_EQ(to_json(), R"({"flows":[],"since_secs":0})");
  c->up += 5;  // a counter handed out before the clear stays usable
  EXPECT_EQ(c->up.load(), 10u);
  open("n.example", 1);
  EXPECT_TRUE(flow("n.example")["cc"].is_null());
}

// A plain sum would wrap: UINT64_MAX - 1 plus 5 gives 3. Port 1 adds the two directions of one
// counter and must stop at the maximum too.
TEST_F(Flows, SaturatingSums) {
  auto a = open("s.example", 1);
  auto b = open("s.example", 2);
  a->up = UINT64_MAX - 1;
  b->up = 5;
  a->down = UINT64_MAX;
  auto f = flow("s.example");
  EXPECT_EQ(f["bytes_up"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(f["port_bytes"]["1"].get<std::uint64_t>(), UINT64_MAX);
}

// 450 names against 400 rows force evictions while other threads still write through counters they
// were given. Which rows remain depends on scheduling, so the end checks the cap and no exact
// contents.
TEST_F(Flows, ConcurrentUse) {
  set_clock(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        auto c = open("h" + std::to_string((i + t) % 450) + ".example", static_cast<std::uint16_t>(i % 10));
        c->up.fetch_add(1);
        if (i % 50 == 0) (void)to_json();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(report()["flows"].size(), 400u);
}

}  // namespace
}  // namespace ss::flows
