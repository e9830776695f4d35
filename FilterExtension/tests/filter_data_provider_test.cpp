#include <FilterExtension/filter_data_provider.hpp>
#include <FirewallModel/json.hpp>
#include <FirewallModel/names.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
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

#include <fstream>
#include <future>

namespace sarn::filter {
namespace {

using firewall::FWAppRule;
using firewall::FWAsks;
using firewall::FWFlow;
using firewall::FWRules;
using firewall::FWVerdict;
using platform::ProcessImage;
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
class FakeFlow final : public NewFlow {
 public:
  FakeFlow(std::optional<platform::FlowTuple> tuple, std::optional<platform::ProcessToken> token,
           std::optional<std::string> hostname = std::nullopt)
      : tuple_(std::move(tuple)), token_(std::move(token)), hostname_(std::move(hostname)) {}
  const std::optional<platform::FlowTuple>& socketFlow() const override { return tuple_; }
  std::optional<platform::ProcessToken> auditToken() override { return token_; }
  std::optional<std::string> remoteHostname() override { return hostname_; }
  void resume(FlowVerdict verdict) override {
    ++resumes;
    if (!verdict_) verdict_ = verdict;
  }
  std::optional<FlowVerdict> verdict() const { return verdict_; }
  int resumes = 0;

 private:
  std::optional<platform::FlowTuple> tuple_;
  std::optional<platform::ProcessToken> token_;
  std::optional<std::string> hostname_;
  std::optional<FlowVerdict> verdict_;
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
  void SetUp() override {
    bundle->set("BrandAppGroup", std::string(kGroup));
    bundle->set("BrandAppBundleID", "com.sarnvpn.app");
    bundle->set("BrandCashierKey", "key-1");
    store = storeFor(bundle);
  }
  void TearDown() override {
    if (provider && !provider->stopped()) provider->stopFilter();
    provider.reset();
    runtime.shutdown(5s);
  }

  std::shared_ptr<firewall::FirewallStore> storeFor(std::shared_ptr<MemoryBundleInfo> b) {
    auto brand = std::make_shared<kit::BrandRuntime>(std::move(b), std::make_shared<FixedSharedDirectory>(dir.path()));
    return std::make_shared<firewall::FirewallStore>(brand);
  }

  std::shared_ptr<FilterDataProvider> make(std::function<std::string()> apply = {}) {
    FilterDataProvider::Dependencies deps;
    deps.bundle = bundle;
    deps.store = storeFor(bundle);
    deps.notify = notify;
    deps.identity = std::make_shared<SourceAppIdentity>(inspector, OwnPrograms::installedIn({"/usr/bin"}));
    deps.applySettings = std::move(apply);
    deps.executor = runtime.executor();
    deps.clock = clock;
    deps.now = [this] { return wallClock.load(); };
    store = deps.store;
    provider = FilterDataProvider::create(std::move(deps));
    return provider;
  }

  void writeRules(const FWRules& rules) {
    ASSERT_TRUE(store->save(rules, files::rules, kGroup));
  }
  // Advances the timers' clock once both timers wait.
  void advance(rt::Clock::duration d) {
    ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 2; })) << "timers waiting: " << clock->sleepers();
    clock->advance(d);
  }
  std::optional<firewall::FWFlows> flowsFile() {
    auto loaded = store->load<firewall::FWFlows>(files::flows, kGroup);
    return loaded.value;
  }
  std::size_t postsOf(std::string_view name) {
    const auto posts = notify->posts();
    return static_cast<std::size_t>(std::count(posts.begin(), posts.end(), std::string(name)));
  }
  platform::ProcessToken curl(pid_t pid = 500) { return inspector->addProcess(pid, 65534, ProcessImage{"/usr/bin/curl", false, 9, 1}); }

  TempDir dir{"sarn-filter-provider"};
  std::shared_ptr<MemoryBundleInfo> bundle = std::make_shared<MemoryBundleInfo>();
  std::shared_ptr<RecordingNotifyCenter> notify = std::make_shared<RecordingNotifyCenter>();
  std::shared_ptr<FakeProcessInspector> inspector = std::make_shared<FakeProcessInspector>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::atomic<double> wallClock{1'800'000'000.0};
  rt::Runtime runtime{1, 1, "filter-test"};
  std::shared_ptr<firewall::FirewallStore> store;
  std::shared_ptr<FilterDataProvider> provider;
};

