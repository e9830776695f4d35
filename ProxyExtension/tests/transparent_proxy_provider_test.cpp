// The provider's settings: whether new flows are queued follows the rules, and an apply that fails
// is tried again until the wiring is in place, never counted as done before.
#include <ProxyExtension/transparent_proxy_provider.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/testing/fake_process_inspector.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <vector>

namespace sarn::proxy {
namespace {

using firewall::FWAppRule;
using firewall::FWRules;
using namespace std::chrono_literals;

constexpr std::string_view kGroup = "group.test.proxy";

// Rules take the full path here: route() saves them to a store in a temporary directory and
// delivers the notification, and the provider answers by calling applySettings, which records the
// value asked for. Tests compare that record with what they expect.
class TransparentProxyProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle->set("BrandAppGroup", std::string(kGroup));
    auto brand = std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
    store = std::make_shared<firewall::FirewallStore>(brand);
  }
  // The applySettings lambda holds a bare this, and mutex and applies are destroyed before
  // provider and runtime, so both must be stopped here, not left to the destructors. One test has
  // already stopped them, so both calls must bear being made twice.
  void TearDown() override {
    if (provider) provider->stopProxy();
    provider.reset();
    runtime.shutdown(5s);
  }

  void start() {
    TransparentProxyProvider::Dependencies deps;
    deps.bundle = bundle;
    deps.store = store;
    deps.identity = std::make_shared<flows::SourceAppIdentity>(inspector, flows::OwnPrograms());
    deps.notify = notify;
    deps.executor = runtime.executor();
    deps.applyRetry = 10ms;
    deps.applySettings = [this](bool queue) {
      std::lock_guard lock(mutex);
      applies.push_back(queue);
      // The value is recorded before the outcome is decided, so applies counts failed tries too.
      // With failures = 2 the calls see 2 and 1 and fail, then 0 and succeed; later calls go on
      // below zero and succeed as well.
      return failures-- > 0 ? std::string("iptables-nft-restore: line 3 failed") : std::string();
    };
    provider = TransparentProxyProvider::create(std::move(deps));
    ASSERT_EQ(provider->startProxy(), "");
  }
  // Each call replaces the whole rule set with this one app. The save comes first, so that the new
  // rules are there to be read once the notification arrives.
  void route(FWAppRule::Route r, const std::string& app = "path:/usr/bin/curl") {
    FWRules rules;
    rules.apps[app].route = r;
    ASSERT_TRUE(store->save(rules, firewall::files::rules, kGroup));
    notify->deliverFromElsewhere(firewall::notifications::rules);
  }
  // Returns a copy made under the lock, because retries may append from the runtime's thread.
  std::vector<bool> applied() {
    std::lock_guard lock(mutex);
    return applies;
  }

  platform::testing::TempDir dir{"sarn-proxy-provider"};
  std::shared_ptr<platform::testing::MemoryBundleInfo> bundle = std::make_shared<platform::testing::MemoryBundleInfo>();
  std::shared_ptr<platform::testing::FakeProcessInspector> inspector = std::make_shared<platform::testing::FakeProcessInspector>();
  std::shared_ptr<platform::testing::RecordingNotifyCenter> notify = std::make_shared<platform::testing::RecordingNotifyCenter>();
  rt::Runtime runtime{1, 1, "proxy-test"};
  std::shared_ptr<firewall::FirewallStore> store;
  std::shared_ptr<TransparentProxyProvider> provider;
  std::mutex mutex;
  std::vector<bool> applies;
  int failures = 0;
};

TEST_F(TransparentProxyProviderTest, AFailedApplyIsTriedAgainUntilItIsInPlace) {
  start();
  EXPECT_EQ(applied(), std::vector<bool>{false});
  {
    std::lock_guard lock(mutex);
    // Assigned rather than added to, since the apply at the start has already taken the counter to
    // -1.
    failures = 2;
  }
  route(FWAppRule::Route::vpn);
  // Read without waiting: the answer follows the rules, not whether an apply has succeeded yet.
  EXPECT_TRUE(provider->anyAppRouted());
  // One apply from the start, two failures and the success make four.
  ASSERT_TRUE(sarn::testing::eventually([&] { return applied().size() == 4; })) << ::testing::PrintToString(applied());
  EXPECT_EQ(applied(), (std::vector<bool>{false, true, true, true}));

  // In place now: the same rules again apply nothing; a change back applies once.
  route(FWAppRule::Route::direct);
  // Neither direct nor auto_ asks for queueing, so the two saves together add only the fifth
  // apply.
  route(FWAppRule::Route::auto_);
  ASSERT_TRUE(sarn::testing::eventually([&] { return applied().size() == 5; }));
  EXPECT_EQ(applied().back(), false);
  EXPECT_FALSE(provider->anyAppRouted());
}

