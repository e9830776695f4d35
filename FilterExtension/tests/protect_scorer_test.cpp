// The protect-only scorer against the local scoring service over http on 127.0.0.1, with time
// moved by hand: the service answers only requests whose headers and body are right.
#include <FilterExtension/protect_score_file.hpp>
#include <FilterExtension/protect_scorer.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <scoring_service/scoring_service.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <nlohmann/json.hpp>

#include <future>

namespace sarn::filter {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Settings = ProtectScorer::Settings;

// The brand's bundle, the scorer's options and the defaults that hold the config must name the
// same group, or the scorer would not see the test's settings.
constexpr std::string_view kGroup = "group.test.scorer";
constexpr std::string_view kKey = "cashier-key";
constexpr std::string_view kCid = "0123456789abcdef0123456789abcdef";
// The clock's time when the fixture creates its scorer. The schedule below counts from here.
constexpr double kStart = 1'800'000'000.0;

// Ports of each host: integers, ascending, no repeats.
bool portsValid(const json& ports) {
  if (!ports.is_array() || ports.empty()) return false;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (!ports[i].is_number_integer() || (i > 0 && ports[i - 1].get<std::int64_t>() >= ports[i].get<std::int64_t>())) return false;
  return true;
}

// Called twice, for the service and for the handler's own copy, so that both hold the same
// verdicts and lifetime.
scoring::Options serviceOptions() {
  scoring::Options o;
  o.verdicts["bad.example"] = {{"verdict", "blocked"}, {"cc", "de"}, {"score", 90}};
  o.ttlSecs = 600;
  return o;
}

// One service for the process (the score endpoint is fixed at first use). It answers only a request
// with the app key, the JSON type and a well-formed body.
scoring::ScoringService& service() {
  static scoring::ScoringService s(serviceOptions());
  // Initialised once and after the service, whose port it needs. Later calls get the same service,
  // so its recorded requests add up over the tests of one process.
  static const bool routed = [] {
    EXPECT_TRUE(kit::GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", s.port()));
    s.route("POST", std::string(scoring::kScorePath), [o = serviceOptions()](const scoring::RecordedRequest& r) {
      // Each kind of refusal has its own status, and the scorer puts the status in its last error,
      // so a failed round shows which check was missed.
      if (r.header("X-App-Key") != kKey) return scoring::Reply{401, R"({"error":"app key"})"};
      if (r.header("Content-Type") != "application/json") return scoring::Reply{415, R"({"error":"type"})"};
      // With exceptions off, broken JSON gives a discarded value, which is no object and ends in
      // the 400 below.
      const json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || body.size() != 2 || body.value("cid", "") != kCid || !body["hosts"].is_array())
        return scoring::Reply{400, R"({"error":"body"})"};
      for (const auto& h : body["hosts"]) {
        const bool ips = h.contains("ips");
        // A host entry has exactly "host" and "ports", plus "ips" where present. That list may
        // hold nothing but the host itself, so a named host sent with the address it was seen at
        // is refused.
        if (!h.is_object() || !h["host"].is_string() || !portsValid(h["ports"]) || h.size() != (ips ? 3u : 2u) ||
            (ips && h["ips"] != json::array({h["host"]})))
          return scoring::Reply{400, R"({"error":"host"})"};
      }
      return scoring::Reply::json(scoring::scoreReply(body, o));
    });
    return true;
  }();
  (void)routed;
  return s;
}

class ProtectScorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoint must point at the local service before a scorer can send anything.
    service();
    auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>();
    bundle->set("BrandAppGroup", std::string(kGroup));
    auto brand = std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
    store = std::make_shared<firewall::FirewallStore>(brand);
    scorer = make();
  }
  // The order matters: the scorer goes while its queue still exists, then the strand, and last the
  // run time whose context the strand belongs to.
  void TearDown() override {
    scorer.reset();
    queueHolder.reset();
    runtime.shutdown(5s);
  }

  // Tests that need a short timeout or an own host replace the fixture's scorer with one made
  // here.
  std::shared_ptr<HttpProtectScorer> make(std::chrono::milliseconds timeout = 10s, std::string ownHost = {}) {
    HttpProtectScorer::Options o;
    o.store = store;
    o.group = std::string(kGroup);
    o.appKey = std::string(kKey);
    o.ownHost = std::move(ownHost);
    o.blocking = [this](std::function<void()> job) {
      asio::co_spawn(
          runtime.executor(),
          [this, job = std::move(job)]() -> asio::awaitable<void> {
            // The job is captured by reference. The coroutine is suspended until the call returns,
            // and its frame keeps the job alive meanwhile.
            co_await runtime.blocking([&job] {
              job();
              return 0;
            });
            // Counted after the job has returned, so whatever the job posted to the queue is
            // already there when a test sees the number.
            ++jobsDone;
          },
          asio::detached);
    };
    // Reads the atomic on each call, so a test moves the scorer's time just by assigning to now,
    // also while other threads are running.
    o.now = [this] { return now.load(); };
    o.timeout = timeout;
    return HttpProtectScorer::create(std::move(o));
  }

  template <typename F>
  auto onQueue(F f) {
    // The task stays on the caller's stack and is posted by reference, which works because get
    // waits for its result. For the same reason onQueue must not be called from the queue itself:
    // it would wait for ever.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(queue, [&task] { task(); });
    return result.get();
  }
  void enqueue(const std::string& host, std::vector<std::int64_t> ports, const std::string& address = "198.51.100.1") {
    onQueue([&] {
      for (auto p : ports) scorer->enqueue(host, p, address);
      return 0;
    });
  }
  std::map<std::string, std::set<std::int64_t>, std::less<>> pending() {
    return onQueue([&] { return scorer->pending(); });
  }
  ProtectScorer::Report report() {
    return onQueue([&] { return scorer->report(); });
  }

  struct Round {
    bool sent = false;
    // Shared with the completion, so a reply that comes after a test has dropped its Round still
    // finds a promise to fill.
    std::shared_ptr<std::promise<std::optional<ScoreTable>>> done = std::make_shared<std::promise<std::optional<ScoreTable>>>();
    // The completion's table; fails the test when it does not come.
    std::optional<ScoreTable> table() {
      // A promise gives out its future once, so table may be called a single time per round.
      auto f = done->get_future();
      if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the round's completion did not come";
        return std::nullopt;
      }
      return f.get();
    }
  };
  // A round at the clock's time; `sent` says whether a request went out.
  Round round(Settings settings = {}, std::string cid = std::string(kCid), ScoreTable scores = {},
              ProtectFirstParty firstParty = {}) {
    Round r;
    // Taken before the round, because the service has also counted the requests of earlier tests.
    const auto before = service().count(scoring::kScorePath);
    r.sent = onQueue([&] {
      const bool busy = scorer->inFlight();
      scorer->runRound(settings, cid, scores, firstParty, now.load(), queue,
                       [done = r.done](std::optional<ScoreTable> t) { done->set_value(std::move(t)); });
      // A busy scorer is in flight before and after the call, so the state afterwards alone would
      // pass for a new request.
      return !busy && scorer->inFlight();
    });
    if (r.sent) {
      // Once the service has recorded the request, lastBody is sure to read this round's body and
      // not an earlier one.
      EXPECT_TRUE(service().waitRequests(before + 1, 10s, scoring::kScorePath));
    }
    return r;
  }
  json lastBody() { return json::parse(service().requests().back().body); }
  // Opens the directory anew, so the result is what is on disk and not anything the scorer holds.
  json file() {
    auto files = platform::SharedFiles::open(dir.path());
    return ProtectScoreFile::read(&*files.value);
  }

  rt::Runtime runtime{1, 2, "scorer-test"};
  // Goes before the run time's shutdown, which ends the context its service lives in.
  std::optional<asio::strand<asio::any_io_executor>> queueHolder{asio::make_strand(runtime.executor())};
  // Refers into the optional, so it must be declared after it and not be used once TearDown has
  // reset the holder.
  asio::strand<asio::any_io_executor>& queue = *queueHolder;
  platform::testing::TempDir dir{"sarn-scorer"};
  std::shared_ptr<firewall::FirewallStore> store;
  std::atomic<double> now{kStart};
  std::atomic<int> jobsDone{0};  // requests whose reply was handed to the queue
  std::shared_ptr<HttpProtectScorer> scorer;
};

