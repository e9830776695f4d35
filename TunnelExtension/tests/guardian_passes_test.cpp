// The Guardian passes over the kit's fake core, a manual clock for the score timer, a settable wall
// time, a brand whose shared directory is a temporary one, and the local scoring service over http
// on loopback (reached directly here; the end-to-end test goes through a real core's SOCKS port).
#include "TunnelExtension/guardian_passes.hpp"
#include "TunnelExtension/serial_queue.hpp"

#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/testing/memory_user_notification_center.hpp>
#include <runtime/testing/eventually.hpp>

#include "fake_core.hpp"
#include "scoring_service/scoring_service.hpp"
#include "test_support.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>

namespace sarn::tunnel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kit::GuardianScoreCache;
using Phase = kit::WidgetTunnelState::Phase;

// One scoring service per process: the endpoints are fixed at their first use.
scoring::ScoringService& service() {
  // The service lives as long as the process and keeps the requests of earlier tests. Tests
  // therefore take a count or index at their start and compare against that, not against zero.
  static scoring::ScoringService s{[] {
    scoring::Options o;
    o.verdicts["tracker.example"] = {{"verdict", "blocked"}, {"score", 91}, {"label", "Tracker"}};
    return o;
  }()};
  static const bool based = kit::GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", s.port());
  EXPECT_TRUE(based);
  return s;
}

// Counts finished requests, so a test knows a reply has come back.
class CountingClient final : public platform::HttpClient {
 public:
  CountingClient(std::atomic<int>& done) : done_(done) {}
  platform::HttpResult perform(const platform::HttpRequest& request) const override {
    auto result = platform::HttpSession::direct().perform(request);
    // Counted after the reply is in but before the caller has it, so a raised count does not yet
    // mean that the runner handled the result. scoreAndWait() closes that gap with
    // drainBlocking().
    ++done_;
    return result;
  }

 private:
  std::atomic<int>& done_;
};

// Keys in extra replace the defaults or add to them: passing connections 9 overrides the 1 here,
// while unusual is simply added.
json flow(const std::string& host, json extra = json::object()) {
  json f = {{"host", host}, {"ports", {443}}, {"connections", 1}, {"bytes_up", 100}, {"bytes_down", 100}};
  f.update(extra);
  return f;
}

// Holds one runner with its fakes. Calls on the runner go through queue.sync, so they run on its
// strand and are finished when the test reads the results. Requests run on blockingPool and come
// back to the queue. Two separate times are in play: the manual clock drives the score timer, and
// the settable wall time drives expiry, alert spacing and widget records.
class GuardianPassRunnerTest : public ::testing::Test {
 protected:
  GuardianPassRunnerTest() {
    // The fake core's state is shared by the whole process, so replies and calls of the previous
    // test must go before new ones are set.
    fakecore::reset();
    // A port other than 0 stands for a running core; with port 0 a score pass does not even read
    // the flows.
    fakecore::state().port = 1085;
    fakecore::state().replies["ss_set_auto_rules"] = "ok";
    fakecore::state().replies["ss_get_user_rules"] = R"({"allow":[],"deny":[]})";
    setFlows({});
    store()->setObject(kit::Object(std::string("cid-7")), "cid");
    std::filesystem::create_directories(strings.path());
    kit::GuardianNotifier::Options n{.center = center};
    n.store = [] { return kit::BrandRuntime::shared()->defaults(); };
    n.now = [this] { return wallNow(); };
    n.stringsDirectory = strings.path();
    notifier.emplace(std::move(n));
    fp->add("own.example", true, kit::FirstPartySet::Source::brand);
    passes = makePasses();
    // The passes work only within a run, so without this call the tests that expect a request or a
    // rule would see nothing.
    queue.sync([this] { passes->beginRun(); });
  }
  ~GuardianPassRunnerTest() override {
    // The stop needs a live queue, so it comes before the joins. blockingPool is joined before
    // pool because its work posts back to the queue, which runs on pool's threads.
    queue.sync([this] { passes->stop(); });
    passes.reset();
    blockingPool.join();
    pool.join();
  }

