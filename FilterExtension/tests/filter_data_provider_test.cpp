/*
 * Drives a FilterDataProvider from outside: fake flows go in, and verdicts, the flow log, the
 * shared JSON files and the notifications are checked. A base fixture joins the provider to a
 * temporary directory, a fake process inspector and a manual clock; two derived fixtures add
 * paused questions and the settings tick with a fake scorer. Much of the provider's work runs on
 * its own queue, so tests wait for a file or a post to appear instead of looking at once. Manual
 * time is moved after the expected timers are asleep, or their deadlines would start late.
 */
#include <FilterExtension/filter_data_provider.hpp>
#include <FirewallModel/json.hpp>
#include <FirewallModel/names.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/testing/fake_process_inspector.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace sarn::filter {
namespace {

using firewall::FWAppRule;
using firewall::FWAsks;
using firewall::FWFlow;
using firewall::FWRules;
using firewall::FWVerdict;
using platform::ProcessImage;
namespace plist = platform::plist;
using platform::testing::FakeProcessInspector;
using platform::testing::FixedSharedDirectory;
using platform::testing::MemoryBundleInfo;
using platform::testing::RecordingNotifyCenter;
using platform::testing::TempDir;
namespace files = firewall::files;
namespace notifications = firewall::notifications;
using namespace std::chrono_literals;

constexpr std::string_view kGroup = "group.test.filter";

// A flow whose facts the test chooses and whose verdict it reads.
class FakeFlow final : public flows::NewFlow {
 public:
  FakeFlow(std::optional<platform::FlowTuple> tuple, std::optional<platform::ProcessToken> token,
           std::optional<std::string> hostname = std::nullopt)
      : tuple_(std::move(tuple)), token_(std::move(token)), hostname_(std::move(hostname)) {}
  const std::optional<platform::FlowTuple>& socketFlow() const override { return tuple_; }
  std::optional<platform::ProcessToken> auditToken() override { return token_; }
  std::optional<std::string> remoteHostname() override { return hostname_; }
  // Keeps the first verdict and counts every call, so a flow released twice shows up as resumes ==
  // 2 even though its verdict looks right.
  void resume(flows::FlowVerdict verdict) override {
    ++resumes;
    if (!verdict_) verdict_ = verdict;
  }
  std::optional<flows::FlowVerdict> verdict() const { return verdict_; }
  int resumes = 0;

 private:
  std::optional<platform::FlowTuple> tuple_;
  std::optional<platform::ProcessToken> token_;
  std::optional<std::string> hostname_;
  // Empty as long as the flow is paused; the tests read that as "still waiting for an answer".
  std::optional<flows::FlowVerdict> verdict_;
};

platform::FlowTuple tupleTo(const std::string& address, std::uint16_t port, bool udp = false) {
  platform::FlowTuple t;
  t.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  t.protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
  ::inet_pton(t.family, address.c_str(), t.remote.address.data());
  t.remote.port = port;
  t.local.port = 40000;
  return t;
}

class FilterDataProviderTest : public ::testing::Test {
 protected:
  // The store exists before any provider does, which lets a test put rules or questions on disk
  // ahead of make() and startFilter().
  void SetUp() override {
    bundle->set("BrandAppGroup", std::string(kGroup));
    bundle->set("BrandAppBundleID", "com.sarnvpn.app");
    bundle->set("BrandCashierKey", "key-1");
    store = storeFor(bundle);
  }
  // The order matters: the provider is stopped and released while the run time that carries its
  // work still runs, and the run time is shut down last. A test that stopped the provider itself
  // is not stopped twice.
  void TearDown() override {
    if (provider && !provider->stopped()) provider->stopFilter();
    provider.reset();
    runtime.shutdown(5s);
  }

  // Each call builds a separate store over the same temporary directory, so files written through
  // one are read through the other.
  std::shared_ptr<firewall::FirewallStore> storeFor(std::shared_ptr<MemoryBundleInfo> b) {
    auto brand = std::make_shared<kit::BrandRuntime>(std::move(b), std::make_shared<FixedSharedDirectory>(dir.path()));
    return std::make_shared<firewall::FirewallStore>(brand);
  }

  // Takes the fixture's fields as they are at the call, so a test changes the bundle or the budget
  // first. A second call replaces both the store and the provider.
  std::shared_ptr<FilterDataProvider> make(std::function<std::string()> apply = {}) {
    FilterDataProvider::Dependencies deps;
    deps.bundle = bundle;
    deps.store = storeFor(bundle);
    deps.notify = notify;
    deps.identity = std::make_shared<flows::SourceAppIdentity>(inspector, flows::OwnPrograms::installedIn({"/usr/bin"}));
    deps.applySettings = std::move(apply);
    deps.executor = runtime.executor();
    deps.clock = clock;
    deps.now = [this] { return wallClock.load(); };
    deps.budget = budget;
    // Copied before deps is moved into create, which may leave it empty.
    store = deps.store;
    provider = FilterDataProvider::create(std::move(deps));
    return provider;
  }

  // Writes the file and posts nothing: a running provider sees the new rules after a rules
  // notification. A failed ASSERT here ends this helper, not the calling test.
  void writeRules(const FWRules& rules) {
    ASSERT_TRUE(store->save(rules, files::rules, kGroup));
  }
  // Advances the timers' clock once both timers wait.
  void advance(rt::Clock::duration d) {
    // A timer that goes to sleep after the advance would count its delay from the new time and
    // fire late. Wall time is a separate value, wallClock, and does not move with this clock.
    ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 2; })) << "timers waiting: " << clock->sleepers();
    clock->advance(d);
  }
  // Gives nothing while the file does not exist, which tests use to tell "not written yet" from an
  // empty log.
  std::optional<firewall::FWFlows> flowsFile() {
    auto loaded = store->load<firewall::FWFlows>(files::flows, kGroup);
    return loaded.value;
  }
  // Counts all posts of that name so far, so a test that wants one more takes the count beforehand
  // and compares.
  std::size_t postsOf(std::string_view name) {
    const auto posts = notify->posts();
    return static_cast<std::size_t>(std::count(posts.begin(), posts.end(), std::string(name)));
  }
  // Registers the process anew under the given pid. Its flows are recorded as
  // "path:/usr/bin/curl", so two pids still make one app.
  platform::ProcessToken curl(pid_t pid = 500) { return inspector->addProcess(pid, 65534, ProcessImage{"/usr/bin/curl", false, 9, 1}); }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the store
  // and the provider.
  TempDir dir{"sarn-filter-provider"};
  std::shared_ptr<MemoryBundleInfo> bundle = std::make_shared<MemoryBundleInfo>();
  std::shared_ptr<RecordingNotifyCenter> notify = std::make_shared<RecordingNotifyCenter>();
  std::shared_ptr<FakeProcessInspector> inspector = std::make_shared<FakeProcessInspector>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // Atomic because the provider's clock function reads it from other threads. It stands still
  // unless a test sets it, so recorded times can be compared exactly.
  std::atomic<double> wallClock{1'800'000'000.0};
  rt::Runtime runtime{1, 1, "filter-test"};
  // Left at its defaults unless a test sets it; make() copies it, so a later change has no effect
  // on a provider already made.
  FilterDataProvider::Budget budget;
  std::shared_ptr<firewall::FirewallStore> store;
  std::shared_ptr<FilterDataProvider> provider;
};