TEST_F(ProtectScorerTest, WhatIsNeverQueued) {
  scorer = make(10s, "score.example.net");
  struct Case {
    const char* host;
    const char* address;
    bool queued;
  };
  const Case cases[] = {
      {"score.example.net", "198.51.100.1", false},
      {"api.score.example.net", "198.51.100.1", false},
      {"xscore.example.net", "198.51.100.1", true},
      {"printer.local", "198.51.100.1", false},
      {"router.home.arpa", "198.51.100.1", false},
      {"nas", "198.51.100.1", false},
      {"localhost", "198.51.100.1", false},
      {"box.lan", "198.51.100.1", false},
      {"example.org", "198.51.100.1", true},
      {"10.1.2.3", "10.1.2.3", false},
      {"example.com", "192.168.1.5", false},
      {"example.net", "[fe80::1%en0]", false},
      {"100.63.255.1", "100.63.255.1", true},
      {"100.64.0.1", "100.64.0.1", false},
      {"172.31.0.1", "", false},
      {"172.32.0.1", "", true},
      {"224.0.0.1", "", false},
      {"2001:db8::5", "", true},
      {"fd00::1", "", false},
      {"::1", "", false},
      {"ff02::1", "", false},
      {"example.edu", "", true},
  };
  for (const auto& c : cases) {
    enqueue(c.host, {443}, c.address);
    // Hosts stay queued from case to case, which does no harm here because no host appears twice.
    EXPECT_EQ(pending().contains(c.host), c.queued) << c.host << " from " << c.address;
  }
}

