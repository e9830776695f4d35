// The on-demand scan against the scoring stand-in on loopback: what the request carries, and what
// every kind of answer (and no answer) becomes. The endpoints are fixed at their first use, so
// this is a program of its own with one service.
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/scorer.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/closed_port.hpp>
#include <runtime/testing/eventually.hpp>
#include <scoring_service/scoring_service.hpp>

#include <gtest/gtest.h>

#include <sched.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace sarn::app {
namespace guardian_scan_test {

using namespace std::chrono_literals;
using kit::GuardianFlow;
using Result = GuardianTrafficSource::ScanResult;
using nlohmann::json;

// The static locals start the service and redirect the endpoints once, on the first call. That
// call has to come before anything else uses the endpoints, which is why SetUp() makes it for each
// test.
scoring::ScoringService& service() {
  static scoring::ScoringService s;
  static const bool based = kit::GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", s.port());
  EXPECT_TRUE(based);
  return s;
}

// Runs each job on a thread of its own, optionally in a new network namespace of its own (only
// loopback, down: no name can be looked up and nothing leaves the machine).
class ThreadQueue {
 public:
  explicit ThreadQueue(bool isolated = false) : isolated_(isolated) {}
  // Waits for every job, so none outlives the test. Tests declare this object before the source
  // that uses its queue, so the source is destroyed first.
  ~ThreadQueue() {
    for (auto& t : threads_) t.join();
  }
  BlockingQueue queue() {
    // The returned function points back at this object and must not be called after it is gone.
    return [this](std::function<void()> job) {
      threads_.emplace_back([job = std::move(job), isolated = isolated_] {
        // unshare() moves only the calling thread, so the test's thread and the scoring service
        // keep their normal network. It needs privileges; if it fails, the program aborts rather
        // than run the job with the real network in reach.
        if (isolated && ::unshare(CLONE_NEWNET) != 0) std::abort();
        job();
      });
    };
  }