  std::shared_ptr<GuardianPassRunner> makePasses() {
    GuardianPassRunner::Options o{.queue = queue.strand(), .blocking = blockingPool.get_executor()};
    o.clock = clock;
    o.now = [this] { return wallNow(); };
    o.firstParty = [this] { return fp; };
    // A plain pointer, so the notifier has to outlive the runner. The destructor drops passes in
    // its body, before the members are destroyed.
    o.notifier = &*notifier;
    o.log = [this](std::string_view line) {
      // The runner logs from a pool thread while the test thread may be reading the lines, hence
      // the lock here and the copy made in logs().
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    };
    // The SOCKS port is ignored and the request goes out directly. Clients are made anew, but they
    // share the fixture's counter by reference.
    o.session = [this](std::uint16_t) { return std::make_unique<CountingClient>(finished); };
    o.widgets = [this] { return widgets; };
    o.reloadWidgets = [this] { ++reloads; };
    // Short enough to test a timeout quickly: a reply delayed by 4 s fails, while one delayed by 1
    // s still arrives in time.
    o.timing.requestLimit = 2s;
    return GuardianPassRunner::create(std::move(o));
  }

  kit::SharedDefaults* store() { return brand.store(); }
  platform::Date wallNow() {
    std::lock_guard lock(nowMutex);
    return now;
  }
  void advanceWall(double secs) {
    // Moves the wall time only. The score timer sleeps on the manual clock and does not notice;
    // tests of the timer advance that clock instead.
    std::lock_guard lock(nowMutex);
    now = now.adding(secs);
  }
  // A vector, not a braced json: nlohmann reads a one-element brace list as that element.
  void setFlows(const std::vector<json>& flows) {
    json doc = json::object();
    doc["flows"] = json::array();
    for (const auto& f : flows) doc["flows"].push_back(f);
    fakecore::state().replies["ss_get_flows"] = doc.dump();
  }
  void setConfig(const json& sarnshield) {
    // Replaces the whole stored config with a JSON text that has sarnshield as its single key, so
    // settings from an earlier call do not linger.
    store()->setObject(kit::Object(json{{"sarnshield", sarnshield}}.dump()), "config");
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(logMutex);
    return logLines;
  }
  bool logged(const std::string& line) {
    const auto l = logs();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::vector<std::string> autoRulesSent() {
    std::vector<std::string> out;
    for (const auto& [fn, args] : fakecore::state().calls)
      if (fn == "ss_set_auto_rules") out.push_back(args.at(0));
    return out;
  }
  std::size_t calls(const std::string& name) {
    return std::count_if(fakecore::state().calls.begin(), fakecore::state().calls.end(),
                         [&](const auto& c) { return c.first == name; });
  }
  std::vector<std::string> hostsSent(std::size_t request) {
    // The index counts requests since the process began, not since the test did. Hosts are sorted
    // so that a test does not depend on the order in which the runner sends them.
    std::vector<std::string> out;
    const auto r = service().requests();
    const json body = json::parse(r.at(request).body);
    for (const auto& h : body["hosts"]) out.push_back(h["host"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs one pass and waits until its reply (or failure) has been handled on the queue.
  void scoreAndWait() {
    // Taken before the pass starts; read afterwards, it could already include a fast reply, and
    // the wait below would then time out.
    const int before = finished.load();
    queue.sync([this] { passes->scorePass(); });
    // Not scoring at this point means that there was nothing to send or that the reply has already
    // been handled. Either way nothing is left to wait for.
    if (!queue.sync([this] { return passes->scoring(); })) return;
    ASSERT_TRUE(testing::eventually([&] { return finished.load() > before; }, 10s)) << "no reply came back";
    drainBlocking();
    ASSERT_TRUE(testing::eventually([&] { return !queue.sync([this] { return passes->scoring(); }); }, 5s));
  }
  // The blocking pool has one thread: once a marker ran there, the request's post to the queue was
  // made; a sync on the queue then runs after it.
  void drainBlocking() {
    std::promise<void> marker;
    asio::post(blockingPool, [&] { marker.set_value(); });
    marker.get_future().wait();
    queue.sync([] {});
  }
  std::optional<kit::FirstPartyStats> savedCounters() { return kit::FirstPartyStats::load(store()); }

  kit::test::InstalledBrand brand;
  platform::testing::TempDir strings{"sarn-guardian-strings"};
  std::shared_ptr<platform::testing::MemoryUserNotificationCenter> center =
      std::make_shared<platform::testing::MemoryUserNotificationCenter>();
  std::optional<kit::GuardianNotifier> notifier;
  asio::thread_pool pool{2};
  // Must stay at one thread: with two, the marker in drainBlocking() could overtake a request that
  // is still posting its result.
  asio::thread_pool blockingPool{1};
  SerialQueue queue{"tunnel.guardian", pool.get_executor()};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::mutex nowMutex;
  platform::Date now = kit::test::utc(2026, 3, 4, 12);
  std::shared_ptr<kit::FirstPartySet> fp = std::make_shared<kit::FirstPartySet>();
  std::mutex logMutex;
  std::vector<std::string> logLines;
  // Starts at 0 for each test, unlike the service's own counts, so a test may wait for exactly 1.
  std::atomic<int> finished{0};
  bool widgets = true;
  int reloads = 0;
  // Declared last, after what its options refer to, so that even default destruction would release
  // the runner first.
  std::shared_ptr<GuardianPassRunner> passes;
};

TEST_F(GuardianPassRunnerTest, APassScoresTheUnscoredHostsAndTurnsTheFlaggedOneIntoARuleAndAnAlert) {
  auto& s = service();
  const std::size_t first = s.requests().size();
  kit::GuardianProfileStore::setCatalogue(
      kit::GuardianProfileCatalogue{{kit::GuardianProfile{.id = "country:RU", .name = "Russia"}}, {}});
  kit::GuardianProfileStore::setEnabled({"country:RU"});
  // The reply spells the host Shop.Example and the country ru, while the flow has shop.example and
  // the chosen profile country:RU. The checks below pass only if both are matched without regard
  // to case.
  s.script(std::string(scoring::kScorePath),
           scoring::Reply::json({{"ttl_secs", 3600},
                                 {"scores",
                                  {{{"host", "tracker.example"}, {"verdict", "blocked"}, {"score", 91}, {"label", "Tracker"}},
                                   {{"host", "Shop.Example"}, {"verdict", "clear"}, {"score", 1}, {"cc", "ru"}}}}}));
  setFlows({flow("tracker.example"), flow("shop.example"), flow("own.example")});

  scoreAndWait();

  ASSERT_EQ(s.requests().size(), first + 1);
  EXPECT_EQ(hostsSent(first), (std::vector<std::string>{"shop.example", "tracker.example"}));
  EXPECT_EQ(json::parse(s.requests()[first].body)["cid"], "cid-7");
  const auto cache = GuardianScoreCache::load();
  ASSERT_TRUE(cache.score("tracker.example"));
  EXPECT_EQ(cache.score("tracker.example")->verdict, "blocked");
  ASSERT_TRUE(cache.score("shop.example"));
  // The blocked host and the host in a chosen country become rules, the country by its name.
  const auto rules = autoRulesSent();
  // Both hosts travel in one call, as a full list. shop.example is there for its country alone,
  // since its verdict is clear.
  ASSERT_EQ(rules.size(), 1u);
  std::map<std::string, std::string> labels;
  const json sent = json::parse(rules[0]);
  for (const auto& r : sent["rules"]) labels[r["host"]] = r["label"];
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"shop.example", "Russia"}, {"tracker.example", "Tracker"}}));
  // A rule made from a country raises no alert: two hosts became rules, but one was flagged and
  // one alert was posted.
  EXPECT_EQ(center->identifiers(), std::vector<std::string>{"guardian-flagged-tracker.example"});
  EXPECT_TRUE(logged("guardian score: 2 scored, 1 flagged"));
  // The first-party flow was not sent, and counted.
  EXPECT_TRUE(logged("guardian score: 1 first-party destination(s) withheld"));
  ASSERT_TRUE(savedCounters());
  EXPECT_EQ(savedCounters()->scoreSkipped, 1);