TEST_F(FilterDataProviderTest, BundleKeysOrTheirDefaults) {
  make();
  EXPECT_EQ(provider->group(), kGroup);
  EXPECT_EQ(provider->ownPrefix(), "com.sarnvpn.app");
  EXPECT_EQ(provider->appKey(), "key-1");
  bundle = std::make_shared<MemoryBundleInfo>();
  bundle->set("BrandAppBundleID", "");  // an empty text counts as missing
  make();
  EXPECT_EQ(provider->group(), "");
  EXPECT_EQ(provider->ownPrefix(), "com.sarnvpn.ios");
  EXPECT_EQ(provider->appKey(), "");
}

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

TEST_F(FilterDataProviderTest, AnUnreadableRulesFileKeepsTheRulesInForceUntilAGoodOne) {
  FWRules enforce;
  enforce.mode = FWRules::Mode::enforce;
  enforce.updatedAt = 1'700'000'000.5;
  writeRules(enforce);
  make();
  provider->startFilter();
  EXPECT_EQ(provider->rules(), enforce);
  EXPECT_EQ(provider->rulesUpdatedAt(), 1'700'000'000.5);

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
  EXPECT_FALSE(provider->rulesUpdatedAt());

  std::filesystem::remove(dir / std::string(files::rules));
  notify->deliverFromElsewhere(notifications::rules);
  EXPECT_EQ(provider->rules(), FWRules());
}

TEST_F(FilterDataProviderTest, ARulesNotificationReloadsWhileTheQueueIsBusy) {
  make();
  provider->startFilter();
  // The queue is the provider's strand on the run time: hold the run time's only worker.
  std::promise<void> release, holding;
  asio::post(runtime.executor(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  FWRules enforce;
  enforce.mode = FWRules::Mode::enforce;
  writeRules(enforce);
  notify->deliverFromElsewhere(notifications::rules);
  EXPECT_EQ(provider->rules().mode, FWRules::Mode::enforce);
  release.set_value();
}

TEST_F(FilterDataProviderTest, StartEmptiesTheAsksFileAndStopKeepsOnlyTheAnswers) {
  FWAsks old;
  old.pending.push_back(firewall::FWAsk{"A", 1, "path:/x", 1, "h", "198.51.100.1", 80, false});
  old.answers.push_back(firewall::FWAnswer{"A", FWVerdict::allow, firewall::FWAnswer::Scope::once});
  make();
  ASSERT_TRUE(store->save(old, files::asks, kGroup));
  provider->startFilter();
  ASSERT_TRUE(sarn::testing::eventually([&] { return postsOf(notifications::asks) == 1; }));
  EXPECT_EQ(store->load<FWAsks>(files::asks, kGroup).value, FWAsks());

  ASSERT_TRUE(store->save(old, files::asks, kGroup));
  provider->stopFilter();
  const auto after = store->load<FWAsks>(files::asks, kGroup).value;
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->pending.empty());
  EXPECT_EQ(after->answers, old.answers);
  EXPECT_EQ(postsOf(notifications::asks), 2u);
}

TEST_F(FilterDataProviderTest, DecidesFlowsFromTheirFacts) {
  FWRules rules;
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
    FlowVerdict verdict;
    std::optional<FWFlow> recorded;
  };
  const double t = wallClock.load();
  const Case cases[] = {
      {"not a socket flow", std::make_shared<FakeFlow>(std::nullopt, app), FlowVerdict::allow, std::nullopt},
      {"the own app", std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), own), FlowVerdict::allow, std::nullopt},
      {"a process that is gone", std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 80), std::nullopt), FlowVerdict::allow,
       FWFlow{t, "unknown", 0, "198.51.100.2", "198.51.100.2", 80, false, FWVerdict::learned, "learn"}},
      {"a name from DNS, lower-cased", std::make_shared<FakeFlow>(tupleTo("2001:db8::2", 443), app, "WWW.Example.Org"),
       FlowVerdict::allow, FWFlow{t, "path:/usr/bin/curl", 500, "www.example.org", "2001:db8::2", 443, false, FWVerdict::learned, "learn"}},
      {"an empty name is the address", std::make_shared<FakeFlow>(tupleTo("198.51.100.3", 8080), app, ""), FlowVerdict::allow,
       FWFlow{t, "path:/usr/bin/curl", 500, "198.51.100.3", "198.51.100.3", 8080, false, FWVerdict::learned, "learn"}},
      {"a denied host", std::make_shared<FakeFlow>(tupleTo("198.51.100.4", 443), app, "api.blocked.example"), FlowVerdict::drop,
       FWFlow{t, "path:/usr/bin/curl", 500, "api.blocked.example", "198.51.100.4", 443, false, FWVerdict::block, "rule:host"}},
      {"UDP", std::make_shared<FakeFlow>(tupleTo("198.51.100.53", 53, true), app), FlowVerdict::allow,
       FWFlow{t, "path:/usr/bin/curl", 500, "198.51.100.53", "198.51.100.53", 53, true, FWVerdict::learned, "learn"}},
  };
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

  const auto stamp = std::filesystem::last_write_time(dir / std::string(files::flows));
  advance(2s);
  advance(2s);
  ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 2; }));
  EXPECT_EQ(postsOf(notifications::flows), 1u) << "two flushes without a decision write nothing";
  EXPECT_EQ(std::filesystem::last_write_time(dir / std::string(files::flows)), stamp);
}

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

