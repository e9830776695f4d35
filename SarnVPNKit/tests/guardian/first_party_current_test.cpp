// The process-wide first-party pieces: the scoring endpoints fixed at first use, the brand's hosts
// from the bundle property list, and the cached set over the settings store.
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace sarn::kit;
using sarn::platform::testing::FixedSharedDirectory;
using sarn::platform::testing::MemoryBundleInfo;
using sarn::platform::testing::TempDir;
using Strings = std::vector<std::string>;
using Keys = std::map<std::string, std::string, std::less<>>;

// Every test of this program sees the scoring service on score.test.
class ScoringBase : public ::testing::Environment {
 public:
  // SetUp runs before the first test, which matters because the base is fixed at first use: a test
  // that read an endpoint earlier would pin another host for the whole process.
  void SetUp() override { GuardianEndpoints::setBaseForTesting("https", "score.test", 8443); }
};
// Initialising this at namespace scope registers the environment before the tests are run.
// GoogleTest takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] const auto* const kScoringBase = ::testing::AddGlobalTestEnvironment(new ScoringBase);

// A brand with these bundle keys and a usable (or not) shared directory, installed for the test.
class Brand {
 public:
  // The runtime is built over tmp_ and then installed process-wide, so two Brand objects alive at
  // once would replace each other. Keep one per test.
  explicit Brand(Keys extra = {}, bool usable = true) {
    Keys keys{{"BrandID", "orvalis"},
                                                         {"BrandDisplayName", "Orvalis"},
                                                         {"BrandAppGroup", "group.test.orvalis"},
                                                         {"BrandTunnelBundleID", "t"},
                                                         {"BrandKeychainGroup", "k"}};
    // std::map::merge moves over just the keys that are not there yet, so the five defaults win.
    // Passing BrandSiteURL adds it, while passing another BrandID would leave "orvalis" in place.
    keys.merge(extra);
    // With usable false the runtime gets a directory that reports itself unusable, and store()
    // then returns null.
    auto dir = usable ? std::make_shared<FixedSharedDirectory>(tmp_.path())
                      : std::make_shared<FixedSharedDirectory>(FixedSharedDirectory::unusable("not here"));
    runtime_ = std::make_shared<BrandRuntime>(std::make_shared<MemoryBundleInfo>(keys), dir);
    BrandRuntime::install(runtime_);
  }
  // The destructor body runs before the members are destroyed, so the process-wide runtime is
  // cleared while runtime_ and the temporary directory still exist.
  ~Brand() { BrandRuntime::install(nullptr); }
  // The pointer is borrowed from the runtime and must not be used after this Brand is gone.
  SharedDefaults* store() const { return runtime_->defaults().get(); }

 private:
  // Declared before runtime_, so the directory exists when the runtime is built over it and is
  // destroyed after the reference to that runtime is dropped.
  TempDir tmp_{"sarn-firstparty"};
  std::shared_ptr<BrandRuntime> runtime_;
};

TEST(GuardianEndpointsTest, FixedAtFirstUse) {
  // The port belongs to the URLs but not to ownHost(), which is the bare name.
  EXPECT_EQ(GuardianEndpoints::score(), "https://score.test:8443/sarnshield/v1/score");
  EXPECT_EQ(GuardianEndpoints::scan(), "https://score.test:8443/sarnshield/v1/scan");
  EXPECT_EQ(GuardianEndpoints::catalogue(), "https://score.test:8443/sarnshield/v1/profiles");
  EXPECT_EQ(GuardianEndpoints::ownHost(), "score.test");
  // By now the base is in use, so a second call is refused with false and must leave the host as
  // it was.
  EXPECT_FALSE(GuardianEndpoints::setBaseForTesting("http", "other.test", 80));
  EXPECT_EQ(GuardianEndpoints::ownHost(), "score.test");
}