 private:
  bool isolated_;
  std::vector<std::thread> threads_;
};

// A real session, sent elsewhere and with other limits when a test asks.
class ReroutingClient final : public platform::HttpClient {
 public:
  std::optional<std::string> base;  // replaces "http://127.0.0.1:<port>"
  std::optional<platform::HttpLimits> limits;
  platform::HttpResult perform(const platform::HttpRequest& request) const override {
    auto r = request;
    if (base) r.url = *base + r.url.substr(service().base().size());
    if (limits) r.limits = *limits;
    return platform::HttpSession::direct().perform(r);
  }
};

GuardianFlow flow(std::string host) {
  GuardianFlow f;
  f.host = std::move(host);
  f.ports = {443};
  f.bytesDown = 100;
  return f;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { service(); }

  std::shared_ptr<LiveGuardianSource> source(BlockingQueue queue, std::string language = "en") {
    // The fake stands in for two of the source's collaborators at once, hence the repeated
    // argument. The store is handed over as a function that reads the fixture's member when it is
    // called.
    return std::make_shared<LiveGuardianSource>(
        vpn, vpn, "com.sarnvpn.test.tunnel",
        GuardianSourceServices{.store = [this] { return std::shared_ptr<kit::SharedDefaults>(store); },
                               .queue = std::move(queue),
                               .main = &main,
                               .language = std::move(language),
                               .http = client});
  }
  // The job runs on another thread but its result comes back through the main queue, so the wait
  // has to drain it. An empty return means that no result came within 30 seconds.
  std::optional<Result> scan(GuardianTrafficSource& s, std::vector<GuardianFlow> flows) {
    std::optional<Result> out;
    s.scan(std::move(flows), [&](Result r) { out = std::move(r); });
    sarn::testing::eventually([&] {
      main.drain();
      return out.has_value();
    }, 30s);
    return out;
  }
  // Both a report and a missing result give nullopt, so comparing with a particular error fails
  // for either.
  static std::optional<GuardianScanError> error(const std::optional<Result>& r) {
    if (!r || !std::holds_alternative<GuardianScanError>(*r)) return std::nullopt;
    return std::get<GuardianScanError>(*r);
  }
  // Reads the newest request of a service shared by the whole program, so it is meaningful only
  // right after a scan that did send one.
  json lastBody() { return json::parse(service().requests().back().body); }

  // Declared first and so destroyed last, because the fake service and the sources hold on to this
  // queue.
  testing::ManualMainQueue main;
  std::shared_ptr<testing::FakeVpnService> vpn = std::make_shared<testing::FakeVpnService>(main);
  platform::testing::TempDir dir{"sarn-scan"};
  std::shared_ptr<kit::SharedDefaults> store = kit::SharedDefaults::create(dir.path(), "group.com.sarnvpn");
  std::shared_ptr<ReroutingClient> client = std::make_shared<ReroutingClient>();
};

TEST_F(ScanTest, AGoodReportAndWhatTheRequestCarries) {
  store->setObject(kit::Object("0123456789abcdef0123456789abcdef"), "cid");
  ThreadQueue threads;
  auto live = source(threads.queue(), "de-DE");
  auto set = std::make_shared<kit::FirstPartySet>();
  set->add("sarnvpn.example", true, kit::FirstPartySet::Source::brand);
  FirstPartyFiltered filtered(live, [set] { return std::shared_ptr<const kit::FirstPartySet>(set); });
  std::vector<GuardianFlow> flows = {flow("api.sarnvpn.example"), flow("127.0.0.1"), flow("192.0.2.1")};
  for (int i = 0; i < 120; ++i) flows.push_back(flow("host" + std::to_string(i) + ".test"));

  // Other tests in this program use the same service, so the count is compared with its earlier
  // value and not with 1.
  const auto before = service().count(scoring::kScanPath);
  const auto result = scan(filtered, flows);
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<kit::GuardianScanReport>(*result));
  EXPECT_EQ(service().count(scoring::kScanPath), before + 1);
  const auto body = lastBody();
  EXPECT_EQ(body.at("cid"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(body.at("lang"), "de");
  const auto& hosts = body.at("hosts");
  ASSERT_EQ(hosts.size(), 100u);
  EXPECT_EQ(hosts[0].at("host"), "192.0.2.1") << "first-party and the service's own host left out";
  // A host that is itself an address is also listed as its own address.
  EXPECT_EQ(hosts[0].at("ips"), json::array({"192.0.2.1"}));
  EXPECT_EQ(hosts[99].at("host"), "host98.test");
  const auto& report = std::get<kit::GuardianScanReport>(*result);
  EXPECT_EQ(report.items.size(), 100u);
}

// A missing client id is sent as an empty string, with the key still present, and an empty
// language becomes "en". In the test above "de-DE" was cut to "de".
TEST_F(ScanTest, NoClientIdAndNoLanguage) {
  ThreadQueue threads;
  auto live = source(threads.queue(), "");
  ASSERT_TRUE(scan(*live, {flow("a.test")}));
  EXPECT_EQ(lastBody().at("cid"), "");
  EXPECT_EQ(lastBody().at("lang"), "en");
}

TEST_F(ScanTest, AnswersAndTheirMeaning) {
  // A well-formed report, reused with other statuses to show that the status is judged too: with
  // 500 or 301 it still counts as failed. Padded with spaces to one byte over the limit it is
  // still valid JSON, so only its length can be the reason for refusal.
  const std::string report = R"({"summary":{"total":1,"flagged":0,"suspicious":0,"known":1,"unknown":0},"items":[]})";
  struct Case {
    const char* name;
    scoring::Reply reply;
    // A reset connection may show up as a failed or as an offline scan, so that case accepts
    // either.
    std::vector<GuardianScanError> want;  // empty: a report
  } cases[] = {
      {"a report", {200, report}, {}},
      {"HTML with 200", {200, "<html>busy</html>", "text/html"}, {GuardianScanError::failed}},
      {"items of the wrong type", {200, R"({"summary":{"total":0,"flagged":0,"suspicious":0,"known":0,"unknown":0},"items":{}})"},
       {GuardianScanError::failed}},
      {"quota", {429, "{}"}, {GuardianScanError::quota}},
      {"busy", {503, "{}"}, {GuardianScanError::busy}},
      {"server error", {500, report}, {GuardianScanError::failed}},
      {"moved", {301, report, "application/json", {{"Location", "/elsewhere"}}}, {GuardianScanError::failed}},
      {"one byte over the bound", {200, report + std::string(kit::GuardianScorer::maxReplyBytes + 1 - report.size(), ' ')},
       {GuardianScanError::failed}},
      {"reset half way through the body", {.status = 200, .body = report, .cutAfter = report.size() / 2},
       {GuardianScanError::failed, GuardianScanError::offline}},
  };
  ThreadQueue threads;
  // One source serves all the cases, so a failed scan must not keep the next one from being sent.
  auto live = source(threads.queue());
  for (const auto& c : cases) {
    service().script(std::string(scoring::kScanPath), c.reply);
    const auto result = scan(*live, {flow("a.test")});
    ASSERT_TRUE(result) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<kit::GuardianScanReport>(*result)) << c.name;
    } else {
      const auto e = error(result);
      ASSERT_TRUE(e) << c.name << ": a report came back";
      EXPECT_NE(std::find(c.want.begin(), c.want.end(), *e), c.want.end()) << c.name << ": " << static_cast<int>(*e);
    }
  }
}