  // Fresh scores are not asked for again: nothing left to send, no request.
  scoreAndWait();
  // The scores were given 3600 s and the wall time has not moved, so both are still fresh.
  // own.example is withheld again, which leaves an empty list, and scoreAndWait() returns without
  // waiting for a reply.
  EXPECT_EQ(s.requests().size(), first + 1);
}

TEST_F(GuardianPassRunnerTest, ScoreTimerExistsOnlyWhenScoringIsEnabledAtTheStart) {
  auto& s = service();
  setFlows({flow("timer.example")});
  setConfig({{"enabled", false}, {"score_interval_secs", 120}});
  const std::size_t disabledBefore = s.count(scoring::kScorePath);
  queue.sync([this] { passes->startScoreTimer(); });
  EXPECT_FALSE(queue.sync([this] { return passes->hasScoreTimer(); }));
  // Enabled later in the run: still no timer, so no pass.
  setConfig({{"enabled", true}, {"score_interval_secs", 120}});
  // 200 s is past both the 30 s first delay and the 120 s interval, so a timer would have fired by
  // now. Enabling is read when the timer is started, not while the run goes on.
  clock->advance(200s);
  queue.sync([] {});
  EXPECT_EQ(s.count(scoring::kScorePath), disabledBefore);
  EXPECT_FALSE(queue.sync([this] { return passes->hasScoreTimer(); }));

  // A run that starts enabled: the first pass at 30 s, the next after the interval.
  queue.sync([this] { passes->beginRun(); });
  queue.sync([this] { passes->startScoreTimer(); });
  ASSERT_TRUE(queue.sync([this] { return passes->hasScoreTimer(); }));
  const std::size_t before = s.count(scoring::kScorePath);
  // The timer begins its sleep on a pool thread. If the clock moved before that sleep was
  // registered, the 30 s would count from a later time and the checks at 29 s and 30 s would be
  // off.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() > 0; }, 5s));
  clock->advance(29s);
  queue.sync([] {});
  EXPECT_EQ(s.count(scoring::kScorePath), before);
  clock->advance(1s);
  ASSERT_TRUE(s.waitRequests(before + 1, 5s, scoring::kScorePath)) << "no pass at 30 s";
  ASSERT_TRUE(testing::eventually([&] { return finished.load() == 1; }, 5s));
  // The first score has to be in the cache before the next pass, or timer.example would be sent a
  // second time.
  drainBlocking();
  // A new host, so the second pass has something to send.
  setFlows({flow("timer.example"), flow("later.example")});
  // 119 s and then 1 s test the edge of the 120 s interval. Counted from the start of the timer,
  // the passes fall at 30 s and 150 s.
  clock->advance(119s);
  queue.sync([] {});
  EXPECT_EQ(s.count(scoring::kScorePath), before + 1);
  clock->advance(1s);
  ASSERT_TRUE(s.waitRequests(before + 2, 5s, scoring::kScorePath)) << "no pass after the interval";
  EXPECT_EQ(hostsSent(s.requests().size() - 1), std::vector<std::string>{"later.example"});
}

