// The card's switch and the detail's Trust over real things: the settings store on a temporary
// shared directory (read back by another instance, as another process would), the protect
// notification through the inotify centre to an observer of its own, and the messages over the
// control socket of sarn-fake-tunneld, which records them.
#include <sarnvpn/guardian_home/guardian_home_card_model.hpp>
#include <sarnvpn/guardian_home/notice_detail_model.hpp>

#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/guardian_tunneld.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace sarn::app {
namespace guardian_home_live_test {

using platform::Date;
using platform::testing::TempDir;

// Each press goes through the same path: the model writes the store, posts a notification where
// one applies, and sends a message to the daemon. The test checks these effects separately,
// through a second store instance, a counter fed by a second notify centre, and the daemon's
// message log. The detail and the card share one store and one source, so the connection has to be
// open before either model is built. Store writes are checked straight after the press, while
// whatever crosses a socket or a thread is polled with a deadline.
constexpr const char* kBundle = "com.sarnvpn.test.guardian";
constexpr const char* kGroup = "group.test.guardian-home";

// Reads the whole log again on every call, so it can serve as a polling condition. It compares
// complete messages: "guardian-rule:allow:example.com" is not found by a part of it.
bool logged(const std::filesystem::path& fixtures, const std::string& message) {
  const auto all = testing::guardianMessagesLogged(fixtures);
  return std::find(all.begin(), all.end(), message) != all.end();
}

TEST(GuardianHomeOverTheDaemon, TrustAndTheSwitchReachTheStoreTheFilterAndTheTunnel) {
  TempDir dir{"sarn-home-daemon"};
  TempDir fixtures{"sarn-home-daemon-fixtures"};
  // Holds both the settings and the notification traffic. The store, its second instance and both
  // notify centres have to be given this same path, or they would not see each other.
  TempDir shared{"sarn-home-daemon-shared"};
  testing::ManualMainQueue queue;
  testing::GuardianTunneld tunneld(queue, SARN_FAKE_TUNNELD, dir.path(), fixtures.path(), kBundle);
  // The optional carries the failure text, so an empty one means success. Opening comes before
  // connecting, and a failure in either ends the test before a model exists.
  const auto opened = tunneld.open();
  ASSERT_FALSE(opened) << *opened;
  const auto connected = tunneld.connect();
  ASSERT_FALSE(connected) << *connected;
  auto live = std::make_shared<LiveGuardianSource>(tunneld.service, tunneld.service, kBundle);

  std::shared_ptr<kit::SharedDefaults> store = kit::SharedDefaults::create(shared.path(), kGroup);
  // Builds a new instance on each call, so a check reads what reached the shared directory and not
  // what `store` may hold in memory.
  const auto other = [&] { return kit::SharedDefaults::create(shared.path(), kGroup); };
  auto poster = platform::linux_impl::InotifyNotifyCenter::create(shared.path());
  ASSERT_TRUE(poster) << poster.error;
  auto observer = platform::linux_impl::InotifyNotifyCenter::create(shared.path());
  ASSERT_TRUE(observer) << observer.error;
  // Atomic because the handler may run on the observer centre's own thread while the test thread
  // reads the count.
  std::atomic<int> heard{0};
  // Registered before the thread starts and before the first press, so the notification that press
  // posts cannot be missed.
  auto observation = (*observer.value)->observe(firewall::notifications::protect, [&] { ++heard; });
  (*observer.value)->startThread();
  const kit::Localizer texts(dir / "strings", {"en"});

  // Trust on a notice whose host is written in mixed case.
  NoticeDetailModel detail({.store = [store] { return store; },
                            .notify = poster.value->get(),
                            .source = live,
                            .texts = &texts,
                            .formats = nullptr,
                            .protectionName = "Shield+",
                            .now = {}},
                           GuardianNotice{.kind = GuardianNotice::Kind::flagged,
                                          .host = "Example.COM",
                                          .detail = "Flagged",
                                          .at = Date::now(),
                                          .ctx = std::nullopt,
                                          .cc = std::nullopt},
                           std::nullopt);
  // One call has three effects. "Example.COM" is normalised to "example.com" before it is stored
  // and sent, which is why the checks below use lower case.
  detail.trust();
  EXPECT_EQ(userRules(other().get()).allow, std::vector<std::string>{"example.com"}) << "stored at once";
  // The tick moves from 0 to 1 only when the daemon's reply has come back. The message is
  // therefore already logged at this point, and the next check needs no wait.
  ASSERT_TRUE(tunneld.until([&] { return detail.tick() == 1; }));
  EXPECT_TRUE(logged(fixtures.path(), "guardian-rule:allow:example.com"))
      << ::testing::PrintToString(testing::guardianMessagesLogged(fixtures.path()));
  // Delivery is asynchronous, so the count is polled. One or more notifications satisfy it.
  EXPECT_TRUE(sarn::testing::eventually([&] { return heard.load() >= 1; }, std::chrono::seconds(10)))
      << "the filter's protect notification";
  EXPECT_EQ(detail.trustLabel(), "Trusted");

  // The card's switch, off.
  GuardianHomeCardModel card({.queue = &queue,
                              .store = [store] { return store; },
                              .source = live,
                              .traffic = nullptr,
                              .profiles = nullptr,
                              .scoringEnabled = {},
                              .switchChanged = {},
                              .showTraffic = {},
                              .seeAll = {},
                              .texts = &texts,
                              .formats = nullptr,
                              .protectionName = "Shield+",
                              .displayName = "SarnVPN",
                              .now = {}},
                             GuardianFeedModel::Services{.texts = &texts});
  card.setArgs(true, 0);
  card.setOn(false);
  // The optional tells "never stored" from "stored as off": an empty value would fail here just as
  // true would.
  EXPECT_EQ(guardianEnabled(other().get()), std::optional<bool>(false));
  // The switch is sent as a digit, 0 for off. No tick is watched for the card, so the test polls
  // the log itself.
  ASSERT_TRUE(tunneld.until([&] { return logged(fixtures.path(), "guardian-enabled:0"); }))
      << ::testing::PrintToString(testing::guardianMessagesLogged(fixtures.path()));
  observation.cancel();
}

}  // namespace guardian_home_live_test
}  // namespace sarn::app