// A host is the service's own when it equals the own name or ends in a dot followed by it:
// "a.b.score.test" ends in ".score.test", "myscore.test" does not. The text is compared as given,
// so another case, a trailing dot or a leading space fails. An empty own name matches nothing, not
// even an empty host.
TEST(GuardianEndpointsTest, OwnHosts) {
  struct Case {
    std::string host, own;
    bool isOwn;
  } cases[] = {
      {"score.test", "score.test", true},       {"api.score.test", "score.test", true},
      {"a.b.score.test", "score.test", true},   {"myscore.test", "score.test", false},
      {"SCORE.test", "score.test", false},      {"score.test.", "score.test", false},
      {" score.test", "score.test", false},     {"score.test", "", false},
      {"", "", false},                          {".score.test", "score.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardianEndpoints::isOwn(c.host, c.own), c.isOwn) << c.host << " / " << c.own;
  // The form with one argument compares against the host fixed by ScoringBase, and looks at the
  // end of the name, so a name that merely starts with score.test fails.
  EXPECT_TRUE(GuardianEndpoints::isOwn("x.score.test"));
  EXPECT_FALSE(GuardianEndpoints::isOwn("score.test.evil"));
}

TEST(GuardianEndpointsTest, HostSettingFromTheBundleElseTheBuild) {
  // The build's value is read through an empty bundle instead of being written here, so the test
  // holds whatever host the build was given. An empty value and an unexpanded "$(...)" both fall
  // back to it.
  const std::string build = GuardianEndpoints::hostSetting(MemoryBundleInfo());
  EXPECT_EQ(GuardianEndpoints::hostSetting(MemoryBundleInfo(Keys{{"SarnScoringHost", "s.example"}})), "s.example");
  EXPECT_EQ(GuardianEndpoints::hostSetting(MemoryBundleInfo(Keys{{"SarnScoringHost", ""}})), build);
  EXPECT_EQ(GuardianEndpoints::hostSetting(MemoryBundleInfo(Keys{{"SarnScoringHost", "$(SCORING_HOST)"}})), build);
}

TEST(FirstPartyBrandHosts, FromTheBundleElseTheMainBundle) {
  // The link hosts are split at commas and empty pieces are dropped, but pieces are not trimmed,
  // so the space before "spaced.example.com" survives. The unexpanded BrandSiteURL adds no entry.
  Brand brand({{"BrandWebLinkHosts", "help.example.com,,www.example.com, spaced.example.com,"},
               {"BrandCashierBase", "https://cashier.example.com/api"},
               {"BrandSiteURL", "$(SITE_URL)"},
               {"SarnESIMStoreHost", "esim.example.com"}});
  EXPECT_EQ(FirstParty::storeHost(), "esim.example.com");
  // Order and duplicates are part of the expected list: score.test stands three times here and is
  // reduced to one entry when the set is built.
  const Strings main = {"score.test", "score.test", "score.test", "help.example.com", "www.example.com",
                        " spaced.example.com", "https://cashier.example.com/api", "esim.example.com"};
  EXPECT_EQ(FirstParty::brandHosts(), main);
  // A given bundle's own values first; its missing keys come from the main bundle.
  const MemoryBundleInfo given({{"BrandSiteURL", "https://site.example.org"}, {"BrandCashierBase", ""}});
  // The empty BrandCashierBase counts as present: it adds nothing and also keeps the main bundle's
  // cashier address out. The link hosts and the eSIM host are absent from the given bundle, so
  // they come from the main one.
  EXPECT_EQ(FirstParty::brandHosts(given),
            (Strings{"score.test", "score.test", "score.test", "help.example.com", "www.example.com", " spaced.example.com",
                     "https://site.example.org", "esim.example.com"}));
}

TEST(FirstPartyCurrent, RebuildsOnlyWhenTheStoredInputsChange) {
  Brand brand(Keys{{"BrandSiteURL", "https://www.brand.example"}});
  auto* store = brand.store();
  ASSERT_NE(store, nullptr);
  store->setObject(Object(R"({"api":{"base":"https://api.brand.example"}})"), "config");
  store->setObject(Object(R"({"endpoints":["wg1.example.org:443"]})"), "wgtcp_profile_json");
  // This cache is shared by the whole process and may have built sets for other tests, so the
  // checks below compare differences in builds() and not absolute numbers.
  auto& cache = FirstPartyCache::shared();

  const auto first = FirstParty::current();
  const auto builds = cache.builds();
  // The host of the API base covers the names below it, which is why "x." in front still matches.
  // The tunnel endpoint is matched by its own name, without the port.
  EXPECT_TRUE(first->matches("x.api.brand.example"));
  EXPECT_TRUE(first->matches("wg1.example.org"));
  EXPECT_TRUE(first->matches("score.test"));
  EXPECT_TRUE(first->matches("www.brand.example"));
  // With nothing changed in the store, the same set must come back and the build count must stand
  // still.
  EXPECT_EQ(FirstParty::current(), first);
  EXPECT_EQ(cache.builds(), builds);

  // The steps run in order on one store and depend on each other: "the same text again" avoids a
  // rebuild because the step before it stored exactly that text. What counts is the content of the
  // inputs, not the fact that a key was written.
  struct Step {
    std::string name;
    std::function<void()> change;
    bool rebuilds;
  } steps[] = {
      {"wgtcpConfig appears", [&] { store->setObject(Object(R"({"endpoint":"wg2.example.org:443"})"), "wgtcpConfig"); }, true},
      {"an unrelated key", [&] { store->setObject(Object("DE"), "entitledRegion"); }, false},
      {"wgtcpConfig changes", [&] { store->setObject(Object(R"({"endpoint":"wg3.example.org:443"})"), "wgtcpConfig"); }, true},
      {"the same text again", [&] { store->setObject(Object(R"({"endpoint":"wg3.example.org:443"})"), "wgtcpConfig"); }, false},
      {"wgtcpConfig removed", [&] { store->removeObjectForKey("wgtcpConfig"); }, true},
      {"config changes", [&] { store->setObject(Object("{}"), "config"); }, true},
  };
  for (const auto& step : steps) {
    const auto before = cache.builds();
    step.change();
    // Two calls follow each change. The first may rebuild and the second must find the new set in
    // the cache, so the count rises by one at most.
    FirstParty::current();
    FirstParty::current();
    EXPECT_EQ(cache.builds(), before + (step.rebuilds ? 1 : 0)) << step.name;
  }
  // The last two steps removed wgtcpConfig and emptied config, so their hosts are gone, while wg1
  // stays because wgtcp_profile_json was left alone.
  EXPECT_FALSE(FirstParty::current()->matches("wg3.example.org"));
  EXPECT_FALSE(FirstParty::current()->matches("api.brand.example"));
  EXPECT_TRUE(FirstParty::current()->matches("wg1.example.org"));
}

TEST(FirstPartyCurrent, WithoutAStoreOnlyTheBrandsHosts) {
  Brand brand(Keys{{"BrandSiteURL", "https://www.brand.example"}}, false);
  ASSERT_EQ(brand.store(), nullptr);
  const auto set = FirstParty::current();
  EXPECT_EQ(set->summary(), "0 hosts, 2 domains, 0 addresses (brand 2)");
}

TEST(FirstPartyCacheTest, OneBuildForConcurrentCallersAndHostsReadOnlyThen) {
  // A cache of its own starts at zero builds, so absolute counts can be checked here.
  FirstPartyCache cache;
  std::atomic<int> hostReads{0};
  // The callback counts its own calls, which shows whether the host list is read on cache hits
  // too. The counter is atomic because a build may happen on any of the eight threads.
  auto hosts = [&] {
    ++hostReads;
    return Strings{"brand.example"};
  };
  const std::optional<std::string> config = R"({"api":{"base":"https://api.example"}})";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The 8 threads make 1600 calls with equal inputs, and together they may cause one build and
      // one read of the hosts.
      for (int i = 0; i < 200; ++i)
        if (!cache.set(config, {std::nullopt, std::nullopt}, hosts)->matches("x.api.example")) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.builds(), 1);
  EXPECT_EQ(hostReads, 1);
  // Presence counts: a missing profile and an empty one are different inputs.
  cache.set(config, {std::string(), std::nullopt}, hosts);
  EXPECT_EQ(cache.builds(), 2);
  // The length of the profile list counts as well: a list with one absent profile is a different
  // input from the earlier list with two, so this is the third build.
  cache.set(config, {std::nullopt}, hosts);
  EXPECT_EQ(cache.builds(), 3);
  EXPECT_EQ(hostReads, 3);
}

}  // namespace