TEST_F(GuardianPassRunnerTest, SwitchedOffEveryPassStopsAndTheCoreHoldsNoAutomaticRules) {
  auto& s = service();
  GuardianScoreCache seeded;
  // A fresh blocked score that would become a rule if Guardian were on. It shows that the empty
  // rule list further down comes from the switch and not from an empty cache.
  seeded.entries["tracker.example"] = kit::GuardianScore{.host = "tracker.example", .verdict = "blocked",
                                                         .expires = now.adding(3600), .used = now};
  ASSERT_TRUE(seeded.save());
  setFlows({flow("off.example")});
  store()->setBool(false, kit::SharedKeys::guardianEnabled.name);
  const std::size_t before = s.requests().size();
  queue.sync([this] {
    passes->applyAutoRules();
    passes->scorePass();
    passes->postFlowAlerts();
  });
  // Off still means one call to the core, with an empty list, since the core would otherwise go on
  // enforcing the rules it was given before.
  EXPECT_EQ(autoRulesSent(), std::vector<std::string>{R"({"rules":[]})"});
  EXPECT_FALSE(queue.sync([this] { return passes->scoring(); }));
  EXPECT_EQ(s.requests().size(), before);
  EXPECT_EQ(calls("ss_get_block_stats"), 0u);

  // On again: the cached blocked score is a rule again.
  store()->setBool(true, kit::SharedKeys::guardianEnabled.name);
  queue.sync([this] { passes->applyAutoRules(); });
  ASSERT_EQ(autoRulesSent().size(), 2u);
  // Switching off empties the core's rules but leaves the score cache alone, so the rule returns
  // without a new request.
  EXPECT_EQ(json::parse(autoRulesSent()[1])["rules"][0]["host"], "tracker.example");
}