TEST_F(TransparentProxyProviderTest, NothingIsAppliedOrRetriedAfterTheStop) {
  start();
  {
    std::lock_guard lock(mutex);
    // Far more failures than the test lives to see, so the retries cannot end through a success
    // before the stop.
    failures = 1000;
  }
  route(FWAppRule::Route::vpn);
  // The start gives the first entry and the new rule the second, so a third proves that a retry
  // has run.
  ASSERT_TRUE(sarn::testing::eventually([&] { return applied().size() >= 3; })) << "retried";
  provider->stopProxy();
  const auto after = applied().size();
  runtime.shutdown(5s);
  // The one extra allows for an apply already under way when the stop came, which may record
  // itself after the count was read.
  EXPECT_LE(applied().size(), after + 1) << "a retry after the stop";
}

// A UDP flow of `token` from 127.0.0.1:`port`, taken or not.
class FakeFlow final : public flows::NewFlow {
 public:
  FakeFlow(platform::ProcessToken token, std::uint16_t port) : token_(std::move(token)) {
    platform::FlowTuple t;
    t.family = AF_INET;
    t.protocol = IPPROTO_UDP;
    ::inet_pton(AF_INET, "127.0.0.1", t.local.address.data());
    ::inet_pton(AF_INET, "198.51.100.53", t.remote.address.data());
    t.local.port = port;
    t.remote.port = 53;
    tuple_ = t;
  }
  const std::optional<platform::FlowTuple>& socketFlow() const override { return tuple_; }
  std::optional<platform::ProcessToken> auditToken() override { return token_; }
  std::optional<std::string> remoteHostname() override { return std::nullopt; }
  void resume(flows::FlowVerdict v) override { verdict = v; }
  // Empty until resume() is called, so a flow left unanswered also fails the check for take.
  std::optional<flows::FlowVerdict> verdict;

 private:
  std::optional<platform::FlowTuple> tuple_;
  platform::ProcessToken token_;
};

// A full table of taken flows forgets its oldest, never every flow in flight at once.
TEST_F(TransparentProxyProviderTest, AFullTableOfTakenFlowsForgetsOnlyTheOldest) {
  start();
  route(FWAppRule::Route::vpn, "path:/usr/bin/dig");
  const auto dig = inspector->addProcess(700, 65534, platform::ProcessImage{"/usr/bin/dig", false, 9, 1});
  // Asking uses up the entry: a second call for the same port finds nothing, so the order of the
  // checks below matters.
  const auto taken = [&](std::uint16_t port) {
    return provider->takenUdp("127.0.0.1", port, "198.51.100.53", 53).has_value();
  };
  constexpr std::uint16_t kFirst = 10000;
  // The <= makes one flow more than the table holds, so the last insertion must push out port
  // 10000. The limit has to stay small enough for kFirst + i to fit in 16 bits.
  for (std::uint16_t i = 0; i <= TransparentProxyProvider::kTakenLimit; ++i) {
    FakeFlow flow(dig, static_cast<std::uint16_t>(kFirst + i));
    // The flow lives on the stack, hence the deleter that does nothing; the provider must not use
    // the pointer after this iteration.
    provider->handleNewFlow(std::shared_ptr<flows::NewFlow>(&flow, [](flows::NewFlow*) {}));
    ASSERT_EQ(flow.verdict, flows::FlowVerdict::take) << i;
  }
  EXPECT_FALSE(taken(kFirst)) << "the oldest is forgotten";
  EXPECT_TRUE(taken(kFirst + 1)) << "every other flow in flight is kept";
  EXPECT_TRUE(taken(static_cast<std::uint16_t>(kFirst + TransparentProxyProvider::kTakenLimit)));
  EXPECT_FALSE(taken(kFirst + 1)) << "taken once";
}

}  // namespace
}  // namespace sarn::proxy