TEST_F(FilterDataProviderTest, BundleKeysOrTheirDefaults) {
  make();
  EXPECT_EQ(provider->group(), kGroup);
  EXPECT_EQ(provider->ownPrefix(), "com.sarnvpn.app");
  EXPECT_EQ(provider->appKey(), "key-1");
  // A fresh bundle drops the group and the key as well, so the second provider shows what each
  // missing value falls back to.
  bundle = std::make_shared<MemoryBundleInfo>();
  bundle->set("BrandAppBundleID", "");  // an empty text counts as missing
  make();
  EXPECT_EQ(provider->group(), "");
  EXPECT_EQ(provider->ownPrefix(), "com.sarnvpn.ios");
  EXPECT_EQ(provider->appKey(), "");
}

// A missing rules file is a normal start and not an error: learn mode, no app rules, no error text
// and no time of update.
TEST_F(FilterDataProviderTest, StartsWithDefaultRulesWithoutARulesFile) {
  make();
  EXPECT_TRUE(provider->startFilter().empty());
  const auto rules = provider->rules();
  EXPECT_EQ(rules.mode, FWRules::Mode::learn);
  EXPECT_TRUE(rules.apps.empty());
  EXPECT_TRUE(rules.useProtectMode);
  EXPECT_FALSE(provider->rulesError());
  EXPECT_FALSE(provider->rulesUpdatedAt());
}

// Walks one provider through three reloads: a broken file keeps the enforce rules and their time,
// a good file replaces them and clears the error, and a removed file brings back the defaults.
TEST_F(FilterDataProviderTest, AnUnreadableRulesFileKeepsTheRulesInForceUntilAGoodOne) {
  FWRules enforce;
  enforce.mode = FWRules::Mode::enforce;
  enforce.updatedAt = 1'700'000'000.5;
  writeRules(enforce);
  make();
  provider->startFilter();
  EXPECT_EQ(provider->rules(), enforce);
  EXPECT_EQ(provider->rulesUpdatedAt(), 1'700'000'000.5);

  // Well-formed JSON whose mode is not a known one, so it is the decoding into rules that fails
  // and not the parsing.
  std::ofstream(dir / std::string(files::rules), std::ios::trunc) << R"({"version":1,"mode":"sometimes"})";
  notify->deliverFromElsewhere(notifications::rules);
  EXPECT_EQ(provider->rules(), enforce);
  EXPECT_EQ(provider->rulesUpdatedAt(), 1'700'000'000.5);
  ASSERT_TRUE(provider->rulesError());
  EXPECT_TRUE(provider->rulesError()->starts_with("firewall-rules.json: ")) << *provider->rulesError();

  FWRules learn;
  learn.apps["path:/usr/bin/curl"].policy = FWAppRule::Policy::block;
  writeRules(learn);
  notify->deliverFromElsewhere(notifications::rules);
  EXPECT_EQ(provider->rules(), learn);
  EXPECT_FALSE(provider->rulesError());
  // The time belongs to the file just read. This one has none, so the 1'700'000'000.5 of the
  // earlier rules must not linger.
  EXPECT_FALSE(provider->rulesUpdatedAt());

  // A file that is gone differs from one that cannot be read: the rules in force are dropped for
  // the defaults.
  std::filesystem::remove(dir / std::string(files::rules));
  notify->deliverFromElsewhere(notifications::rules);
  EXPECT_EQ(provider->rules(), FWRules());
}

// With the worker blocked, nothing posted to the queue can run, so the new mode can show only if
// the reload happens within the delivery of the notification itself.
TEST_F(FilterDataProviderTest, ARulesNotificationReloadsWhileTheQueueIsBusy) {
  make();
  provider->startFilter();
  // The queue is the provider's strand on the run time: hold the run time's only worker.
  std::promise<void> release, holding;
  asio::post(runtime.executor(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  // Waits until the blocking task really occupies the worker; without this the reload could slip
  // through on the queue and the test would prove nothing.
  holding.get_future().wait();
  FWRules enforce;
  enforce.mode = FWRules::Mode::enforce;
  writeRules(enforce);
  notify->deliverFromElsewhere(notifications::rules);
  EXPECT_EQ(provider->rules().mode, FWRules::Mode::enforce);
  // Frees the worker, which TearDown needs to stop the provider and shut the run time down.
  release.set_value();
}

// The same old question and answer are saved twice. The start wipes both, as they belong to an
// earlier run; the stop removes the question but keeps the answer. Each of the two writes is
// followed by one post.
TEST_F(FilterDataProviderTest, StartEmptiesTheAsksFileAndStopKeepsOnlyTheAnswers) {
  FWAsks old;
  old.pending.push_back(firewall::FWAsk{"A", 1, "path:/x", 1, "h", "198.51.100.1", 80, false});
  old.answers.push_back(firewall::FWAnswer{"A", FWVerdict::allow, firewall::FWAnswer::Scope::once});
  make();
  // Saved after make() and before startFilter(), so it is the start that finds the old content.
  ASSERT_TRUE(store->save(old, files::asks, kGroup));
  provider->startFilter();
  ASSERT_TRUE(sarn::testing::eventually([&] { return postsOf(notifications::asks) == 1; }));
  EXPECT_EQ(store->load<FWAsks>(files::asks, kGroup).value, FWAsks());

  ASSERT_TRUE(store->save(old, files::asks, kGroup));
  provider->stopFilter();
  // Read without waiting: by the time stopFilter returns, the file is written and its notification
  // posted.
  const auto after = store->load<FWAsks>(files::asks, kGroup).value;
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->pending.empty());
  EXPECT_EQ(after->answers, old.answers);
  EXPECT_EQ(postsOf(notifications::asks), 2u);
}

TEST_F(FilterDataProviderTest, DecidesFlowsFromTheirFacts) {
  FWRules rules;
  // The app has the default policy and one denied host. "api.blocked.example" is dropped below, so
  // a denied host covers the names under it too.
  rules.apps["path:/usr/bin/curl"] = FWAppRule{FWAppRule::Policy::default_, FWAppRule::Route::auto_, {}, {"blocked.example"}, {}};
  writeRules(rules);
  make();
  provider->startFilter();
  inspector->protectPath("/usr/bin/sarnvpn");
  const auto own = inspector->addProcess(600, 0, ProcessImage{"/usr/bin/sarnvpn", false, 3, 1});
  const auto app = curl();

  struct Case {
    const char* name;
    std::shared_ptr<FakeFlow> flow;
    flows::FlowVerdict verdict;
    std::optional<FWFlow> recorded;
  };
  // Read once, as the wall clock stands still. Every expected record carries this time and can be
  // compared whole.
  const double t = wallClock.load();
  const Case cases[] = {
      {"not a socket flow", std::make_shared<FakeFlow>(std::nullopt, app), flows::FlowVerdict::allow, std::nullopt},
      {"the own app", std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), own), flows::FlowVerdict::allow, std::nullopt},
      {"a process that is gone", std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 80), std::nullopt), flows::FlowVerdict::allow,
       FWFlow{t, "unknown", 0, "198.51.100.2", "198.51.100.2", 80, false, FWVerdict::learned, "learn"}},
      {"a name from DNS, lower-cased", std::make_shared<FakeFlow>(tupleTo("2001:db8::2", 443), app, "WWW.Example.Org"),
       flows::FlowVerdict::allow, FWFlow{t, "path:/usr/bin/curl", 500, "www.example.org", "2001:db8::2", 443, false, FWVerdict::learned, "learn"}},
      {"an empty name is the address", std::make_shared<FakeFlow>(tupleTo("198.51.100.3", 8080), app, ""), flows::FlowVerdict::allow,
       FWFlow{t, "path:/usr/bin/curl", 500, "198.51.100.3", "198.51.100.3", 8080, false, FWVerdict::learned, "learn"}},
      {"a denied host", std::make_shared<FakeFlow>(tupleTo("198.51.100.4", 443), app, "api.blocked.example"), flows::FlowVerdict::drop,
       FWFlow{t, "path:/usr/bin/curl", 500, "api.blocked.example", "198.51.100.4", 443, false, FWVerdict::block, "rule:host"}},
      {"UDP", std::make_shared<FakeFlow>(tupleTo("198.51.100.53", 53, true), app), flows::FlowVerdict::allow,
       FWFlow{t, "path:/usr/bin/curl", 500, "198.51.100.53", "198.51.100.53", 53, true, FWVerdict::learned, "learn"}},
  };
  // The number of records expected so far. A case with a record must add exactly one, and a case
  // without one must leave the log as it was, so the cases share one growing log.
  std::size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->handleNewFlow(c.flow);
    EXPECT_EQ(c.flow->verdict(), c.verdict);
    EXPECT_EQ(c.flow->resumes, 1);
    const auto log = provider->flowLog();
    if (c.recorded) {
      ASSERT_EQ(log.size(), ++records);
      EXPECT_EQ(log.back(), *c.recorded);
    } else {
      EXPECT_EQ(log.size(), records);
    }
  }
}

