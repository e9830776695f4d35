// The URL opener's scheme rule and the shield router.
#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/shell/ui_stand_ins.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sarn::app {
namespace {

using RecordingOpener = testing::RecordingUrlOpener;

// Runs each URL through the bare rule and through a recording opener, so both must agree on what
// may leave the application. The opener's result has to reach the caller twice, as the return
// value and through the completion. A second test counts the change signals of the shield router.
TEST(UrlOpener, OnlyWebMailAndWalletLinksLeaveAndTheCompletionRunsAtOnce) {
  // Schemes match in any case. Web links need two slashes and a host, and mail and wallet links
  // need something after the colon; a wallet link that goes on with slashes is refused.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"HTTPS://Example.com/", true},
      {"mailto:help@example.com", true},
      {"file:///etc/passwd", false},
      {"FILE:///home", false},
      {"javascript:alert(1)", false},
      {"x-apple.systempreferences:com.apple.Notifications-Settings.extension", false},
      {"ftp://example.com/", false},
      {"https:/example.com", false},
      {"https:///etc/passwd", false},
      {"mailto:", false},
      {"/etc/passwd", false},
      {"", false},
      {"example.com", false},
      {"tron:TQ7777?amount=9.00", true},
      {"ethereum:0xabc@8453/transfer?address=0xdef", true},
      {"TRON:TQ7777", true},
      {"tron:", false},
      {"tron:///etc/passwd", false},
      {"bitcoin:bc1qxyz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isOpenableUrl(c.url), c.allowed);
    // Both desktop answers are tried, since an allowed URL can still fail to open.
    for (const bool answer : {true, false}) {
      RecordingOpener opener;
      opener.setAnswer(answer);
      // The optional tells a completion that never ran from one that ran with false.
      std::optional<bool> completed;
      const bool result = opener.open(c.url, [&](bool ok) { completed = ok; });
      ASSERT_TRUE(completed.has_value()) << "the completion runs before open returns";
      EXPECT_EQ(*completed, result);
      EXPECT_EQ(result, c.allowed && answer);
      EXPECT_EQ(opener.opened().size(), c.allowed ? 1u : 0u) << "a refused URL never reaches the desktop";
    }
  }
  RecordingOpener opener;
  EXPECT_TRUE(opener.open("https://example.com")) << "no completion is fine";
}

TEST(ShieldRouter, PublishesOnlyChanges) {
  ShieldRouter router;
  int changes = 0;
  auto sub = router.changed().connect([&] { ++changes; });
  EXPECT_EQ(router.detailHost(), std::nullopt);
  EXPECT_EQ(router.homeTick(), 0);
  router.setDetailHost("example.com");
  router.setDetailHost("example.com");
  router.setHomeTick(1);
  router.setHomeTick(1);
  router.setDetailHost(std::nullopt);
  // Five calls but three changes: the repeated host and the repeated tick are silent, while
  // clearing the host counts.
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(router.homeTick(), 1);
}

}  // namespace
}  // namespace sarn::app
