// The scorer's selections, host lists and requests. The scoring host of this process is
// "score.test" (set before any first use of the endpoints).
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/scorer.hpp>

#include "../test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sarn::kit {
namespace {

using json = nlohmann::json;
using platform::Date;

// Checks which flows the scorer picks, in what order and how many, and the requests and sessions
// it builds from them; nothing is sent. The scoring base is set while globals are initialised,
// before a test can touch the endpoints, and the first test asserts that this worked. kScoredAt is
// passed in as the current time, so expiry does not depend on the real clock. Flows come from one
// helper and are compared as host lists, which checks selection and ranking together.
const bool kScoringHost = GuardianEndpoints::setBaseForTesting("https", "score.test", 443);
const Date kScoredAt = Date::fromUnix(1767225600.0);

// The bytes go into the download counter only; tests that need upload or UDP bytes set them
// afterwards.
GuardianFlow flow(std::string host, std::int64_t bytes = 0, bool unusual = false, std::vector<std::int64_t> ports = {443}) {
  GuardianFlow f;
  f.host = std::move(host);
  f.bytesDown = bytes;
  f.unusual = unusual;
  f.ports = std::move(ports);
  return f;
}

// Keeps order and duplicates, so a comparison also notices a changed ranking or a dropped repeat.
std::vector<std::string> hostsOf(const std::vector<GuardianFlow>& flows) {
  std::vector<std::string> out;
  for (const auto& f : flows) out.push_back(f.host);
  return out;
}

// The tests expect this entry to cover both first.example and cdn.first.example.
FirstPartySet brandFirstParty() {
  FirstPartySet fp;
  fp.add("first.example", true, FirstPartySet::Source::brand);
  return fp;
}

TEST(GuardianScorer, BatchLeavesOutOwnFirstPartyAndFreshHosts) {
  ASSERT_TRUE(kScoringHost);
  ASSERT_EQ(GuardianEndpoints::ownHost(), "score.test");
  GuardianScoreCache cache;
  auto cached = [&](const std::string& host, Date expires) {
    GuardianScore s;
    s.host = host;
    s.verdict = "clear";
    s.expires = expires;
    cache.entries.emplace(host, s);
  };
  cached("due.example", kScoredAt);              // expires exactly now: picked again
  cached("fresh.example", kScoredAt.adding(1));  // a second left: kept out
  // api.score.test is left out as a subdomain of the scoring host. xscore.test merely ends in the
  // same letters and stays, so the match must respect the dot; Score.test stays because case
  // counts. due.example appears twice to show that repeats are not merged.
  const std::vector<GuardianFlow> flows = {
      flow("score.test"),       flow("api.score.test"), flow("xscore.test"), flow("Score.test"),
      flow("cdn.first.example"), flow("due.example"),   flow("fresh.example"), flow("due.example"),
      flow("203.0.113.7"),
  };
  // These flows all carry 0 bytes, so the result also shows that equal flows keep their input
  // order.
  EXPECT_EQ(hostsOf(GuardianScorer::batch(flows, cache, 100, brandFirstParty(), kScoredAt)),
            (std::vector<std::string>{"xscore.test", "Score.test", "due.example", "due.example", "203.0.113.7"}));
  // A scan does not consult the cache: fresh.example, left out of the batch above, is back.
  EXPECT_EQ(hostsOf(GuardianScorer::scanFlows(flows, brandFirstParty())),
            (std::vector<std::string>{"xscore.test", "Score.test", "due.example", "fresh.example", "due.example",
                                      "203.0.113.7"}));
}

// Being unusual outranks any volume: c.example with 1 byte comes before b.example with
// 1'000'000'000. Within each group the larger total goes first.
TEST(GuardianScorer, BatchPutsUnusualFlowsFirstThenTheBusiest) {
  std::vector<GuardianFlow> flows = {flow("a.example", 10), flow("b.example", 1'000'000'000), flow("c.example", 1, true),
                                     flow("d.example", 10), flow("e.example", 500, true)};
  // Holds d.example at exactly 10 bytes, a tie with a.example, which must stay ahead because it
  // came first.
  flows[3].bytesUp = 0;
  flows[3].udpBytes = 0;
  // None of this flow's counters reaches 10, so it passes a.example only if download, upload and
  // UDP bytes are added up.
  GuardianFlow mixed = flow("f.example", 4);
  mixed.bytesUp = 3;
  mixed.udpBytes = 4;  // 11 in all: above the two flows of 10
  flows.push_back(mixed);
  const GuardianScoreCache none;
  EXPECT_EQ(hostsOf(GuardianScorer::batch(flows, none, 100, FirstPartySet::empty(), kScoredAt)),
            (std::vector<std::string>{"e.example", "c.example", "b.example", "f.example", "a.example", "d.example"}));
  struct Case {
    std::int64_t limit;
    std::size_t size;
  };
  std::vector<GuardianFlow> many;
  for (int i = 0; i < 250; ++i) many.push_back(flow("h" + std::to_string(i) + ".example", i));
  // A limit of zero or less gives an empty batch, and 250 is cut to 100 although 250 flows are on
  // offer.
  for (const auto& c : std::vector<Case>{{0, 0}, {-5, 0}, {1, 1}, {3, 3}, {100, 100}, {250, 100}}) {
    const auto batch = GuardianScorer::batch(many, none, c.limit, FirstPartySet::empty(), kScoredAt);
    ASSERT_EQ(batch.size(), c.size) << c.limit;
    if (!batch.empty()) {
      // h249 is last in the input but has the most bytes, so ranking must happen before the cut;
      // cutting first at a limit of 1 would return h0.
      EXPECT_EQ(batch.front().host, "h249.example");
    }
  }
  // A scan takes the first 100 eligible flows as they come.
  const auto scan = GuardianScorer::scanFlows(std::vector<GuardianFlow>(many.begin(), many.begin() + 150), FirstPartySet::empty());
  ASSERT_EQ(scan.size(), 100u);
  // By volume h149 would lead; h0 to h99 shows that a scan does not rank.
  EXPECT_EQ(scan.front().host, "h0.example");
  EXPECT_EQ(scan.back().host, "h99.example");
}

// "ports" is written even when empty, while "ips" appears just for a bare IPv4 or IPv6 literal.
// The bracketed IPv6 form is treated as a name and gets none.
TEST(GuardianScorer, HostsPayloadNamesAddressesOnlyForLiterals) {
  const json payload = GuardianScorer::hostsPayload(
      {flow("a.example", 0, false, {443, 80}), flow("203.0.113.7", 0, false, {}), flow("2001:db8::1"), flow("[2001:db8::1]")});
  EXPECT_EQ(payload, json::parse(R"([
    {"host":"a.example","ports":[443,80]},
    {"host":"203.0.113.7","ports":[],"ips":["203.0.113.7"]},
    {"host":"2001:db8::1","ports":[443],"ips":["2001:db8::1"]},
    {"host":"[2001:db8::1]","ports":[443]}])"));
}

TEST(GuardianScorer, RequestsArePostsWithTheAppKeyAndBoundedLimits) {
  test::InstalledBrand brand;  // no "BrandCashierKey": the brand identifier is the key
  const auto score = GuardianScorer::scoreRequest("cid-1", {flow("a.example"), flow("first.example")});
  ASSERT_TRUE(score);
  EXPECT_EQ(score->method, "POST");
  EXPECT_EQ(score->url, "https://score.test:443/sarnshield/v1/score");
  EXPECT_EQ(score->headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                               {"X-App-Key", "orvalis"}}));
  ASSERT_TRUE(score->body);
  // Compact, the flows sent unchanged (the caller's batch already chose them).
  EXPECT_EQ(*score->body,
            R"({"cid":"cid-1","hosts":[{"host":"a.example","ports":[443]},{"host":"first.example","ports":[443]}]})");
  EXPECT_EQ(score->limits.connect, GuardianScorer::timeout);
  EXPECT_EQ(score->limits.idle, GuardianScorer::timeout);
  EXPECT_EQ(score->limits.total, GuardianScorer::timeout);
  EXPECT_EQ(score->limits.maxBodyBytes, GuardianScorer::maxReplyBytes);