// The first flush writes one record and posts once. The two that follow find no new decision and
// must leave both the post count and the file's modification time alone.
TEST_F(FilterDataProviderTest, FlushesTheFlowLogEveryTwoSecondsOnlyWhenItChanged) {
  make();
  provider->startFilter();
  const auto app = curl();
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), app));
  EXPECT_FALSE(flowsFile()) << "nothing is written before the first flush";
  advance(2s);
  ASSERT_TRUE(sarn::testing::eventually([&] { return postsOf(notifications::flows) == 1; }));
  const auto written = flowsFile();
  ASSERT_TRUE(written);
  ASSERT_EQ(written->flows.size(), 1u);
  EXPECT_EQ(written->since, 1'800'000'000.0);
  EXPECT_EQ(written->flows[0].app, "path:/usr/bin/curl");

  // The post count alone would miss a write without a notification, so the file's time is compared
  // as well.
  const auto stamp = std::filesystem::last_write_time(dir / std::string(files::flows));
  advance(2s);
  advance(2s);
  // Gives the last flush time to finish and its timer time to sleep again before the checks for
  // "nothing happened".
  ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 2; }));
  EXPECT_EQ(postsOf(notifications::flows), 1u) << "two flushes without a decision write nothing";
  EXPECT_EQ(std::filesystem::last_write_time(dir / std::string(files::flows)), stamp);
}

// A record that has no JSON form (a name from DNS that is not UTF-8) is left out alone, once
// logged; the log goes on for every other flow.
TEST_F(FilterDataProviderTest, ARecordWithoutAJsonFormIsLeftOutAloneAndTheLogGoesOn) {
  make();
  provider->startFilter();
  const auto app = curl();
  sarn::testing::LogCapture log;
  // The byte 0xff occurs nowhere in UTF-8, so this name cannot be put into JSON. The dot after it
  // also ends the hex escape, which would otherwise take in following hex digits.
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), app, "bad\xff.example"));
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.3", 443), app));
  advance(2s);
  ASSERT_TRUE(sarn::testing::eventually([&] { return flowsFile().has_value(); })) << "the whole log stays unwritten";
  ASSERT_EQ(flowsFile()->flows.size(), 1u);
  EXPECT_EQ(flowsFile()->flows[0].address, "198.51.100.3");

  // A second name of the same kind: its record is left out too, but no second log line may appear,
  // as the count of 1 at the end checks.
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.4", 443), app, "also\xfe.example"));
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.5", 443), app));
  advance(2s);
  // Two records: the good one from the first flush and the good one from this round.
  ASSERT_TRUE(sarn::testing::eventually([&] { return flowsFile() && flowsFile()->flows.size() == 2; }));
  EXPECT_EQ(flowsFile()->flows[1].address, "198.51.100.5");
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.message.find("without a JSON form") != std::string::npos; }),
            1)
      << log.dump();
}

// The port doubles as a serial number. Ports 0 to 3000 make 3001 records, so number 0 falls out
// and the log runs from 1 to 3000. record() and flushFlows() are called directly and need no
// started provider.
TEST_F(FilterDataProviderTest, KeepsTheNewest3000Records) {
  make();
  for (int i = 0; i < 3001; ++i)
    provider->record(FWFlow{static_cast<double>(i), "path:/a", 1, "h", "198.51.100.1", i, false, FWVerdict::learned, "learn"});
  const auto log = provider->flowLog();
  ASSERT_EQ(log.size(), 3000u);
  EXPECT_EQ(log.front().port, 1);
  EXPECT_EQ(log.back().port, 3000);
  provider->flushFlows();
  EXPECT_EQ(flowsFile()->flows.size(), 3000u);
}

// Decisions from several threads while flushes write the log: every record reaches the file, each
// thread's in its order, and the log still keeps only the newest 3000 across flushes.
TEST_F(FilterDataProviderTest, RecordsOfABurstAllReachTheFileWhileFlushesRun) {
  // Four threads with 500 records each make 2000, below the limit of 3000, so any record missing
  // from the file was lost and not trimmed.
  make();
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> recording{true};
  // Flushes without a pause for as long as records arrive, so writes and decisions overlap as
  // often as possible.
  std::thread flusher([&] {
    while (recording.load()) provider->flushFlows();
  });
  std::vector<std::thread> deciders;
  for (int t = 0; t < kThreads; ++t)
    deciders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        provider->record(FWFlow{static_cast<double>(t), "path:/a", t, "h", "198.51.100.1", i, false, FWVerdict::learned, "learn"});
    });
  for (auto& d : deciders) d.join();
  // Cleared after all deciders have joined. The flush after the join below picks up records that
  // came in behind the loop's last one.
  recording = false;
  flusher.join();
  provider->flushFlows();
  const auto file = flowsFile();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->flows.size(), static_cast<std::size_t>(kThreads * kEach));
  // The next port expected from each thread. The pid holds the thread's index and the port its
  // serial number, so a gap or a swap within one thread shows at once; the order between threads
  // is left open.
  std::vector<int> next(kThreads, 0);
  for (const auto& f : file->flows) {
    ASSERT_EQ(f.port, next[static_cast<std::size_t>(f.pid)]) << "thread " << f.pid << " out of order or lost";
    ++next[static_cast<std::size_t>(f.pid)];
  }
  EXPECT_EQ(provider->flowLog(), file->flows);

  // 1001 more: the oldest leave the file and the log alike.
  for (int i = 0; i < 1001; ++i)
    provider->record(FWFlow{9, "path:/b", 9, "h", "198.51.100.1", i, false, FWVerdict::learned, "learn"});
  const auto log = provider->flowLog();
  ASSERT_EQ(log.size(), 3000u);
  // 2000 and 1001 make 3001, one above the limit, so just the file's first record is gone and the
  // old second one leads.
  EXPECT_EQ(log.front(), file->flows[1]);
  provider->flushFlows();
  EXPECT_EQ(flowsFile()->flows, log);
}

