// The feed and the traffic model over real things: the feed polls the live source over the control
// socket of sarn-fake-tunneld with Guardian fixtures and reads a real score cache in a temporary
// shared directory; the model's scan goes through the live source to the scoring stand-in on
// loopback and keeps its report in a real settings store. The endpoints are fixed at their first
// use, so this is a program of its own.
#include <sarnvpn/guardian/guardian_feed_model.hpp>
#include <sarnvpn/guardian/guardian_traffic_model.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/guardian_tunneld.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/thread_jobs.hpp>

#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>
#include <scoring_service/scoring_service.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>


namespace sarn::app {
namespace guardian_traffic_live_test {

using namespace std::chrono_literals;
using platform::Date;
using platform::testing::TempDir;
using sarn::testing::eventually;

// The daemon, the live source and the saved VPN configuration in the scan test are all given this
// one identifier.
constexpr const char* kBundle = "com.sarnvpn.test.guardian";

// All 4096 bytes sit on TCP port 443, so the total and the bytes per port agree; the cases differ
// only in age, unusual mark and connections.
kit::GuardianFlow flow(std::string host, std::int64_t lastSecsAgo, bool unusual, std::int64_t connections) {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {443};
  f.bytesDown = 4096;
  f.portBytes = {{443, 4096}};
  f.connections = connections;
  f.lastSecsAgo = lastSecsAgo;
  f.unusual = unusual;
  return f;
}

// Expiry and use are set from the real clock, with an hour to spare, and not from the fixed time
// that the models under test are given.
kit::GuardianScore score(std::string host, std::string verdict, std::optional<std::string> label) {
  kit::GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.label = std::move(label);
  s.expires = Date::now().adding(3600);
  s.used = Date::now();
  return s;
}

// Three rows and three cached scores go in. The feed drops the scores and the unusual mark of the
// first-party hosts, which leaves bad.example flagged by its score and odd.example unusual by its
// row; the guard log adds one refused host. The second poll sees the same data and must not
// announce the notices again.
TEST(GuardianFeedOverTheDaemon, TwoPollsOverUnchangedRowsPublishTheNoticesOnce) {
  TempDir dir{"sarn-feed-daemon"};
  TempDir fixtures{"sarn-feed-daemon-fixtures"};
  TempDir shared{"sarn-feed-daemon-shared"};
  std::ofstream(fixtures / "guardian-flows")
      << kit::GuardianFlows{60, {flow("bad.example", 4, false, 2), flow("odd.example", 9, true, 12),
                                 flow("api.sarnvpn.example", 1, true, 3)}}
             .toJSON()
             .dump();
  kit::GuardianScoreCache cache;
  cache.feedDate = "2026-12-14";
  // Two of the three hosts lie under the first-party name registered below, so their verdicts are
  // ignored whether they say "blocked" or "known", and one entry remains.
  for (auto s : {score("bad.example", "blocked", "Malware host"), score("api.sarnvpn.example", "blocked", "Own"),
                 score("cdn.sarnvpn.example", "known", std::nullopt)})
    cache.entries.emplace(s.host, s);
  auto sharedDir = platform::SharedFiles::open(shared.path());
  ASSERT_TRUE(sharedDir) << sharedDir.error;
  // The cache has to be on disk before the first poll, since the source is pointed at this
  // directory and gets no cache object.
  ASSERT_TRUE(cache.save(*sharedDir.value));

  testing::ManualMainQueue queue;
  testing::GuardianTunneld tunneld(queue, SARN_FAKE_TUNNELD, dir.path(), fixtures.path(), kBundle);
  const auto until = [&](const std::function<bool()>& done) { return tunneld.until(done); };
  const auto opened = tunneld.open();
  // open() and connect() return an error text or nothing, so an empty optional means success and
  // the text is read only on failure.
  ASSERT_FALSE(opened) << *opened;
  const auto connected = tunneld.connect();
  ASSERT_FALSE(connected) << *connected;
  const auto& service = tunneld.service;

  LiveGuardianSource live(service, service, kBundle, {.scoresDirectory = shared.path()});
  auto log = std::make_shared<testing::RecordingGuardStore>(queue);
  GuardStoreRow refused;
  refused.host = "blocked.example";
  refused.bits = 0;
  refused.reason = "phishing";
  // Thirty seconds before the feed's fixed time, so older than both flow rows.
  refused.ts = Date::fromUnix(1'800'000'000 - 30);
  log->loaded = {refused};
  auto firstParty = std::make_shared<kit::FirstPartySet>();
  // Registered by the parent name alone; the api and cdn hosts beneath it are matched through it.
  firstParty->add("sarnvpn.example", true, kit::FirstPartySet::Source::brand);
  // The test puts no string files there, so the built-in English texts are used.
  const kit::Localizer texts(dir / "strings", {"en"});
  const kit::LocaleFormats formats("en_US");
  // The clock is fixed because a row tells only how many seconds ago it was seen: 4 seconds before
  // 1'800'000'000 gives a date that can be compared exactly.
  GuardianFeedModel feed({.log = log,
                          .firstParty = [firstParty] { return std::shared_ptr<const kit::FirstPartySet>(firstParty); },
                          .categories = {},
                          .texts = &texts,
                          .formats = &formats,
                          .now = [] { return Date::fromUnix(1'800'000'000); }});
  int published = 0;
  int changes = 0;
  auto noticesSub = feed.noticesChanged().connect([&] { ++published; });
  auto changedSub = feed.changed().connect([&] { ++changes; });

  // Capture has to begin before the polls, as the first-party lines are logged while they run.
  sarn::testing::LogCapture capture(sarn::log::Level::info, "sarnvpn");
  for (int poll = 1; poll <= 2; ++poll) {
    bool ended = false;
    // The next poll starts only after this one has reported its end, so the counts below belong to
    // two complete polls and not to overlapping ones.
    feed.poll(live, [&] { ended = true; });
    ASSERT_TRUE(until([&] { return ended; })) << "poll " << poll;
  }
  EXPECT_EQ(published, 1);
  EXPECT_EQ(changes, 3) << "scores twice, notices once";
  // The daemon is asked for flows once per poll and for nothing else; the scores come from the
  // shared directory.
  EXPECT_EQ(testing::guardianMessagesLogged(fixtures.path()),
            (std::vector<std::string>{"guardian-flows", "guardian-flows"}));
  EXPECT_TRUE(capture.has("sarnvpn | [firstparty] scores: 2 cached first-party verdict(s) ignored")) << capture.dump();
  EXPECT_TRUE(capture.has("sarnvpn | [firstparty] flows: 1 first-party row(s) cleared")) << capture.dump();
  EXPECT_EQ(feed.scores().entries.size(), 1u);
  EXPECT_EQ(feed.scores().feedDate, "2026-12-14");

  // The notices stand in order of age: 4, 9 and 30 seconds. The first detail is the score's label,
  // the second the row's connection count, the third the log's reason turned into display text.
  const auto& n = feed.notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].kind, GuardianNotice::Kind::flagged);
  EXPECT_EQ(n[0].host, "bad.example");
  EXPECT_EQ(n[0].detail, "Malware host");
  EXPECT_EQ(n[0].at, Date::fromUnix(1'800'000'000 - 4));
  EXPECT_EQ(n[1].kind, GuardianNotice::Kind::unusual);
  EXPECT_EQ(n[1].detail, "12 connections");
  EXPECT_EQ(n[2].kind, GuardianNotice::Kind::blocked);
  EXPECT_EQ(n[2].detail, "Phishing");
}

// ---- The scan, end to end ----

scoring::ScoringService& scorer() {
  // One server serves the whole program, as the endpoints can be pointed at a port only once. The
  // base is set in the initializer of a second static, so it runs once and after the server has a
  // port to give.
  static scoring::ScoringService s;
  static const bool based = kit::GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", s.port());
  EXPECT_TRUE(based);
  return s;
}

TEST(GuardianScanEndToEnd, TheReportIsKeptAndAQuotaAnswerLeavesItAsItWas) {
  // Has to come first: ownHost() below reads the endpoints, and their first use fixes them.
  scorer();
  TempDir dir{"sarn-scan-e2e"};
  TempDir fixtures{"sarn-scan-e2e-fixtures"};
  std::ofstream(fixtures / "guardian-flows")
      << kit::GuardianFlows{60, {flow("a.example", 1, false, 1), flow(kit::GuardianEndpoints::ownHost(), 1, false, 1),
                                 flow("b.example", 1, true, 1)}}
             .toJSON()
             .dump();
  auto store = kit::SharedDefaults::create(dir.path(), "group.com.sarnvpn");
  store->setObject(kit::Object("0123456789abcdef0123456789abcdef"), "cid");
  // Asks for the store by path on each call instead of handing out the object above, so the
  // source, the model and the report check all go through the same directory.
  const StoreProvider provider = [&] { return kit::SharedDefaults::create(dir.path(), "group.com.sarnvpn"); };

  testing::ManualMainQueue queue;
  auto vpn = std::make_shared<testing::FakeVpnService>(queue);
  vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
  vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
  // Guardian messages are answered from the fixture files, so this test needs no daemon process.
  vpn->answerGuardianFrom(fixtures.path());
  testing::ThreadJobs threads;
  auto live = std::make_shared<LiveGuardianSource>(
      vpn, vpn, kBundle, GuardianSourceServices{.store = provider, .queue = threads.queue(), .main = &queue});
  // Work runs on the thread queue and its results are posted to the manual main queue, which runs
  // nothing until it is drained. Waiting without the drain would time out.
  const auto until = [&](const std::function<bool()>& done) {
    return eventually([&] {
      queue.drain();
      return done();
    }, 30s);
  };
  // Captured by reference in the services, so a later assignment moves the time that the model
  // sees.
  Date clock = Date::fromUnix(1'800'000'000);
  GuardianTrafficModel::Services services{.store = provider, .now = [&] { return clock; }, .ownHost = {}};

  auto model = std::make_unique<GuardianTrafficModel>(live, services);
  bool reloaded = false;
  model->reload([&] { reloaded = true; });
  ASSERT_TRUE(until([&] { return reloaded; }));
  ASSERT_TRUE(model->flows());
  // The service's own host is still among the flows here; it is left out when the scan request is
  // put together.
  ASSERT_EQ(model->flows()->flows.size(), 3u);

  // The server is shared and keeps its counts, so the check is for one request more, not for a
  // fixed number.
  const auto before = scorer().count(scoring::kScanPath);
  bool scanned = false;
  model->scan([&] { scanned = true; });
  ASSERT_TRUE(until([&] { return scanned; }));
  ASSERT_EQ(scorer().count(scoring::kScanPath), before + 1);
  const auto body = nlohmann::json::parse(scorer().requests().back().body);
  ASSERT_EQ(body.at("hosts").size(), 2u) << "the scoring service's own host is not sent";
  EXPECT_EQ(body.at("hosts")[0].at("host"), "a.example");
  ASSERT_TRUE(model->report()) << static_cast<int>(model->scanError().value_or(GuardianScanError::failed));
  EXPECT_TRUE(model->openReport());
  EXPECT_EQ(model->reportAt(), clock);
  // A copy, because the model that owns the report is replaced below.
  const auto report = *model->report();
  const auto saved = GuardianReportStore(provider).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->report, report);
  EXPECT_EQ(saved->savedAt, clock);

  // A new model over the same store starts with the report, not presenting it.
  model = std::make_unique<GuardianTrafficModel>(live, services);
  ASSERT_TRUE(model->report());
  EXPECT_EQ(*model->report(), report);
  EXPECT_EQ(model->reportAt(), clock);
  EXPECT_FALSE(model->openReport());

  // The new model starts with the report but has to load the flows again before it can scan.
  reloaded = false;
  model->reload([&] { reloaded = true; });
  ASSERT_TRUE(until([&] { return reloaded; }));
  model->setOpenReport(true);
  // A 429 answer is what the model reports as quota. The presented state is set just before and
  // the clock moved just after, by 500 seconds, so that a failed scan which closed the report or
  // renewed its time would show up in the checks.
  scorer().script(std::string(scoring::kScanPath), scoring::Reply{429, "{}"});
  clock = Date::fromUnix(1'800'000'500);
  scanned = false;
  model->scan([&] { scanned = true; });
  ASSERT_TRUE(until([&] { return scanned; }));
  EXPECT_EQ(model->scanError(), GuardianScanError::quota);
  EXPECT_FALSE(model->scanning());
  EXPECT_EQ(*model->report(), report);
  EXPECT_EQ(model->reportAt(), Date::fromUnix(1'800'000'000));
  EXPECT_TRUE(model->openReport()) << "as it was";
  // Read back from the store as well, since the file could change while the model in memory looked
  // right.
  EXPECT_EQ(GuardianReportStore(provider).load()->savedAt, Date::fromUnix(1'800'000'000));
}

}  // namespace guardian_traffic_live_test
}  // namespace sarn::app