TEST_F(ProtectScorerTest, TheQueueHoldsTwoThousandHostsAndStillCollectsPorts) {
  onQueue([&] {
    for (int i = 0; i < 2000; ++i) scorer->enqueue("h" + std::to_string(i) + ".example", 443, "198.51.100.1");
    scorer->enqueue("late.example", 443, "198.51.100.1");
    // The limit is on hosts, not ports: a full queue still takes port 80 for a host it knows, and
    // the repeat changes nothing in the set.
    scorer->enqueue("h7.example", 80, "198.51.100.1");
    scorer->enqueue("h7.example", 80, "198.51.100.1");
    return 0;
  });
  const auto p = pending();
  EXPECT_EQ(p.size(), 2000u);
  EXPECT_FALSE(p.contains("late.example"));
  EXPECT_EQ(p.at("h7.example"), (std::set<std::int64_t>{80, 443}));
  EXPECT_EQ(report().pending, 2000);
}

TEST(ProtectScorerSettingsTest, TheConfigurationsSectionClamped) {
  struct Case {
    const char* config;
    Settings settings;
  };
  // The interval is held between 60 and 86400 and the batch between 1 and 100, fractions cut off:
  // 120.9 gives 120 and 7.5 gives 7. Values like 1e300 must be limited before they become
  // integers. A member of the wrong type keeps its default, so the text "false" leaves scoring on.
  const Case cases[] = {
      {R"({"sarnshield":{"score_interval_secs":5,"score_batch":0}})", {true, 60, 1}},
      {R"({"sarnshield":{"score_interval_secs":100000,"score_batch":500}})", {true, 86400, 100}},
      {R"({"sarnshield":{"score_interval_secs":120.9,"score_batch":7.5,"enabled":false}})", {false, 120, 7}},
      {R"({"sarnshield":{"score_interval_secs":1e300,"score_batch":-1e300}})", {true, 86400, 1}},
      {R"({"sarnshield":{"enabled":"false","score_interval_secs":"120"}})", {true, 600, 100}},
      {R"({"other":{}})", {true, 600, 100}},
      {R"({"sarnshield":[]})", {true, 600, 100}},
      {"[1]", {true, 600, 100}},
      {"not json", {true, 600, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpProtectScorer::settingsFromConfig(c.config), c.settings) << c.config;
  EXPECT_EQ(HttpProtectScorer::settingsFrom(nullptr), Settings{});
}

TEST_F(ProtectScorerTest, SettingsComeFromTheStoresConfig) {
  EXPECT_EQ(scorer->settings(), Settings{}) << "no config";
  store->defaults(kGroup)->setObject(R"({"sarnshield":{"enabled":false,"score_batch":3}})", "config");
  // The interval is missing from the stored section and keeps its default of 600.
  EXPECT_EQ(scorer->settings(), (Settings{false, 600, 3}));
}

TEST_F(ProtectScorerTest, ASuccessfulRoundMergesAndHandsOverTheTable) {
  // Queued as 443 then 80, but sent as 80 then 443; the service refuses ports that do not ascend.
  enqueue("1.2.3.4", {443, 80});
  enqueue("example.org", {443});
  enqueue("bad.example", {443});
  // The earliest moment at which a new scorer may send.
  now = kStart + 30;
  auto r = round();
  ASSERT_TRUE(r.sent);
  const auto table = r.table();
  ASSERT_TRUE(table) << "the service refused the request or the merge failed";
  const auto requests = service().requests();
  const auto& request = requests.back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, scoring::kScorePath);
  // The address comes first because it has two ports. The other two have one each and follow by
  // name. Only the address carries "ips".
  EXPECT_EQ(json::parse(request.body),
            json::parse(R"({"cid":"0123456789abcdef0123456789abcdef","hosts":[
              {"host":"1.2.3.4","ports":[80,443],"ips":["1.2.3.4"]},
              {"host":"bad.example","ports":[443]},{"host":"example.org","ports":[443]}]})"));
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ(table->at("bad.example").verdict, "blocked");
  EXPECT_EQ(table->at("bad.example").cc, "DE");
  // Counted from the scorer's clock at the round, plus the service's lifetime of 600 seconds.
  EXPECT_EQ(table->at("bad.example").expires, kStart + 30 + 600);
  EXPECT_EQ(ProtectScoreFile::table(file()).size(), 3u);
  EXPECT_TRUE(pending().empty());
  const auto rep = report();
  EXPECT_EQ(rep.scored, 3);
  EXPECT_EQ(rep.lastScoreAt, kStart + 30);
  EXPECT_FALSE(rep.lastError);
}