TEST_F(FilterDataProviderTest, StopEndsTimersAndObserversAndWritesTheLastDecisions) {
  make();
  provider->startFilter();
  // Both timers must be asleep first, or the check for zero sleepers after the stop could pass
  // without anything having been ended.
  ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 2; }));
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl()));
  provider->stopFilter();
  EXPECT_TRUE(provider->stopped());
  EXPECT_EQ(clock->sleepers(), 0u) << "both timers ended";
  ASSERT_TRUE(flowsFile());
  EXPECT_EQ(flowsFile()->flows.size(), 1u) << "the stop writes the last decisions";
  // Taken after the stop's own posts. The late notification and the 60 seconds below must add none
  // to it.
  const auto posts = notify->posts().size();

  // After the stop: a rules notification reloads nothing, a late flush writes nothing.
  FWRules enforce;
  enforce.mode = FWRules::Mode::enforce;
  writeRules(enforce);
  notify->deliverFromElsewhere(notifications::rules);
  // The file now says enforce, but the observer is gone, so the provider stays in learn mode.
  EXPECT_EQ(provider->rules().mode, FWRules::Mode::learn);
  clock->advance(60s);
  EXPECT_EQ(notify->posts().size(), posts);

  // Flows are still decided, the app's rules still hold.
  const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl());
  provider->handleNewFlow(flow);
  EXPECT_EQ(flow->verdict(), flows::FlowVerdict::allow);
}

// The failure text of applySettings is both returned by startFilter and logged, and it does not
// end the start: the flush two seconds later still writes the log.
TEST_F(FilterDataProviderTest, AFailedApplyIsLoggedAndTheTimersStillRun) {
  sarn::testing::LogCapture log(log::Level::error);
  make([] { return std::string("iptables-nft-restore is not installed"); });
  EXPECT_EQ(provider->startFilter(), "iptables-nft-restore is not installed");
  EXPECT_TRUE(log.has("com.sarnvpn.filter | apply failed: iptables-nft-restore is not installed")) << log.dump();
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl()));
  // Moving the clock waits for two sleeping timers, which in itself shows that they were started
  // despite the failure.
  advance(2s);
  EXPECT_TRUE(sarn::testing::eventually([&] { return flowsFile().has_value(); }));
}

// Built by hand because make() uses a directory that works. Neither a notification centre nor a
// wall clock is given, so the provider has to manage without them too.
TEST_F(FilterDataProviderTest, WithoutASharedDirectoryFlowsAreStillDecided) {
  sarn::testing::LogCapture log(log::Level::error);
  auto brand = std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("gone")));
  FilterDataProvider::Dependencies deps;
  deps.bundle = bundle;
  deps.store = std::make_shared<firewall::FirewallStore>(brand);
  deps.identity = std::make_shared<flows::SourceAppIdentity>(inspector, flows::OwnPrograms());
  deps.executor = runtime.executor();
  deps.clock = clock;
  provider = FilterDataProvider::create(std::move(deps));
  provider->startFilter();
  // The group name comes from the bundle set up by the fixture; the directory alone is unusable.
  // The rules in force are then the defaults, whose learn mode allows and records the flow below.
  EXPECT_EQ(provider->rulesError(), "no App Group container for group.test.filter");
  EXPECT_TRUE(log.has("com.sarnvpn.filter | rules not read, keeping the last: no App Group container for group.test.filter"))
      << log.dump();
  const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl());
  provider->handleNewFlow(flow);
  EXPECT_EQ(flow->verdict(), flows::FlowVerdict::allow);
  EXPECT_EQ(provider->flowLog().size(), 1u);
}


// Questions: enforce mode pauses the flows of apps without a rule until an answer, the time-out
// or the stop lets them go.
class PausedFlowsTest : public FilterDataProviderTest {
 protected:
  void startEnforcing() {
    FWRules rules;
    rules.mode = FWRules::Mode::enforce;
    writeRules(rules);
    make();
    provider->startFilter();
    // The start writes an empty asks file. Waiting for its post keeps that write from wiping a
    // question or answer the test adds next.
    ASSERT_TRUE(sarn::testing::eventually([&] { return postsOf(notifications::asks) >= 1; })) << "the start empties the file";
  }
  // A file that is missing or cannot be decoded reads as empty, so "no questions, no answers" can
  // be tested by comparing with FWAsks().
  FWAsks asksFile() { return store->load<FWAsks>(files::asks, kGroup).value.value_or(FWAsks()); }
  // Hands a flow to the provider and waits until its question is in the file.
  std::shared_ptr<FakeFlow> ask(const std::string& address, std::uint16_t port, bool udp = false) {
    // Each call needs a destination with no open question: flows of one app to one destination
    // share a question, and the count awaited below would then not grow.
    auto flow = std::make_shared<FakeFlow>(tupleTo(address, port, udp), curl());
    const auto before = asksFile().pending.size();
    provider->handleNewFlow(flow);
    EXPECT_TRUE(sarn::testing::eventually([&] { return asksFile().pending.size() == before + 1; })) << "question written";
    // The question's own post queues a read of the answers behind the item that wrote it: the first
    // drain waits out that item, the second the read, so an answer the test writes next is not
    // taken early.
    provider->drainQueue();
    provider->drainQueue();
    return flow;
  }
  // New questions are added at the back, so this is right directly after ask() and not once other
  // flows have been handed over.
  std::string lastAskID() { return asksFile().pending.back().id; }
  // What the app does for an answer: one locked update, then the notification.
  void answer(const std::string& id, FWVerdict verdict) {
    // Removing the question and adding the answer in one update means the provider cannot read a
    // state between the two.
    store->update(files::asks, kGroup, [&](FWAsks& a) {
      firewall::removeAsk(id, a);
      a.answers.push_back(firewall::FWAnswer{id, verdict, firewall::FWAnswer::Scope::once});
    });
    notify->deliverFromElsewhere(notifications::asks);
  }
  bool released(const std::shared_ptr<FakeFlow>& flow) {
    return sarn::testing::eventually([&] { return flow->verdict().has_value(); });
  }
};