  // Unlike scoreRequest, scanRequest filters by itself: the first-party host and the scoring host
  // drop out, leaving one of three.
  const auto scan = GuardianScorer::scanRequest("cid-1", {flow("a.example"), flow("first.example"), flow("score.test")}, "de",
                                                brandFirstParty());
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->url, "https://score.test:443/sarnshield/v1/scan");
  EXPECT_EQ(json::parse(*scan->body), json::parse(R"({"cid":"cid-1","hosts":[{"host":"a.example","ports":[443]}],"lang":"de"})"));

  // A text that is not UTF-8 cannot be serialised: no request.
  EXPECT_FALSE(GuardianScorer::scoreRequest("cid-\xff", {flow("a.example")}));
  // \xc3 opens a two-byte UTF-8 sequence, but a dot follows instead of a continuation byte.
  EXPECT_FALSE(GuardianScorer::scoreRequest("cid-1", {flow("bad-\xc3.example")}));

  platform::testing::MemoryBundleInfo bundle({{"BrandID", "orvalis"}, {"BrandDisplayName", "O"}, {"BrandAppGroup", "g"},
                                              {"BrandTunnelBundleID", "t"}, {"BrandKeychainGroup", "k"},
                                              {"BrandCashierKey", "ck-123"}});
  // Replaces the installed runtime but keeps using the directory of brand, which must therefore
  // stay alive. A "BrandCashierKey" now takes precedence over the brand identifier.
  BrandRuntime::install(std::make_shared<BrandRuntime>(std::make_shared<platform::testing::MemoryBundleInfo>(bundle),
                                                       std::make_shared<platform::testing::FixedSharedDirectory>(brand.dir())));
  // An empty flow list still yields a request.
  const auto keyed = GuardianScorer::scoreRequest("cid-1", {});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->headers.at(1), (std::pair<std::string, std::string>{"X-App-Key", "ck-123"}));
}

TEST(GuardianScorer, SessionsGoDirectOrThroughTheSocksPortOnly) {
  // Port 0 means there is no tunnel to use, so no session is made rather than a direct one.
  EXPECT_FALSE(GuardianScorer::tunnelSession(0));
  for (const bool legacy : {false, true}) {
    const auto session = GuardianScorer::tunnelSession(1085, legacy);
    ASSERT_TRUE(session);
    // With socks5h the proxy resolves the host name, so no lookup is made locally. The legacy flag
    // changes neither option checked here.
    EXPECT_EQ(session->options().proxy, "socks5h://127.0.0.1:1085");
    EXPECT_EQ(session->options().socketMark, std::nullopt);  // it dials loopback only
  }
  EXPECT_EQ(GuardianScorer::baseConfiguration().options().proxy, std::nullopt);
}

}  // namespace
}  // namespace sarn::kit