TEST_F(ScanTest, NoAnswer) {
  {
    ThreadQueue threads;
    auto live = source(threads.queue());
    service().script(std::string(scoring::kScanPath), scoring::Reply{.stall = true});
    // The stalled service can hit the idle limit or the total limit; both are far below the 30
    // seconds that scan() waits.
    client->limits = platform::HttpLimits{.connect = 2s, .idle = 300ms, .total = 500ms};
    EXPECT_EQ(error(scan(*live, {flow("a.test")})), GuardianScanError::timedOut) << "a stalled service";
    // The next check is about a refused connection, so the short limits must not be able to end it
    // first.
    client->limits.reset();
    client->base = "http://127.0.0.1:" + std::to_string(sarn::testing::closed_loopback_port());
    EXPECT_EQ(error(scan(*live, {flow("a.test")})), GuardianScanError::offline) << "a closed port";
  }
  // A queue of its own, so that only this last scan runs without a network. The .invalid ending is
  // reserved and does not resolve anyway; the isolation keeps the lookup from leaving the machine.
  ThreadQueue isolated(true);
  auto live = source(isolated.queue());
  client->base = "http://scoring.invalid:" + std::to_string(service().port());
  EXPECT_EQ(error(scan(*live, {flow("a.test")})), GuardianScanError::offline) << "a name that does not resolve";
}

TEST_F(ScanTest, NothingSentWithoutARequestOrAQueue) {
  const auto before = service().requests().size();
  // Without a queue there is nowhere to run the request, yet the caller must still get an answer,
  // here a failure.
  auto none = source(nullptr);
  EXPECT_EQ(error(scan(*none, {flow("a.test")})), GuardianScanError::failed);
  ThreadQueue threads;
  auto live = source(threads.queue());
  // These bytes are not valid UTF-8, so the JSON body cannot be produced and the scan must fail
  // before anything is sent.
  EXPECT_EQ(error(scan(*live, {flow("\xFF\xFE.test")})), GuardianScanError::failed) << "a body that cannot be written";
  EXPECT_EQ(service().requests().size(), before);
}

TEST_F(ScanTest, AResultForAGoneSourceIsDropped) {
  std::vector<std::function<void()>> jobs;
  // The job is kept instead of run, so the test decides that the source goes away between the
  // request and its execution.
  auto live = source([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  bool called = false;
  live->scan({flow("a.test")}, [&](Result) { called = true; });
  live.reset();
  ASSERT_EQ(jobs.size(), 1u);
  // The job now runs without its source, so it may not rely on the source being alive. The drain
  // that follows gives a result posted by mistake the chance to reach the callback, without which
  // the check would prove nothing.
  jobs[0]();
  main.drain();
  EXPECT_FALSE(called);
}

}  // namespace guardian_scan_test
}  // namespace sarn::app