TEST_F(ProtectScorerTest, TheScheduleOfRounds) {
  enqueue("a.example", {443});
  now = kStart + 29.9;
  EXPECT_FALSE(round().sent) << "within 30 s of creation";
  now = kStart + 30;
  EXPECT_FALSE(round({}, "").sent) << "no client id";
  EXPECT_FALSE(round({false, 600, 100}).sent) << "switched off";
  // None of the refused rounds is recorded, so the interval has not started and the next round may
  // leave at the same clock time.
  EXPECT_FALSE(onQueue([&] { return scorer->lastRound().has_value(); }));
  EXPECT_EQ(pending().size(), 1u);

  auto first = round();
  ASSERT_TRUE(first.sent);
  EXPECT_FALSE(round().sent) << "one request at a time";
  // Waits for the reply; until it is handled, the scorer counts as busy and would refuse a round
  // for that reason instead.
  ASSERT_TRUE(first.table());
  enqueue("b.example", {443});
  now = kStart + 30 + 599;
  EXPECT_FALSE(round().sent) << "599 s after the last request";
  now = kStart + 30 + 600;
  auto second = round();
  ASSERT_TRUE(second.sent);
  EXPECT_TRUE(second.table());
  now = kStart + 30 + 2000;
  // The interval is long over here, so the empty queue is the one thing that holds the request
  // back.
  EXPECT_FALSE(round().sent) << "nothing pending: no request";
  EXPECT_EQ(onQueue([&] { return scorer->lastRound(); }), kStart + 30 + 600) << "an empty round leaves the last one";
}

TEST_F(ProtectScorerTest, SelectionBatchOrderFreshScoresAndFirstParty) {
  enqueue("a.example", {1, 2, 3});
  enqueue("b.example", {1});
  enqueue("c.example", {1, 2, 3, 4, 5});
  enqueue("fresh.example", {1, 2, 3, 4, 5, 6});
  enqueue("stale.example", {9});
  enqueue("api.brand.example", {1, 2, 3, 4, 5, 6, 7});
  now = kStart + 100;
  // A score is fresh while its expiry lies after the round's time: 100.5 is, while 100, equal to
  // the clock, has run out and the host is scored again.
  const ScoreTable scores{{"fresh.example", {"clear", std::nullopt, kStart + 100.5}},
                          {"stale.example", {"clear", std::nullopt, kStart + 100}}};
  // With a batch of 2, the fresh and first-party hosts would lead with 6 and 7 ports if they were
  // not taken out first. That leaves c with 5 and a with 3, ahead of two hosts with one port each.
  auto r = round({true, 600, 2}, std::string(kCid), scores, ProtectFirstParty::fromEntries({"brand.example"}));
  ASSERT_TRUE(r.sent);
  ASSERT_TRUE(r.table());
  const auto body = lastBody();
  ASSERT_EQ(body["hosts"].size(), 2u);
  EXPECT_EQ(body["hosts"][0]["host"], "c.example");
  EXPECT_EQ(body["hosts"][1]["host"], "a.example");
  EXPECT_EQ(pending(), (std::map<std::string, std::set<std::int64_t>, std::less<>>{{"b.example", {1}}, {"stale.example", {9}}}))
      << "fresh and first-party hosts leave unsent; the rest of the batch stays";
}

