// sarn-filterd in the namespace world with the Guardian's protection while the tunnel is down
// (protect-only mode), fed by the kit's own profile store, and the host names that literal
// addresses take from the DNS answers the filter saw.
#include "support/filterd_world.hpp"

#include <FirewallModel/names.hpp>
#include <FirewallModel/records.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace sarn::filter::testing {
namespace {

using firewall::FWAppRule;
using firewall::FWFlow;
using firewall::FWProtectState;
using firewall::FWRules;
using firewall::FWVerdict;
using Store = kit::GuardianProfileStore;
using namespace std::chrono_literals;

constexpr int kRefused = 7;  // curl: could not connect (a reset, not a time-out)

double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class FilterdProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
    world.emplace();
    ASSERT_EQ(world->failure(), "");
    brand = world->brand();
    kit::BrandRuntime::install(brand);
  }
  void TearDown() override { kit::BrandRuntime::install(nullptr); }

  void start() {
    std::string why;
    ASSERT_TRUE(world->startDaemon(why, FilterWorld::DaemonStart{
                                            .arguments = {"--settings-interval", "200", "--flush-interval", "200"}}))
        << why;
  }
  FWProtectState protectFile() {
    return world->store()->load<FWProtectState>(firewall::files::protect, FilterWorld::kGroup).value.value_or(FWProtectState());
  }
  std::optional<FWFlow> flowOf(const std::filesystem::path& app, const std::string& address) {
    return world->waitForFlow([&](const FWFlow& f) { return f.app == appId(app) && f.address == address && !f.udp; });
  }
  // A connection to the literal address passes, recorded with the address as its host.
  void passesUnnamed(const std::filesystem::path& app, const std::string& address) {
    const auto r = world->curl(app, "http://" + address + ":8080/");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto flow = flowOf(app, address);
    ASSERT_TRUE(flow) << daemonOutput();
    EXPECT_EQ(flow->host, address);
    EXPECT_EQ(flow->verdict, FWVerdict::learned);
  }
  // An A query by an app of its own: the filter sees the answer.
  std::string resolve(const std::string& name) {
    return world->runApp({"dig", "+short", "+time=2", "+tries=1", "@198.51.100.53", name, "A"}).out;
  }
  std::string appId(const std::filesystem::path& program) { return "path:" + program.string(); }
  std::string daemonOutput() { return world->daemon().output(); }

  std::optional<FilterWorld> world;
  std::shared_ptr<kit::BrandRuntime> brand;
};