TEST_F(GuardianPassRunnerTest, NothingHappensWithoutAClientIdOrARunningCore) {
  auto& s = service();
  setFlows({flow("quiet.example")});
  const std::size_t before = s.requests().size();
  // Each row lacks one of the two conditions, a client id or a port, so either one missing is
  // shown to be enough to stop the pass.
  for (const auto& [cid, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"", 1085}, {"cid-7", 0}}) {
    SCOPED_TRACE(cid + " " + std::to_string(port));
    if (cid.empty()) store()->removeObjectForKey("cid");
    else store()->setObject(kit::Object(cid), "cid");
    fakecore::state().port = port;
    fakecore::state().calls.clear();
    queue.sync([this] { passes->scorePass(); });
    // The pass gives up before it reads the flows, not merely before it sends them.
    EXPECT_EQ(calls("ss_get_flows"), 0u);
  }
  EXPECT_EQ(s.requests().size(), before);
  EXPECT_TRUE(logs().empty());
}

TEST_F(GuardianPassRunnerTest, OneRequestInFlightAndFailedRepliesLeaveTheHostsForTheNextPass) {
  auto& s = service();
  const std::string path(scoring::kScorePath);
  // 5 << 20 is 5,242,880 bytes, which is more than the runner accepts in a reply.
  const std::string big(std::size_t{5} << 20, 'x');
  struct Case {
    const char* name;
    scoring::Reply reply;
    std::string line;  // the log line, or its beginning when it ends in a blank
  };
  // The first three rows bring a complete reply, so the line carries its HTTP status, even a 200
  // whose body is of no use. The last two end without a usable response: status 0, followed by an
  // error text that differs by cause and is not pinned here.
  const std::vector<Case> cases = {
      {"a server error", scoring::Reply{.status = 503, .body = "busy"}, "guardian score: 1 host(s), status 503"},
      {"not JSON", scoring::Reply{.body = "<html>"}, "guardian score: 1 host(s), status 200"},
      {"wrong types", scoring::Reply::json({{"scores", "none"}}), "guardian score: 1 host(s), status 200"},
      {"over the size cap", scoring::Reply{.body = big}, "guardian score: 1 host(s), status 0 "},
      {"too slow", scoring::Reply{.body = "{}", .delay = 4s}, "guardian score: 1 host(s), status 0 "},
  };
  setFlows({flow("retry.example")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = s.count(scoring::kScorePath);
    auto reply = c.reply;
    // The added 1 s stays below the 2 s request limit, so it opens a window for the second pass
    // without turning these rows into timeouts.
    if (reply.delay == 0ms) reply.delay = 1s;  // long enough for a second pass to find it in flight
    s.script(path, reply);
    queue.sync([this] { passes->scorePass(); });
    // Waits until the service holds the request, so the next pass surely meets one in flight.
    ASSERT_TRUE(s.waitRequests(before + 1, 5s, scoring::kScorePath));
    queue.sync([this] { passes->scorePass(); });  // in flight: nothing
    EXPECT_TRUE(queue.sync([this] { return passes->scoring(); }));
    ASSERT_TRUE(testing::eventually([&] { return !queue.sync([this] { return passes->scoring(); }); }, 10s));
    EXPECT_EQ(s.count(scoring::kScorePath), before + 1);
    const auto last = logs().back();
    if (c.line.ends_with(' ')) EXPECT_TRUE(last.starts_with(c.line) && last.size() > c.line.size()) << last;
    else EXPECT_EQ(last, c.line);
    // A failure leaves no entry behind, not even a negative one. That is why the same single flow
    // gives the next row a host to send.
    EXPECT_FALSE(GuardianScoreCache::load().score("retry.example"));
  }
  // None of the five failures reached the core: rules are sent again after a usable reply, not
  // after any reply.
  EXPECT_TRUE(autoRulesSent().empty());
  // After the failures the next pass runs normally and sends the same host again.
  scoreAndWait();
  EXPECT_EQ(hostsSent(s.requests().size() - 1), std::vector<std::string>{"retry.example"});
  EXPECT_EQ(logs().back(), "guardian score: 1 scored, 0 flagged");
  EXPECT_TRUE(GuardianScoreCache::load().score("retry.example"));
}

TEST_F(GuardianPassRunnerTest, FirstPartyVerdictsAndCachedScoresAreIgnoredAndCounted) {
  auto& s = service();
  // A cached blocked verdict for an own host, from before it was first-party.
  GuardianScoreCache seeded;
  // The fixture marks own.example as first-party; its subdomain api.own.example is covered as
  // well, so this entry must not survive.
  seeded.entries["api.own.example"] = kit::GuardianScore{.host = "api.own.example", .verdict = "blocked",
                                                         .expires = now.adding(3600), .used = now};
  ASSERT_TRUE(seeded.save());
  queue.sync([this] { passes->applyAutoRules(); });
  EXPECT_FALSE(GuardianScoreCache::load().score("api.own.example"));
  EXPECT_EQ(json::parse(autoRulesSent().at(0))["rules"], json::array());
  // One entry shows up in both numbers, as a score purged from the cache and as the rule it would
  // have become.
  EXPECT_TRUE(logged("first-party: 1 cached score(s) purged, 1 automatic rule(s) withheld"));
  auto saved = savedCounters();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->cachePurged, 1);
  EXPECT_EQ(saved->autoRulesDropped, 1);

  // The service answers about an own host it was not asked about.
  s.script(std::string(scoring::kScorePath),
           scoring::Reply::json({{"scores",
                                  {{{"host", "cdn.own.example"}, {"verdict", "blocked"}, {"score", 99}},
                                   {{"host", "fp-test.example"}, {"verdict", "clear"}, {"score", 0}}}}}));
  setFlows({flow("fp-test.example")});
  scoreAndWait();
  EXPECT_TRUE(logged("guardian score: 1 first-party verdict(s) ignored"));
  // The ignored verdict still counts as scored, which makes 2 with fp-test.example, but not as
  // flagged, although it came back blocked with 99.
  EXPECT_TRUE(logged("guardian score: 2 scored, 0 flagged"));
  const auto cache = GuardianScoreCache::load();
  EXPECT_FALSE(cache.score("cdn.own.example"));
  EXPECT_TRUE(cache.score("fp-test.example"));
  saved = savedCounters();
  EXPECT_EQ(saved->verdictIgnored, 1);
  EXPECT_TRUE(center->identifiers().empty());

  // Counters are written only when they change: a pass that changes none leaves the stored value.
  store()->setObject(kit::Object(std::string("sentinel")), kit::FirstParty::statsKey);
  queue.sync([this] { passes->applyAutoRules(); });
  // The sentinel is not a valid counter record, so any write would have replaced it. The purge
  // above already emptied the cache of own hosts, and this pass has nothing new to count.
  EXPECT_EQ(store()->stringForKey(kit::FirstParty::statsKey), "sentinel");
}