// Runs the three possible answers one after the other through the same destination. That works
// because each round waits until its question has left the file before the next one asks.
TEST_F(PausedFlowsTest, AnAnswerReleasesTheFlowWithItsVerdictAndLeavesTheFile) {
  startEnforcing();
  struct Case {
    FWVerdict answer;
    flows::FlowVerdict verdict;
  };
  const Case cases[] = {{FWVerdict::block, flows::FlowVerdict::drop}, {FWVerdict::allow, flows::FlowVerdict::allow},
                        {FWVerdict::learned, flows::FlowVerdict::allow}};
  std::size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // The learned case doubles as the UDP case, which is why the udp flag is compared with the
    // answer below.
    const auto flow = ask("198.51.100.7", 443, c.answer == FWVerdict::learned);
    const auto question = asksFile().pending.back();
    // 36 characters, no lower-case letters and a dash after the first eight: the text form of a
    // UUID in capitals.
    EXPECT_EQ(question.id.size(), 36u);
    EXPECT_TRUE(std::none_of(question.id.begin(), question.id.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
        << question.id;
    EXPECT_EQ(question.id[8], '-');
    EXPECT_EQ(question.app, "path:/usr/bin/curl");
    EXPECT_EQ(question.pid, 500);
    EXPECT_EQ(question.address, "198.51.100.7");
    EXPECT_EQ(question.port, 443);
    EXPECT_EQ(question.udp, c.answer == FWVerdict::learned);
    EXPECT_FALSE(flow->verdict()) << "paused";
    // The record is written with the answer's verdict, so the log must not grow before the answer
    // is given.
    EXPECT_EQ(provider->flowLog().size(), records) << "nothing is recorded while the user is asked";

    answer(question.id, c.answer);
    ASSERT_TRUE(released(flow));
    EXPECT_EQ(flow->verdict(), c.verdict);
    ASSERT_TRUE(sarn::testing::eventually([&] { return asksFile() == FWAsks(); })) << "question and answer removed";
    const auto log = provider->flowLog();
    ASSERT_EQ(log.size(), ++records);
    EXPECT_EQ(log.back(), (FWFlow{wallClock.load(), "path:/usr/bin/curl", 500, "198.51.100.7", "198.51.100.7", 443,
                                  c.answer == FWVerdict::learned, c.answer, "ask"}));
  }
}

// Time moves in two steps around the limit: 19 seconds leave the flow paused and one more makes
// 20, when it passes as learned with the reason "ask-timeout". The block that comes afterwards is
// too late to change anything.
TEST_F(PausedFlowsTest, SilenceLetsTheFlowPassAsLearnedAndALateAnswerIsOnlyRemoved) {
  startEnforcing();
  const auto flow = ask("198.51.100.8", 80);
  const auto id = lastAskID();
  // The third sleeper is the question's time-out. If the clock moved before it slept, its 20
  // seconds would be counted from the later time and the second advance would not reach it.
  ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 3; })) << "two timers and the time-out";
  clock->advance(19s);
  ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 3; }));
  EXPECT_FALSE(flow->verdict()) << "still paused before 20 s";
  clock->advance(1s);
  ASSERT_TRUE(released(flow));
  EXPECT_EQ(flow->verdict(), flows::FlowVerdict::allow);
  ASSERT_EQ(provider->flowLog().size(), 1u);
  EXPECT_EQ(provider->flowLog().back().verdict, FWVerdict::learned);
  EXPECT_EQ(provider->flowLog().back().reason, "ask-timeout");
  ASSERT_TRUE(sarn::testing::eventually([&] { return asksFile().pending.empty(); }));

  answer(id, FWVerdict::block);
  ASSERT_TRUE(sarn::testing::eventually([&] { return asksFile().answers.empty(); })) << "the late answer is removed";
  // One resume and one record: the late block was taken out of the file without touching the flow
  // again.
  EXPECT_EQ(flow->resumes, 1);
  EXPECT_EQ(provider->flowLog().size(), 1u);
}

TEST_F(PausedFlowsTest, TwoAnswersWithOneIdReleaseOnceAndUnknownIdsAreOnlyRemoved) {
  startEnforcing();
  const auto flow = ask("198.51.100.9", 443);
  const auto id = lastAskID();
  // All three answers go in with a single update, so one read finds them together: an id no
  // question has, then allow, then block for the same question.
  store->update(files::asks, kGroup, [&](FWAsks& a) {
    a.answers.push_back(firewall::FWAnswer{"0E0A0E0A-0000-4000-8000-000000000000", FWVerdict::block, {}});
    a.answers.push_back(firewall::FWAnswer{id, FWVerdict::allow, {}});
    a.answers.push_back(firewall::FWAnswer{id, FWVerdict::block, {}});
  });
  notify->deliverFromElsewhere(notifications::asks);
  ASSERT_TRUE(released(flow));
  EXPECT_EQ(flow->verdict(), flows::FlowVerdict::allow) << "the first answer decides";
  ASSERT_TRUE(sarn::testing::eventually([&] { return asksFile() == FWAsks(); }));
  EXPECT_EQ(flow->resumes, 1);
  ASSERT_EQ(provider->flowLog().size(), 1u);
  EXPECT_EQ(provider->flowLog().back().verdict, FWVerdict::allow);
}

TEST_F(PausedFlowsTest, AnUndecodableAsksFileIsReplaced) {
  startEnforcing();
  // Valid JSON of the wrong shape: the id is a number and the answers are a text. The next
  // question is written as if the file had been empty.
  std::ofstream(dir / std::string(files::asks), std::ios::trunc) << R"({"pending":[{"id":3}],"answers":"x"})";
  const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.16", 443), curl());
  provider->handleNewFlow(flow);
  ASSERT_TRUE(sarn::testing::eventually([&] { return asksFile().pending.size() == 1; }));
  EXPECT_TRUE(asksFile().answers.empty());
  EXPECT_FALSE(flow->verdict());
}

// The filter listens to its own asks notification as well, so writing a second question makes it
// read the file and find the answer that nobody announced.
TEST_F(PausedFlowsTest, TheFiltersOwnPostReadsTheAnswers) {
  startEnforcing();
  const auto first = ask("198.51.100.10", 443);
  const auto id = lastAskID();
  // An answer that arrives without its notification is taken at the filter's next own post.
  store->update(files::asks, kGroup, [&](FWAsks& a) { a.answers.push_back(firewall::FWAnswer{id, FWVerdict::block, {}}); });
  // The answer is on disk, but no notification has been delivered, so the flow is still paused.
  EXPECT_FALSE(first->verdict());
  const auto second = ask("198.51.100.11", 443);
  ASSERT_TRUE(released(first));
  EXPECT_EQ(first->verdict(), flows::FlowVerdict::drop);
  EXPECT_FALSE(second->verdict());
  // Only the second flow still waits; the first left the paused set with its verdict.
  EXPECT_EQ(provider->pausedIDs().size(), 1u);
}

