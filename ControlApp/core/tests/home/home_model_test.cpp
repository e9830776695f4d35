// The home page's model over fakes: today's blocked count, the protection count's three
// conditions, the Guardian card, the session rows, and the actions (the number tile's second step
// on the main queue's manual time).
#include <sarnvpn/home/home_model.hpp>

#include <sarnvpn/testing/fake_home_policy.hpp>
#include <sarnvpn/testing/fake_services.hpp>
#include <sarnvpn/testing/fake_tunnel_control.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using testing::FakeGuardianCenter;
using testing::FakeHomePolicy;
using testing::FakeMacFirewall;
using testing::FakeTunnelControl;
using testing::ManualMainQueue;

// The three protection situations the tables run through; Home::up turns a value into fake states.
// Connected has the tunnel up and the firewall off, protectOnly the reverse, neither has both off.
enum class Up { connected, protectOnly, neither };
using Keys = std::map<std::string, std::string, std::less<>>;

// Wires a HomeModel to its fakes. The model is declared last, so it is built after the objects
// handed to it and destroyed before them. Its Guardian callback captures this, so a Home has to
// stay where it was constructed.
struct Home {
  platform::testing::TempDir tmp;
  kit::BrandRuntime brand;
  // The folder does not exist, so no translations load and the expectations can be written as
  // plain English texts.
  kit::Localizer texts{"/nonexistent", {"en"}};
  FakeTunnelControl tunnel;
  Navigation navigation;
  FakeGuardianCenter guardian;
  FakeMacFirewall firewall;
  ManualMainQueue queue;
  FakeHomePolicy policy;
  // Three states: unset, on and off. The model reads it through the callback when asked, so a test
  // can change it after construction.
  std::optional<bool> guardianEnabled;
  HomeModel model;

  // Extra keys come from the test, for example BrandProtectionName; the required ones are filled
  // in by withRequired.
  explicit Home(Keys keys = {})
      : brand(std::make_shared<platform::testing::MemoryBundleInfo>(withRequired(std::move(keys))),
              std::make_shared<platform::testing::FixedSharedDirectory>(tmp.path())),
        model({tunnel, navigation, guardian, firewall, queue, brand, texts, policy, [this] { return guardianEnabled; }}) {}

  static std::map<std::string, std::string, std::less<>> withRequired(std::map<std::string, std::string, std::less<>> keys) {
    // A map insert leaves existing keys alone, so a value passed in by a test wins over the
    // default here.
    keys.insert({{"BrandID", "x"}, {"BrandDisplayName", "SarnVPN"}, {"BrandAppGroup", "g"},
                 {"BrandTunnelBundleID", "t.sysext"}, {"BrandKeychainGroup", "k"}});
    return keys;
  }
  // The two counts differ (70 from the firewall, 12 from Guardian) so that a result shows its
  // source. Both are set even for neither, which proves that the model hides them rather than that
  // they were zero.
  void up(Up how) {
    tunnel.setState(how == Up::connected ? VpnState::connected() : VpnState::disconnected());
    firewall.set(how == Up::protectOnly, 70);
    guardian.setBlockedToday(12);
  }
};

// Connected takes Guardian's 12 even when the firewall protects too. In the other states the
// firewall's 70 counts if it is on, otherwise the result is 0; connecting does not yet count as
// connected.
TEST(HomeModel, BlockedTodayCount) {
  const struct {
    VpnState state;
    bool protectOnly;
    std::int64_t want;
  } cases[] = {
      {VpnState::connected(), false, 12}, {VpnState::connected(), true, 12},     {VpnState::disconnected(), true, 70},
      {VpnState::connecting(), true, 70}, {VpnState::error("x"), true, 70},      {VpnState::disconnected(), false, 0},
      {VpnState::connecting(), false, 0}, {VpnState::disconnecting(), false, 0},
  };
  for (const auto& c : cases) {
    // A fresh Home per case keeps one case's fake states out of the next.
    Home h;
    h.guardian.setBlockedToday(12);
    h.firewall.set(c.protectOnly, 70);
    h.tunnel.setState(c.state);
    EXPECT_EQ(h.model.blockedTodayCount(), c.want) << VpnState::name(c.state.kind) << " " << c.protectOnly;
  }
}