TEST_F(GuardianPassRunnerTest, AlertsLeaveOutUserRulesOldRefusalsAndTheServicesOwnHost) {
  service();
  kit::GuardianProfileStore::setCatalogue(
      kit::GuardianProfileCatalogue{{kit::GuardianProfile{.id = "malware", .name = "Malware sites"}}, {}});
  GuardianScoreCache seeded;
  seeded.entries["bad.example"] = kit::GuardianScore{.host = "bad.example", .verdict = "blocked",
                                                     .expires = now.adding(3600), .used = now, .org = "Bad Org"};
  ASSERT_TRUE(seeded.save());
  // Two rows pass, Bad.Example and ads.example. The others drop out for one reason each: a user
  // rule, 600 s of age, not refused, and first-party. Only the last of these is counted as
  // suppressed.
  const json recent = {
      {{"host", "Bad.Example"}, {"port", 443}, {"category", "malware"}, {"reason", "malware"}, {"secs_ago", 5}, {"refused", true}},
      {{"host", "ads.example"}, {"port", 443}, {"category", "ads"}, {"secs_ago", 30}, {"refused", true}},
      {{"host", "mine.example"}, {"port", 443}, {"category", "user"}, {"secs_ago", 5}, {"refused", true}},
      {{"host", "old.example"}, {"port", 443}, {"category", "ads"}, {"secs_ago", 600}, {"refused", true}},
      {{"host", "let.example"}, {"port", 443}, {"category", "ads"}, {"secs_ago", 5}, {"refused", false}},
      {{"host", "api.own.example"}, {"port", 443}, {"category", "ads"}, {"secs_ago", 5}, {"refused", true}},
  };
  fakecore::state().replies["ss_get_block_stats"] = json{{"enabled", true}, {"recent", recent}}.dump();
  setFlows({flow("busy.example", {{"unusual", true}, {"connections", 9}, {"udp_connections", 3}}),
            flow("127.0.0.1", {{"unusual", true}}), flow("own.example", {{"unusual", true}}), flow("calm.example")});

  queue.sync([this] { passes->postFlowAlerts(); });

  std::map<std::string, std::string> bodies;
  for (const auto& r : center->requests()) bodies[r.identifier] = r.content.body;
  ASSERT_EQ(bodies.size(), 3u) << ::testing::PrintToString(center->identifiers());
  // The identifier keeps the core's spelling, Bad.Example, yet the organisation is found under
  // bad.example in the cache. The text opens with the catalogue's name for the malware profile.
  EXPECT_TRUE(bodies["guardian-blocked-Bad.Example"].starts_with("Malware sites. ")) << bodies["guardian-blocked-Bad.Example"];
  EXPECT_NE(bodies["guardian-blocked-Bad.Example"].find("Bad Org"), std::string::npos);
  // With no profile of that id and no cached score, the bare category is the whole text.
  EXPECT_EQ(bodies["guardian-blocked-ads.example"], "ads");
  // 9 connections and 3 over UDP are added up to 12.
  EXPECT_EQ(bodies["guardian-unusual-busy.example"], "12 connections");
  // The own refusal and the own unusual flow; the scoring host's flow is neither alerted nor counted.
  ASSERT_TRUE(savedCounters());
  EXPECT_EQ(savedCounters()->alertsSuppressed, 2);

  // Within 30 s the pass does nothing; after them it reads the core again.
  const auto statsCalls = calls("ss_get_block_stats");
  // 29 s and then 1 s test the edge: the pass runs again at exactly 30 s of wall time.
  advanceWall(29);
  queue.sync([this] { passes->postFlowAlerts(); });
  EXPECT_EQ(calls("ss_get_block_stats"), statsCalls);
  advanceWall(1);
  queue.sync([this] { passes->postFlowAlerts(); });
  EXPECT_EQ(calls("ss_get_block_stats"), statsCalls + 1);
  // The canned replies have not changed, so the same two own items are counted again: 2 + 2 = 4.
  EXPECT_EQ(savedCounters()->alertsSuppressed, 4);
}