// A new app opening flows faster than anyone answers holds only its budget of paused flows (each a
// packet in the kernel's queue); the rest get the unanswered question's verdict at once. Other apps
// are still asked while the budget in all lasts, and a blocked app is refused throughout.
TEST_F(PausedFlowsTest, AFloodOfQuestionsPausesOnlyTheBudgetAndABlockedAppStaysBlocked) {
  // Set before make() copies it. The test starts the provider by itself because it needs a blocked
  // app in the rules, which startEnforcing() does not write.
  budget = FilterDataProvider::Budget{.pausedPerApp = 3, .pausedInAll = 5};
  FWRules rules;
  rules.mode = FWRules::Mode::enforce;
  rules.apps["path:/usr/bin/wget"] = FWAppRule{FWAppRule::Policy::block, FWAppRule::Route::auto_, {}, {}, {}};
  writeRules(rules);
  make();
  provider->startFilter();
  const auto flooder = curl();
  const auto other = inspector->addProcess(600, 65534, ProcessImage{"/usr/bin/nc", false, 9, 2});
  const auto blocked = inspector->addProcess(700, 65534, ProcessImage{"/usr/bin/wget", false, 9, 3});
  sarn::testing::LogCapture log;

  std::vector<std::shared_ptr<FakeFlow>> flood;
  // Ten ports are ten destinations and so ten separate questions: the first three are paused and
  // the other seven are let go at once.
  for (std::uint16_t port = 1000; port < 1010; ++port) {
    flood.push_back(std::make_shared<FakeFlow>(tupleTo("198.51.100.20", port), flooder));
    provider->handleNewFlow(flood.back());
    const auto refused = std::make_shared<FakeFlow>(tupleTo("198.51.100.21", port), blocked);
    provider->handleNewFlow(refused);
    EXPECT_EQ(refused->verdict(), flows::FlowVerdict::drop) << "the blocked app at port " << port;
  }
  for (std::size_t i = 0; i < flood.size(); ++i) {
    if (i < 3) EXPECT_FALSE(flood[i]->verdict()) << i << " is within the app's budget";
    else EXPECT_EQ(flood[i]->verdict(), flows::FlowVerdict::allow) << i << " is past it";
  }
  std::vector<std::shared_ptr<FakeFlow>> others;
  // The flooder holds 3 of the 5 places in all, so this app gets 2, although its own budget of 3
  // is not used up.
  for (std::uint16_t port = 2000; port < 2003; ++port) {
    others.push_back(std::make_shared<FakeFlow>(tupleTo("198.51.100.22", port), other));
    provider->handleNewFlow(others.back());
  }
  EXPECT_FALSE(others[0]->verdict());
  EXPECT_FALSE(others[1]->verdict());
  EXPECT_EQ(others[2]->verdict(), flows::FlowVerdict::allow) << "past the budget in all";
  ASSERT_TRUE(sarn::testing::eventually([&] { return asksFile().pending.size() == 5; })) << asksFile().pending.size();
  EXPECT_EQ(provider->pausedIDs().size(), 5u);
  const auto records = provider->flowLog();
  // Seven flows of the flooder and one of the other app went past a budget: 7 + 1 = 8. Their
  // reason is the same as for a question nobody answered.
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const FWFlow& f) { return f.reason == "ask-timeout"; }), 8);
  // The blocked app's ten flows were refused by its rule and took no place in the budget.
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const FWFlow& f) { return f.verdict == FWVerdict::block; }), 10);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.message.find("waits for answers on too many flows") != std::string::npos; }),
            2)
      << "once per app: " << log.dump();

  // An answer frees its flow's place in the budget.
  answer(asksFile().pending.front().id, FWVerdict::allow);
  ASSERT_TRUE(released(flood[0]));
  // The set shrinks from 5 to 4 and the flooder's share from 3 to 2, so both limits have room for
  // the flow that follows.
  ASSERT_TRUE(sarn::testing::eventually([&] { return provider->pausedIDs().size() == 4; }));
  const auto later = std::make_shared<FakeFlow>(tupleTo("198.51.100.20", 1100), flooder);
  provider->handleNewFlow(later);
  EXPECT_FALSE(later->verdict());
}

// Flows of one app to one destination share one question and get its one answer; the questions of
// a burst reach the file in a few writes, not one each.
TEST_F(PausedFlowsTest, OneQuestionPerAppAndDestinationAndABurstIsWrittenTogether) {
  startEnforcing();
  const auto writesBefore = postsOf(notifications::asks);
  // Two processes of one program and one destination: the second flow joins the first one's
  // question instead of adding its own.
  const std::shared_ptr<FakeFlow> same[] = {std::make_shared<FakeFlow>(tupleTo("198.51.100.30", 443), curl(500)),
                                            std::make_shared<FakeFlow>(tupleTo("198.51.100.30", 443), curl(501))};
  for (const auto& f : same) provider->handleNewFlow(f);
  std::vector<std::shared_ptr<FakeFlow>> burst;
  for (std::uint16_t port = 3000; port < 3040; ++port) {
    burst.push_back(std::make_shared<FakeFlow>(tupleTo("198.51.100.31", port), curl()));
    provider->handleNewFlow(burst.back());
  }
  // The 40 ports of the burst and the one shared question make 41. The default budget must have
  // room for all 42 flows of this app.
  ASSERT_TRUE(sarn::testing::eventually([&] { return asksFile().pending.size() == 41; })) << asksFile().pending.size();
  // Counted from before the burst, so the start's own post is left out.
  EXPECT_LE(postsOf(notifications::asks) - writesBefore, 4u) << "41 questions, each written alone";
  const auto pending = asksFile().pending;
  const auto question = std::find_if(pending.begin(), pending.end(), [](const firewall::FWAsk& a) { return a.port == 443; });
  ASSERT_NE(question, pending.end());
  // The shared question names the process whose flow came first.
  EXPECT_EQ(question->pid, 500);

  answer(question->id, FWVerdict::block);
  for (const auto& f : same) {
    ASSERT_TRUE(released(f));
    EXPECT_EQ(f->verdict(), flows::FlowVerdict::drop);
  }
  const auto log = provider->flowLog();
  // One answer, but a record for each flow, in the order they were paused and each with its own
  // pid.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].pid, 500);
  EXPECT_EQ(log[1].pid, 501);
  EXPECT_EQ(log[1].reason, "ask");
  for (const auto& f : burst) EXPECT_FALSE(f->verdict());
}

TEST_F(PausedFlowsTest, TheStopLetsWaitingFlowsGoUnrecordedAndKeepsTheAnswers) {
  startEnforcing();
  // A braced list is evaluated from left to right, so each ask() waits for its own question before
  // the next begins.
  const std::shared_ptr<FakeFlow> flows[] = {ask("198.51.100.12", 443), ask("198.51.100.13", 443, true),
                                             ask("198.51.100.14", 80)};
  // No flow waits under this id and no notification is sent, so the stop finds the answer still in
  // the file and must leave it there.
  store->update(files::asks, kGroup, [&](FWAsks& a) {
    a.answers.push_back(firewall::FWAnswer{"ANSWER-FOR-ELSEWHERE", FWVerdict::allow, firewall::FWAnswer::Scope::app});
  });
  provider->stopFilter();
  for (const auto& f : flows) {
    EXPECT_EQ(f->verdict(), flows::FlowVerdict::allow);
    EXPECT_EQ(f->resumes, 1);
  }
  EXPECT_TRUE(provider->flowLog().empty()) << "no record for flows the stop let go";
  EXPECT_TRUE(provider->pausedIDs().empty());
  // Two timers and three time-outs slept before the stop; one left over would act on a provider
  // that has ended.
  EXPECT_EQ(clock->sleepers(), 0u) << "timers and time-outs ended";
  const auto after = asksFile();
  EXPECT_TRUE(after.pending.empty());
  ASSERT_EQ(after.answers.size(), 1u);
  EXPECT_EQ(after.answers[0].id, "ANSWER-FOR-ELSEWHERE");

  // Asked after the stop: learned at once.
  const auto late = std::make_shared<FakeFlow>(tupleTo("198.51.100.15", 443), curl());
  // The rules still say enforce, but after the stop nobody would collect an answer, so the flow
  // passes as learned and no question is written.
  provider->handleNewFlow(late);
  EXPECT_EQ(late->verdict(), flows::FlowVerdict::allow);
  ASSERT_EQ(provider->flowLog().size(), 1u);
  EXPECT_EQ(provider->flowLog().back().reason, "learn");
  EXPECT_TRUE(asksFile().pending.empty());
}