TEST(HomeModel, ProtectedCountNeedsProtectionScoringAndGuardian) {
  for (const Up up : {Up::connected, Up::protectOnly, Up::neither}) {
    for (const bool scoring : {true, false}) {
      // Unset is a case of its own here, since the model has to treat it differently from an
      // explicit false.
      for (const std::optional<bool> guardian : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        SCOPED_TRACE(std::to_string(int(up)) + " scoring " + std::to_string(scoring) + " guardian " +
                     (guardian ? std::to_string(*guardian) : "unset"));
        Home h;
        h.up(up);
        h.policy.scoring = scoring;
        h.guardianEnabled = guardian;
        // Comparing an empty optional with false yields "not equal", so an unset Guardian switch
        // counts as on and only an explicit false takes the count away.
        const bool present = up != Up::neither && scoring && guardian != false;
        EXPECT_EQ(h.model.protectedCount().has_value(), present);
        // -1 marks an absent count, which keeps it distinct from a real count of 0.
        EXPECT_EQ(h.model.protectedCount().value_or(-1), present ? (up == Up::connected ? 12 : 70) : -1);
        EXPECT_EQ(h.model.ringsInput().protectedCount, h.model.protectedCount());
      }
    }
  }
}

TEST(HomeModel, GuardianCardOnlyWithAProtectionName) {
  Home unnamed;
  unnamed.up(Up::connected);
  EXPECT_EQ(unnamed.model.protectionCard(), std::nullopt);
  EXPECT_FALSE(unnamed.model.ringsInput().hasProtectionCard);
  const struct {
    Up up;
    // While protected the card takes the same source as the blocked count: 12 connected, 70 by the
    // firewall. With neither it stays visible but inactive, with 0 although the fakes hold
    // numbers.
    HomeModel::CardArgs want;
  } cases[] = {{Up::connected, {true, 12}}, {Up::protectOnly, {true, 70}}, {Up::neither, {false, 0}}};
  for (const auto& c : cases) {
    Home h(Keys{{"BrandProtectionName", "Shield+"}});
    h.up(c.up);
    h.guardianEnabled = false;  // the card stays with Guardian off
    EXPECT_EQ(h.model.protectionCard(), c.want) << int(c.up);
    EXPECT_TRUE(h.model.ringsInput().hasProtectionCard);
    EXPECT_EQ(h.model.rings().protectionRow, std::nullopt) << "the card replaces the row";
  }
}