TEST_F(FilterdProtectTest, WhileTheTunnelIsDownTheListsAndTheUsersRuleRefuseUntilAHeartbeatComes) {
  // A domain list whose identifier holds a letter beyond ASCII, a range list, a custom list.
  kit::GuardianProfileCatalogue catalogue;
  catalogue.profiles = {{"liste-\u00e4", "Werbeliste", "domains"}, {"netze:\u00fc6", "Netze", "ranges"}};
  Store::setCatalogue(catalogue);
  const auto dir = Store::directory(true);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->write(Store::fileName("liste-\u00e4"), "blocked.test\n"));
  ASSERT_TRUE(dir->write(Store::fileName("netze:\u00fc6"), "2001:db8::/120\n"));
  Store::setEnabled({"liste-\u00e4", "netze:\u00fc6"});
  const auto mine = Store::addCustom("Meine", Store::parseCustom("m\u00fcnchen.example\nnowhere.example")).value();
  auto defaults = brand->defaults();
  defaults->setObject(R"({"deny":["srv.test"]})", kit::SharedKeys::guardianUserRules.name);
  defaults->setBool(true, kit::SharedKeys::protectOnly.name);
  defaults->setDouble(unixNow() - 120, kit::SharedKeys::tunnelHeartbeat.name);

  const auto app = world->app("curl-protected");
  start();
  FWProtectState state;
  ASSERT_TRUE(sarn::testing::eventually([&] {
    state = protectFile();
    return state.protectOnly && state.lists.size() == 3;
  }, 10s)) << state.lists.size() << " lists\n" << daemonOutput();
  EXPECT_FALSE(state.tunnelUp);
  std::map<std::string, std::pair<std::string, std::int64_t>> lists;
  for (const auto& l : state.lists) lists[l.id] = {l.name, l.entries};
  EXPECT_EQ(lists, (std::map<std::string, std::pair<std::string, std::int64_t>>{
                       {"liste-\u00e4", {"Werbeliste", 1}}, {"netze:\u00fc6", {"Netze", 1}}, {mine.id, {"Meine", 2}}}));

  // A literal address that no name maps to yet keeps the address as its host, and passes.
  passesUnnamed(app, "198.51.100.3");

  // The domain list refuses its name.
  auto r = world->curl(app, "http://blocked.test:8080/", {"-4"});
  EXPECT_EQ(r.status, kRefused) << r.err;
  auto flow = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(app) && f.host == "blocked.test"; });
  ASSERT_TRUE(flow) << daemonOutput();
  EXPECT_EQ(flow->verdict, FWVerdict::block);
  EXPECT_EQ(flow->reason, "protect:Werbeliste");
  EXPECT_EQ(flow->address, "198.51.100.3");

  // The range list refuses an IPv6 address in its range.
  r = world->curl(app, "http://[2001:db8::2]:8080/");
  EXPECT_EQ(r.status, kRefused) << r.err;
  flow = flowOf(app, "2001:db8::2");
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->reason, "protect:Netze");

  // The user's deny rule refuses its name, and then the literal address that name alone maps to.
  r = world->curl(app, "http://srv.test:8080/", {"-4"});
  EXPECT_EQ(r.status, kRefused) << r.err;
  flow = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(app) && f.host == "srv.test"; });
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->reason, "protect:Your rule");
  const auto other = world->app("curl-literal");
  r = world->curl(other, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kRefused) << "named srv.test by the answer another app received: " << r.err;
  flow = flowOf(other, "198.51.100.2");
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->host, "srv.test");
  EXPECT_EQ(flow->reason, "protect:Your rule");

  // A fresh heartbeat: the tunnel protects now, the filter stops, and the file says so.
  defaults->setDouble(unixNow(), kit::SharedKeys::tunnelHeartbeat.name);
  ASSERT_TRUE(sarn::testing::eventually([&] {
    state = protectFile();
    return state.tunnelUp;
  }, 10s)) << daemonOutput();
  EXPECT_TRUE(state.protectOnly);
  EXPECT_TRUE(state.lists.empty());
  for (const std::string url : {"http://blocked.test:8080/", "http://[2001:db8::2]:8080/", "http://srv.test:8080/"}) {
    r = world->curl(app, url);
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, "200") << url;
  }
}

TEST_F(FilterdProtectTest, ALiteralAddressTakesTheNameOnlyOneAnswerGaveIt) {
  const auto browser = world->app("curl-browser");
  FWRules rules;
  rules.apps[appId(browser)].denyHosts = {"blocked.test", "srv.test"};
  world->writeRules(rules);
  start();

  // No answer named 198.51.100.2 yet: it is its own host and the name rule does not apply.
  passesUnnamed(browser, "198.51.100.2");

  // Another app asks for srv.test; from then on the literal address is srv.test for every app.
  ASSERT_EQ(resolve("srv.test"), "198.51.100.2\n");
  auto r = world->curl(browser, "http://198.51.100.2:8080/");
  EXPECT_EQ(r.status, kRefused) << r.err;
  auto flow = world->waitForFlow([&](const FWFlow& f) { return f.app == appId(browser) && f.host == "srv.test"; });
  ASSERT_TRUE(flow) << daemonOutput();
  EXPECT_EQ(flow->address, "198.51.100.2");
  EXPECT_EQ(flow->verdict, FWVerdict::block);
  EXPECT_EQ(flow->reason, "rule:host");

  // Two names answered with 198.51.100.3: it stands for neither, so it keeps its address.
  for (const char* name : {"blocked.test", "alias.test"}) ASSERT_EQ(resolve(name), "198.51.100.3\n") << name;
  passesUnnamed(browser, "198.51.100.3");
}

}  // namespace
}  // namespace sarn::filter::testing