TEST_F(ProtectScorerTest, FailedRepliesKeepTheHostsAndSetTheError) {
  auto& s = service();
  enqueue("a.example", {443});
  double t = kStart + 30;
  struct Case {
    const char* name;
    scoring::Reply reply;
    const char* error;
    double nextAfter;  // seconds after this round's time when the next request may leave
  };
  // A 429 doubles the wait from 600 to 1200 seconds, while the other failures keep the normal
  // interval. A reply with status 200 whose body is not a usable object is a failure too, and its
  // error still reads "status 200".
  const Case cases[] = {
      {"429", scoring::Reply{429, R"({"error":"slow down"})"}, "status 429", 1200},
      {"503", scoring::Reply{503, "busy"}, "status 503", 600},
      {"a JSON array", scoring::Reply{200, R"([{"host":"a.example"}])"}, "status 200", 600},
      {"no body", scoring::Reply{200, ""}, "status 200", 600},
      {"not JSON", scoring::Reply{200, "<html>"}, "status 200", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply takes the place of the routed answer for one request, so the last round
    // gets a real one again.
    s.script(std::string(scoring::kScorePath), c.reply);
    now = t;
    auto r = round();
    ASSERT_TRUE(r.sent);
    EXPECT_FALSE(r.table()) << "no table after a failure";
    EXPECT_EQ(report().lastError, c.error);
    EXPECT_TRUE(pending().contains("a.example"));
    // One second early must be refused. The time then moves to the exact limit, where the next
    // pass asserts that a request leaves, so both sides of the edge are covered.
    now = t + c.nextAfter - 1;
    EXPECT_FALSE(round().sent);
    t += c.nextAfter;
  }
  now = t;
  auto ok = round();
  ASSERT_TRUE(ok.sent);
  ASSERT_TRUE(ok.table());
  EXPECT_FALSE(report().lastError) << "a success clears the error";
  EXPECT_TRUE(pending().empty());
}

TEST_F(ProtectScorerTest, AStalledServiceTimesOutAndAnEmptyReplyStillCounts) {
  // The short timeout lets the stalled request fail well within the ten seconds that table waits.
  scorer = make(300ms);
  enqueue("a.example", {443});
  now = kStart + 30;
  service().script(std::string(scoring::kScorePath), scoring::Reply{.stall = true});
  auto r = round();
  ASSERT_TRUE(r.sent);
  EXPECT_FALSE(r.table());
  // With no HTTP reply there is no status, so the error carries a code instead.
  EXPECT_EQ(report().lastError, "error -1001");
  EXPECT_TRUE(pending().contains("a.example"));

  // A reply that scores none of the hosts sent is a success all the same.
  service().script(std::string(scoring::kScorePath), scoring::Reply{200, R"({"scores":[]})"});
  // The timed-out request counts as the last one, so the normal interval has to pass again.
  now = kStart + 30 + 600;
  auto empty = round();
  ASSERT_TRUE(empty.sent);
  const auto table = empty.table();
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
  // The host leaves the queue although it got no score; it is not sent again unless it is queued
  // anew.
  EXPECT_TRUE(pending().empty());
  const auto rep = report();
  EXPECT_EQ(rep.scored, 0);
  // The time of the last success moves even when nothing was scored.
  EXPECT_EQ(rep.lastScoreAt, kStart + 30 + 600);
  EXPECT_FALSE(rep.lastError);
}

TEST_F(ProtectScorerTest, AReplyAfterTheScorerIsGoneDoesNothing) {
  enqueue("a.example", {443});
  now = kStart + 30;
  // The delay leaves time to destroy the scorer while its request is still under way.
  service().script(std::string(scoring::kScorePath), scoring::Reply{.delay = 200ms});
  auto r = round();
  ASSERT_TRUE(r.sent);
  // Destroyed on the queue, so it cannot vanish in the middle of work that runs there.
  onQueue([&] {
    scorer.reset();
    return 0;
  });
  ASSERT_TRUE(sarn::testing::eventually([&] { return jobsDone.load() == 1; }, 10s));
  onQueue([] { return 0; });  // the reply's task, posted before the job ended, has run
  // The Round still owns the promise, so a completion that was never called shows as a timeout and
  // not as a broken promise.
  EXPECT_EQ(r.done->get_future().wait_for(0s), std::future_status::timeout) << "no completion without the scorer";
  EXPECT_TRUE(ProtectScoreFile::table(file()).empty()) << "nothing merged";
}

}  // namespace
}  // namespace sarn::filter