TEST(HomeModel, SessionRows) {
  using Row = HomeModel::SessionRow;
  // A fixed present moment, passed into sessionRows, makes the elapsed time exact.
  const platform::Date now = platform::Date::fromUnix(1'800'000'000);
  {
    Home h(Keys{{"BrandProtectionName", "Shield+"}});
    h.guardian.setBlockedToday(1234567);
    TunnelFields f;
    f.state = VpnState::connected();
    // 125 seconds are 2 minutes and 5 seconds, hence "2:05" below.
    f.connectedSince = now.adding(-125);
    f.downRate = "1.2 MB/s";
    // An empty rate shows as an en dash, so the row keeps its place.
    f.upRate = "";
    // Sizes use steps of 1024: 12345678 / 1048576 is about 11.77, shown as "11.8 MB". Zero bytes
    // sent read "Zero KB".
    f.sessionRx = 12345678;
    f.sessionTx = 0;
    h.tunnel.set(f);
    EXPECT_TRUE(h.model.showsSessionPanel());
    EXPECT_EQ(h.model.sessionTitle(), "Session");
    // The order matters as well as the texts: clock, rates, totals, then protection. The blocked
    // count is printed without digit grouping.
    EXPECT_EQ(h.model.sessionRows(now), (std::vector<Row>{
                                            {"clock", "Connected for", "2:05", true, true},
                                            {"arrow.down", "Download", "1.2 MB/s", true, false},
                                            {"arrow.up", "Upload", "\u2013", true, false},
                                            {"arrow.down.circle", "Received", "11.8 MB", true, false},
                                            {"arrow.up.circle", "Sent", "Zero KB", true, false},
                                            {"checkmark.shield", "Shield+", "1234567 blocked today", false, false},
                                        }));
  }
  {
    Home h;
    TunnelFields f;
    f.state = VpnState::connected();
    // The largest 64-bit count must neither overflow nor turn negative: 2^64 - 1 over 2^60 rounds
    // to 16 EB.
    f.sessionRx = std::numeric_limits<std::uint64_t>::max();
    h.tunnel.set(f);
    const auto rows = h.model.sessionRows(now);
    // An ASSERT, because the lines below index into the rows. Without the clock row, index 0 is
    // Download and index 2 is Received.
    ASSERT_EQ(rows.size(), 4u) << "no clock without a date, no protection row without a name";
    EXPECT_EQ(rows[0].value, "\u2013");
    EXPECT_EQ(rows[2].value, "16 EB");
  }
  Home idle;
  EXPECT_FALSE(idle.model.showsSessionPanel());
  for (const VpnState& s : {VpnState::connecting(), VpnState::disconnecting(), VpnState::error("x")}) {
    idle.tunnel.setState(s);
    EXPECT_FALSE(idle.model.showsSessionPanel());
  }
}

// Fractions are cut, not rounded (0.9 gives "0:00"). Hours appear from 3600 on: 3725 is 1 h, 2
// min, 5 s. They do not roll over into days, so 360000 gives "100:00:00". Negative and NaN input
// reads as zero.
TEST(HomeModel, ConnectedClock) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00"},        {0.9, "0:00"},       {59, "0:59"},         {60, "1:00"},        {3599, "59:59"},
               {3600, "1:00:00"},  {3725, "1:02:05"},   {86399, "23:59:59"},  {360000, "100:00:00"}, {-5, "0:00"},
               {std::numeric_limits<double>::quiet_NaN(), "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(HomeModel::connectedClock(c.seconds), c.text) << c.seconds;
}

TEST(HomeModel, Actions) {
  Home h;
  h.model.toggle();
  EXPECT_EQ(h.tunnel.toggles, 1);
  h.model.regionPicked("de");
  EXPECT_EQ(h.tunnel.regions, (std::vector<std::string>{"de"}));

  // Set beforehand to show that openData clears a leftover request for the number page.
  h.navigation.setEsimOpenNumber(true);
  h.model.openData();
  EXPECT_EQ(h.navigation.page(), Page::esim);
  EXPECT_FALSE(h.navigation.esimOpenNumber());

  // Back to the home page first, so that the page check after openNumber proves a new navigation.
  h.navigation.setPage(Page::home);
  h.model.openNumber();
  EXPECT_EQ(h.navigation.page(), Page::esim);
  EXPECT_FALSE(h.navigation.esimOpenNumber()) << "not at once";
  // One millisecond short of the delay; the next advance adds up to 350 ms and lets the queued
  // step run. No real time passes.
  h.queue.advance(std::chrono::milliseconds(349));
  EXPECT_FALSE(h.navigation.esimOpenNumber());
  h.queue.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.navigation.esimOpenNumber()) << "0.35 s later";

  // Both protection actions lead to the same page; seeAllProtection also asks for its traffic
  // part, while openProtection leaves that flag off.
  h.model.openProtection();
  EXPECT_EQ(h.navigation.page(), Page::protection);
  EXPECT_FALSE(h.navigation.protectionTraffic());
  h.navigation.setPage(Page::home);
  h.model.seeAllProtection();
  EXPECT_TRUE(h.navigation.protectionTraffic());
  EXPECT_EQ(h.navigation.page(), Page::protection);
}

}  // namespace
}  // namespace sarn::app