TEST_F(GuardianPassRunnerTest, WidgetRecordChangesReloadAndAnUnchangedOneIsRewrittenOnceAMinute) {
  auto record = [&] { return kit::WidgetStateStore::read<kit::WidgetTunnelState>(kit::WidgetStateStore::tunnelKey, store()); };
  store()->setObject(kit::Object(std::string("de")), "entitledRegion");
  widgets = false;
  queue.sync([this] { passes->publishWidgetState(Phase::on, true); });
  // Without widgets no record is written at all, so the first step below starts from an empty
  // store.
  EXPECT_FALSE(record());
  widgets = true;

  struct Step {
    const char* name;
    double wallSecs;  // moved before the step
    Phase phase;
    bool sessionProtected;
    std::string region;
    bool written;
    bool isProtected;
    int reloads;
  };
  // Wall times add up from row to row: the third comes 30 + 30 = 60 s after the first record and
  // is written for its age alone, so the reload count stays at 1. Later rows change the state and
  // reload at once, without waiting for the minute.
  const std::vector<Step> steps = {
      {"first record, protection not yet reported", 0, Phase::on, false, "de", true, false, 1},
      {"same state within the minute", 30, Phase::on, false, "de", false, false, 1},
      {"same state a minute after the record", 30, Phase::on, false, "de", true, false, 1},
      {"caps and protection reported", 1, Phase::on, true, "de", true, true, 2},
      {"region changed", 1, Phase::on, true, "us", true, true, 3},
      {"connecting is never protected", 1, Phase::connecting, true, "us", true, false, 4},
  };
  std::optional<platform::Date> lastAt;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    advanceWall(step.wallSecs);
    store()->setObject(kit::Object(step.region), "entitledRegion");
    queue.sync([&] { passes->publishWidgetState(step.phase, step.sessionProtected); });
    const auto r = record();
    ASSERT_TRUE(r);
    // A record is stamped with the wall time of its writing, so equality tells whether this step
    // wrote one. In the skipped step the time has moved on by 30 s and the old stamp remains.
    EXPECT_EQ(r->at == wallNow(), step.written);
    if (!step.written) {
      EXPECT_EQ(r->at, lastAt);
    }
    EXPECT_EQ(r->isProtected, step.isProtected);
    EXPECT_EQ(r->region, step.region);
    EXPECT_EQ(reloads, step.reloads);
    lastAt = r->at;
  }
}

