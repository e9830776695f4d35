// The notice detail's Block and Trust reaching the real sarn-filterd in protect-only mode (the
// tunnel down): a curl copy in a network namespace is refused with the user's rule once the filter
// has reread its settings after the press, and passes again once the host is trusted.
#include <sarnvpn/guardian_home/notice_detail_model.hpp>

#include <FirewallModel/names.hpp>
#include <FirewallModel/records.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <runtime/testing/eventually.hpp>
#include <support/filterd_world.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace sarn::app {
namespace guardian_home_filterd_test {

using filter::testing::FilterWorld;
using firewall::FWFlow;
using firewall::FWProtectState;
using firewall::FWVerdict;
using namespace std::chrono_literals;

constexpr int kRefused = 7;  // curl: could not connect

double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST(GuardianHomeWithFilterd, BlockRefusesAtOnceAndTrustLetsThrough) {
  if (const auto why = filter::testing::worldUnavailable(); !why.empty()) GTEST_SKIP() << why;
  FilterWorld world;
  ASSERT_EQ(world.failure(), "");
  auto brand = world.brand();
  kit::BrandRuntime::install(brand);
  struct Uninstall {
    ~Uninstall() { kit::BrandRuntime::install(nullptr); }
  } uninstall;
  auto defaults = brand->defaults();
  ASSERT_TRUE(defaults);
  defaults->setBool(true, kit::SharedKeys::protectOnly.name);
  defaults->setDouble(unixNow() - 120, kit::SharedKeys::tunnelHeartbeat.name);
  std::string why;
  ASSERT_TRUE(world.startDaemon(why, FilterWorld::DaemonStart{
                                         .arguments = {"--settings-interval", "200", "--flush-interval", "200"}}))
      << why;
  const auto protect = [&] {
    return world.store()->load<FWProtectState>(firewall::files::protect, FilterWorld::kGroup).value.value_or(FWProtectState());
  };
  ASSERT_TRUE(sarn::testing::eventually([&] { return protect().protectOnly && !protect().tunnelUp; }, 10s))
      << world.daemon().output();

  const auto app = world.app("curl-guardian");
  const std::string appId = "path:" + app.string();
  auto r = world.curl(app, "http://srv.test:8080/", {"-4"});
  ASSERT_EQ(r.status, 0) << "passes before any rule: " << r.err;

  auto notify = platform::linux_impl::InotifyNotifyCenter::create(world.sharedDirectory());
  ASSERT_TRUE(notify) << notify.error;
  const kit::Localizer texts(world.root() / "strings", {"en"});
  // No tunnel: the rule goes to the store and the filter only.
  NoticeDetailModel detail({.store = [defaults] { return defaults; },
                            .notify = notify.value->get(),
                            .source = nullptr,
                            .texts = &texts,
                            .formats = nullptr,
                            .protectionName = std::nullopt,
                            .now = {}},
                           GuardianNotice{.kind = GuardianNotice::Kind::flagged,
                                          .host = "SRV.test",
                                          .detail = "Flagged",
                                          .at = platform::Date::now(),
                                          .ctx = std::nullopt,
                                          .cc = std::nullopt},
                           std::nullopt);
  // The filter rereads its settings on the protect notification (and on its short tick); a report
  // written after the press may still come from a round that read before it, so the test waits on
  // the outcome itself, with a generous deadline.
  const auto curlUntil = [&](int status) {
    return sarn::testing::eventually([&] { return (r = world.curl(app, "http://srv.test:8080/", {"-4"})).status == status; },
                                     10s);
  };

  detail.block();
  EXPECT_EQ(detail.blockLabel(), "Blocked");
  ASSERT_TRUE(curlUntil(kRefused)) << r.err << world.daemon().output();
  const auto flow = world.waitForFlow(
      [&](const FWFlow& f) { return f.app == appId && f.host == "srv.test" && f.verdict == FWVerdict::block; });
  ASSERT_TRUE(flow) << world.daemon().output();
  EXPECT_EQ(flow->reason, "protect:Your rule");

  detail.trust();
  EXPECT_EQ(detail.trustLabel(), "Trusted");
  EXPECT_EQ(detail.blockLabel(), "Block");
  ASSERT_TRUE(curlUntil(0)) << r.err << world.daemon().output();
  EXPECT_EQ(r.out, "200");
}

}  // namespace guardian_home_filterd_test
}  // namespace sarn::app