// A scorer whose answers the test sets and whose rounds it finishes.
class FakeScorer final : public ProtectScorer {
 public:
  // An interval of 600 and a batch of 100 are passed along, but runRound below does not apply
  // them: it accepts each round it is given.
  Settings settings() override { return Settings{on, 600, 100}; }
  void enqueue(const std::string& host, std::int64_t, const std::string&) override {
    std::lock_guard g(mutex);
    queued.push_back(host);
  }
  // Sends nothing. It notes the round and keeps its completion in finish, so the test decides
  // when, and with which table, the round ends.
  void runRound(const Settings&, const std::string& cid, const ScoreTable&, const ProtectFirstParty& firstParty, double,
                asio::any_io_executor queue, std::function<void(std::optional<ScoreTable>)> done) override {
    std::lock_guard g(mutex);
    rounds.push_back(cid);
    roundFirstParty = firstParty;
    // The completion runs on the provider's queue, as a real reply's does.
    finish = [queue, done = std::move(done)](std::optional<ScoreTable> table) {
      asio::post(queue, [done, table = std::move(table)] { done(table); });
    };
  }
  Report report() override { return reportValue; }
  std::size_t roundCount() {
    std::lock_guard g(mutex);
    return rounds.size();
  }

  std::atomic<bool> on{true};
  // Has no lock, unlike the lists below, so a test sets it before start().
  Report reportValue;
  // Guards queued, rounds, finish and roundFirstParty, which the provider's thread writes and the
  // test reads. Tests copy finish out under it and call the copy after letting go.
  std::mutex mutex;
  std::vector<std::string> queued;
  std::vector<std::string> rounds;
  std::function<void(std::optional<ScoreTable>)> finish;
  ProtectFirstParty roundFirstParty;
};

class SettingsTickTest : public FilterDataProviderTest {
 protected:
  // Uses the store from SetUp instead of a new one, and adds the scorer and the test's own score
  // table to the wiring. Settings written before this call are seen by the first tick, which is
  // waited for here.
  void start() {
    FilterDataProvider::Dependencies deps;
    deps.bundle = bundle;
    deps.store = store;
    deps.notify = notify;
    deps.identity = std::make_shared<flows::SourceAppIdentity>(inspector, flows::OwnPrograms());
    deps.executor = runtime.executor();
    deps.clock = clock;
    deps.now = [this] { return wallClock.load(); };
    deps.scorer = scorer;
    deps.readScores = [this] {
      std::lock_guard g(scoresMutex);
      return scores;
    };
    provider = FilterDataProvider::create(std::move(deps));
    provider->startFilter();
    ASSERT_TRUE(sarn::testing::eventually([&] { return postsOf(notifications::scores) == 1; })) << "the first tick";
  }
  // One settings tick, as after the app's protect notification; gives the state it wrote.
  firewall::FWProtectState tick() {
    // Expects exactly one more post, so no other tick or finishing round may be under way when
    // this is called.
    const auto before = postsOf(notifications::scores);
    notify->deliverFromElsewhere(notifications::protect);
    EXPECT_TRUE(sarn::testing::eventually([&] { return postsOf(notifications::scores) == before + 1; }));
    return store->load<firewall::FWProtectState>(files::protect, kGroup).value.value_or(firewall::FWProtectState());
  }
  kit::SharedDefaults& defaults() { return *store->defaults(kGroup); }
  // Waits until the work queued so far has run. The run time has one thread: a strand's work
  // posted earlier runs before a later post, or in an invoker posted before the second one.
  void drainQueue() {
    for (int round = 0; round < 2; ++round) {
      std::promise<void> done;
      asio::post(runtime.executor(), [&] { done.set_value(); });
      done.get_future().wait();
    }
  }
  // Sets up all that protect-only mode needs on disk: the wish, a heartbeat 45 seconds old and so
  // just stale, one profile switched on, its catalogue entry and a body with two domains. Called
  // after start(), it takes effect at the next tick.
  void protectOnlyWorld() {
    defaults().setBool(true, kit::SharedKeys::protectOnly.name);
    defaults().setDouble(wallClock.load() - 45, kit::SharedKeys::tunnelHeartbeat.name);
    defaults().setObject(kit::Object(kit::Object::Array{kit::Object("ads")}), "guardianProfilesOn");
    const std::string catalogue = R"({"profiles":[{"id":"ads","name":"Ads","kind":"domains"}]})";
    defaults().setObject(plist::Bytes(catalogue.begin(), catalogue.end()), "guardianProfileCatalogue");
    std::filesystem::create_directories(dir / "guardian-profiles");
    std::ofstream(dir / "guardian-profiles" / "ads.body") << "ads.example\ntracker.example\n";
  }

  std::shared_ptr<FakeScorer> scorer = std::make_shared<FakeScorer>();
  std::mutex scoresMutex;
  ScoreTable scores;
};