TEST_F(GuardianPassRunnerTest, AReplyAfterTheStopChangesNothing) {
  auto& s = service();
  const std::size_t before = s.count(scoring::kScorePath);
  s.script(std::string(scoring::kScorePath),
           scoring::Reply{.body = json{{"scores", {{{"host", "tracker.example"}, {"verdict", "blocked"}, {"score", 90}}}}}.dump(),
                          .delay = 1s});
  setFlows({flow("tracker.example")});
  queue.sync([this] { passes->scorePass(); });
  // The stop has to land between request and reply. This wait proves that the request is out, and
  // the scripted 1 s delay holds the reply back.
  ASSERT_TRUE(s.waitRequests(before + 1, 5s, scoring::kScorePath));
  queue.sync([this] { passes->stop(); });
  ASSERT_TRUE(testing::eventually([&] { return finished.load() == 1; }, 10s)) << "the reply never came";
  // The counter rises before the result is posted to the queue. Without this drain the checks
  // below could pass simply because the late reply had not been handled yet.
  drainBlocking();

  EXPECT_FALSE(std::filesystem::exists(brand.dir() / GuardianScoreCache::fileName));
  EXPECT_TRUE(autoRulesSent().empty());
  EXPECT_TRUE(center->requests().empty());
  EXPECT_TRUE(logs().empty()) << logs().back();
  // Stopped: the timer and the passes do nothing until a new run.
  queue.sync([this] {
    passes->startScoreTimer();
    passes->scorePass();
  });
  EXPECT_FALSE(queue.sync([this] { return passes->hasScoreTimer(); }));
  // The one request is the one sent before the stop; the pass tried afterwards added none.
  EXPECT_EQ(s.count(scoring::kScorePath), before + 1);
}

}  // namespace
}  // namespace sarn::tunnel