TEST_F(FilterDataProviderTest, StopEndsTimersAndObserversAndWritesTheLastDecisions) {
  make();
  provider->startFilter();
  ASSERT_TRUE(sarn::testing::eventually([&] { return clock->sleepers() == 2; }));
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl()));
  provider->stopFilter();
  EXPECT_TRUE(provider->stopped());
  EXPECT_EQ(clock->sleepers(), 0u) << "both timers ended";
  ASSERT_TRUE(flowsFile());
  EXPECT_EQ(flowsFile()->flows.size(), 1u) << "the stop writes the last decisions";
  const auto posts = notify->posts().size();

  // After the stop: a rules notification reloads nothing, a late flush writes nothing.
  FWRules enforce;
  enforce.mode = FWRules::Mode::enforce;
  writeRules(enforce);
  notify->deliverFromElsewhere(notifications::rules);
  EXPECT_EQ(provider->rules().mode, FWRules::Mode::learn);
  clock->advance(60s);
  EXPECT_EQ(notify->posts().size(), posts);

  // Flows are still decided, the app's rules still hold.
  const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl());
  provider->handleNewFlow(flow);
  EXPECT_EQ(flow->verdict(), FlowVerdict::allow);
}

TEST_F(FilterDataProviderTest, AFailedApplyIsLoggedAndTheTimersStillRun) {
  sarn::testing::LogCapture log(log::Level::error);
  make([] { return std::string("iptables-nft-restore is not installed"); });
  EXPECT_EQ(provider->startFilter(), "iptables-nft-restore is not installed");
  EXPECT_TRUE(log.has("com.sarnvpn.filter | apply failed: iptables-nft-restore is not installed")) << log.dump();
  provider->handleNewFlow(std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl()));
  advance(2s);
  EXPECT_TRUE(sarn::testing::eventually([&] { return flowsFile().has_value(); }));
}

TEST_F(FilterDataProviderTest, WithoutASharedDirectoryFlowsAreStillDecided) {
  sarn::testing::LogCapture log(log::Level::error);
  auto brand = std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("gone")));
  FilterDataProvider::Dependencies deps;
  deps.bundle = bundle;
  deps.store = std::make_shared<firewall::FirewallStore>(brand);
  deps.identity = std::make_shared<SourceAppIdentity>(inspector, OwnPrograms());
  deps.executor = runtime.executor();
  deps.clock = clock;
  provider = FilterDataProvider::create(std::move(deps));
  provider->startFilter();
  EXPECT_EQ(provider->rulesError(), "no App Group container for group.test.filter");
  EXPECT_TRUE(log.has("com.sarnvpn.filter | rules not read, keeping the last: no App Group container for group.test.filter"))
      << log.dump();
  const auto flow = std::make_shared<FakeFlow>(tupleTo("198.51.100.2", 443), curl());
  provider->handleNewFlow(flow);
  EXPECT_EQ(flow->verdict(), FlowVerdict::allow);
  EXPECT_EQ(provider->flowLog().size(), 1u);
}

}  // namespace
}  // namespace sarn::filter