// The cases build on each other, as each changes one setting and leaves the rest. "45 s" undoes
// the fresh heartbeat before it, and the text value for Guardian undoes the false; in another
// order the expectations would not hold.
TEST_F(SettingsTickTest, ProtectOnlyNeedsTheWishAnOldHeartbeatGuardianAndScoring) {
  start();
  protectOnlyWorld();
  struct Case {
    const char* name;
    std::function<void()> change;
    bool selfProtect;
    bool tunnelUp;
  };
  const double now = wallClock.load();
  // The limit lies between the first heartbeat rows: an age of 44 seconds means the tunnel is up
  // and ends protect-only mode, while 45 seconds does not.
  const Case cases[] = {
      {"all four hold", [] {}, true, false},
      {"a heartbeat of 44 s: the tunnel is up", [&] { defaults().setDouble(now - 44, kit::SharedKeys::tunnelHeartbeat.name); }, false, true},
      {"45 s", [&] { defaults().setDouble(now - 45, kit::SharedKeys::tunnelHeartbeat.name); }, true, false},
      {"Guardian off", [&] { defaults().setBool(false, kit::SharedKeys::guardianEnabled.name); }, false, false},
      {"Guardian a text: counts as on", [&] { defaults().setObject("no", kit::SharedKeys::guardianEnabled.name); }, true, false},
      {"scoring off", [&] { scorer->on = false; }, false, false},
      {"scoring on again", [&] { scorer->on = true; }, true, false},
      {"no wish", [&] { defaults().setBool(false, kit::SharedKeys::protectOnly.name); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto state = tick();
    EXPECT_EQ(provider->selfProtect(), c.selfProtect);
    EXPECT_EQ(state.tunnelUp, c.tunnelUp);
    // The lists are tied to the mode: they must be there when it holds and be emptied when it does
    // not, both in the state file and in the provider.
    EXPECT_EQ(state.lists.empty(), !c.selfProtect) << "lists only in protect-only mode";
    EXPECT_EQ(provider->protectLists()->holdsEntries(), c.selfProtect);
  }
}

TEST_F(SettingsTickTest, ListsAndTheUsersRulesDecideFlowsInProtectOnlyMode) {
  // Done before start(), so the first tick already builds the lists and no extra tick is needed.
  protectOnlyWorld();
  defaults().setObject(R"({"allow":["Trusted.Tracker.Example"],"deny":["Mine.Example"]})", kit::SharedKeys::guardianUserRules.name);
  start();
  ASSERT_TRUE(provider->selfProtect());
  const auto app = curl();
  struct Case {
    const char* host;
    flows::FlowVerdict verdict;
    const char* reason;
  };
  // "x.ads.example" falls under the listed "ads.example", and the user's deny covers the www name.
  // "trusted.tracker.example" lies under the listed "tracker.example" but passes because the
  // user's allow wins. The mixed-case user rules match lower-case hosts.
  const Case cases[] = {{"x.ads.example", flows::FlowVerdict::drop, "protect:Ads"},
                        {"www.mine.example", flows::FlowVerdict::drop, "protect:Your rule"},
                        {"trusted.tracker.example", flows::FlowVerdict::allow, "learn"},
                        {"elsewhere.example", flows::FlowVerdict::allow, "learn"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.20", 443), app, c.host);
    provider->handleNewFlow(flow);
    EXPECT_EQ(flow->verdict(), c.verdict);
    EXPECT_EQ(provider->flowLog().back().reason, c.reason);
  }
  // The comparison is exact: the two dropped hosts and the one the user allows must not be queued
  // for scoring.
  ASSERT_TRUE(sarn::testing::eventually([&] {
    std::lock_guard g(scorer->mutex);
    return scorer->queued == std::vector<std::string>{"elsewhere.example"};
  })) << "an untrusted host without a score goes to the scorer";

  // A body written again rebuilds the lists at the next tick.
  std::ofstream(dir / "guardian-profiles" / "ads.body", std::ios::trunc) << "ads.example\nnew.example\n";
  const auto state = tick();
  ASSERT_EQ(state.lists.size(), 1u);
  // The new name is matched although neither the catalogue nor the chosen profiles changed, so a
  // changed body alone is enough for a rebuild.
  EXPECT_EQ(provider->protectLists()->match("new.example", "198.51.100.20"), "Ads");

  // Protect-only off: the lists go at the next tick.
  defaults().setBool(false, kit::SharedKeys::protectOnly.name);
  EXPECT_TRUE(tick().lists.empty());
  EXPECT_FALSE(provider->protectLists()->holdsEntries());
  // The same host that was dropped above now passes, as the lists that named it are gone.
  const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.20", 443), app, "x.ads.example");
  provider->handleNewFlow(flow);
  EXPECT_EQ(flow->verdict(), flows::FlowVerdict::allow);
}

// Gives each source its own recognisable value, so a field filled from the wrong place fails its
// comparison.
TEST_F(SettingsTickTest, TheProtectStateFieldByField) {
  FWRules rules;
  rules.updatedAt = 1'700'000'123.0;
  writeRules(rules);
  protectOnlyWorld();
  scorer->reportValue = ProtectScorer::Report{3, 7, 1'799'999'000.0, "timed out"};
  // Stored with capitals on purpose; the set the provider ends up with must equal the one made
  // from lower-case entries.
  ASSERT_TRUE(store->save(firewall::FWFirstParty{{"=API.Brand.example", "brand.example"}, 0}, files::firstParty, kGroup));
  start();
  const auto state = tick();
  EXPECT_EQ(provider->firstParty(), ProtectFirstParty::fromEntries({"=api.brand.example", "brand.example"}));
  {
    std::lock_guard g(scorer->mutex);
    EXPECT_EQ(scorer->roundFirstParty, provider->firstParty()) << "the round gets the tick's first-party set";
  }
  EXPECT_TRUE(state.protectOnly);
  EXPECT_FALSE(state.tunnelUp);
  // The 2 is the number of domains in the body that protectOnlyWorld() wrote.
  EXPECT_EQ(state.lists, (std::vector<firewall::FWProtectState::List>{{"ads", "Ads", 2}}));
  EXPECT_EQ(state.pending, 3);
  EXPECT_EQ(state.scored, 7);
  EXPECT_EQ(state.lastScoreAt, 1'799'999'000.0);
  EXPECT_EQ(state.lastError, "timed out");
  EXPECT_EQ(state.updatedAt, wallClock.load());
  EXPECT_EQ(state.container, dir.path().string());
  EXPECT_EQ(state.rulesUpdatedAt, 1'700'000'123.0);
  EXPECT_FALSE(state.rulesError);
  // One round from the first tick in start() and one from tick(). The fake does not hold rounds
  // apart by the interval as a real scorer would.
  EXPECT_EQ(scorer->roundCount(), 2u) << "a round per protect-only tick";
}

TEST_F(SettingsTickTest, AScoringRoundStoresItsScoresAndOneFinishingAfterTheStopDoesNothing) {
  protectOnlyWorld();
  start();
  ASSERT_TRUE(sarn::testing::eventually([&] { return scorer->roundCount() == 1; }));
  std::function<void(std::optional<ScoreTable>)> finish;
  {
    std::lock_guard g(scorer->mutex);
    finish = scorer->finish;
  }
  const auto posts = postsOf(notifications::scores);
  // The table handed to the completion takes effect without another tick: the next flow to this
  // host is dropped, with the plain reason "protect" since no list names it.
  finish(ScoreTable{{"bad.example", ProtectScore{"blocked", std::nullopt, 0}}});
  ASSERT_TRUE(sarn::testing::eventually([&] { return postsOf(notifications::scores) == posts + 1; })) << "state written again";
  const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.21", 443), curl(), "bad.example");
  provider->handleNewFlow(flow);
  EXPECT_EQ(flow->verdict(), flows::FlowVerdict::drop);
  EXPECT_EQ(provider->flowLog().back().reason, "protect");

  // Begins a second round, whose completion is taken out before the stop and called after it, like
  // a reply that arrives too late.
  tick();
  {
    std::lock_guard g(scorer->mutex);
    finish = scorer->finish;
  }
  provider->stopFilter();
  const auto afterStop = postsOf(notifications::scores);
  const auto stamp = std::filesystem::last_write_time(dir / std::string(files::protect));
  finish(ScoreTable{});
  notify->deliverFromElsewhere(notifications::protect);
  // There is nothing to wait for when nothing should happen, so the queued work is run to its end
  // before the unchanged count and file time are checked.
  drainQueue();
  EXPECT_EQ(postsOf(notifications::scores), afterStop);
  EXPECT_EQ(std::filesystem::last_write_time(dir / std::string(files::protect)), stamp);
}

TEST_F(SettingsTickTest, UserRulesAreTwoListsOfLowerCaseHostsOrNothing) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> allow, deny;
  };
  // A side that is missing or not a list is empty without hurting the other. A list with one
  // element that is not a text gives no hosts at all, so ["x.example", 3] does not yield
  // "x.example".
  const Case cases[] = {
      {R"({"deny":["A.Example","b.example"]})", {}, {"a.example", "b.example"}},
      {R"({"allow":["X.example"],"deny":"c.example"})", {"x.example"}, {}},
      {R"({"allow":["x.example", 3]})", {}, {}},
      {R"(["a.example"])", {}, {}},
      {"not json", {}, {}},
      {std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    // The setting stays in the defaults between cases, so the case without a text has to remove
    // what the previous one left.
    if (c.text) defaults().setObject(*c.text, kit::SharedKeys::guardianUserRules.name);
    else defaults().removeObjectForKey(kit::SharedKeys::guardianUserRules.name);
    // Goes through the same settings reader that wraps the stored value, so the parser gets its
    // input in the form read from the shared defaults.
    const auto rules = FilterDataProvider::parseUserRules(kit::SharedSettings::read(store->defaults(kGroup).get()).guardianUserRules);
    EXPECT_EQ(rules.allow, c.allow);
    EXPECT_EQ(rules.deny, c.deny);
  }
  // Without any defaults to read from, the user rules are simply empty.
  EXPECT_TRUE(FilterDataProvider::parseUserRules(kit::SharedSettings::read(nullptr).guardianUserRules).allow.empty());
}

}  // namespace
}  // namespace sarn::filter
