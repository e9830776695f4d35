/*
 * Exercises the shield record kept for widgets, the Guardian switch, the stamping of notifications
 * and the reload counter. Most tests install a temporary brand first, because calls such as
 * current() and switchOn() without arguments find their store through the installed brand. Values
 * are then put into that store, some of them deliberately of the wrong type, and read back through
 * WidgetShieldState. Tests that depend on a calendar day also fix the time zone, since the day is
 * a local one.
 */
#include <SarnVPNKit/shared_keys.hpp>
#include <SarnVPNKit/shield.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace sarn::kit {
namespace {

using nlohmann::json;
using Kind = WidgetShieldState::Notice::Kind;
using test::InstalledBrand;
using test::ScopedTZ;
using test::utc;

TEST(WidgetShieldState, FlaggedCountResetsAfterLocalMidnight) {
  // POSIX zone strings count westwards, so "XXX-2" is two hours ahead of UTC and local midnight
  // falls at 22:00 UTC.
  ScopedTZ tz("XXX-2");
  InstalledBrand brand;
  const WidgetShieldState saved(true, 4, WidgetShieldState::Notice{Kind::flagged, "ads.example", utc(2024, 3, 10, 20)},
                                utc(2024, 3, 10, 21, 59));
  saved.save();
  const auto read = WidgetShieldState::current();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, saved);
  EXPECT_EQ(read->flagged(utc(2024, 3, 10, 21, 59, 59)), 4);
  // 22:00:01 UTC is 00:00:01 on 11 March locally, a day after the saved one, so the count reads as
  // 0. Two seconds earlier it was still 23:59:59 on the 10th and read as 4.
  EXPECT_EQ(read->flagged(utc(2024, 3, 10, 22, 0, 1)), 0);
  EXPECT_EQ(read->flaggedToday(), 4);  // the stored count itself is unchanged
}

TEST(WidgetShieldState, DecodingOfTheLatestNotice) {
  json doc = {{"enabled", true}, {"flaggedToday", 2}, {"day", "2024-03-10"}, {"at", 10}};
  auto noLatest = WidgetShieldState::fromJSON(doc);
  ASSERT_TRUE(noLatest);
  EXPECT_EQ(noLatest->latest(), std::nullopt);
  EXPECT_EQ(noLatest->day(), "2024-03-10");  // the stored day, not recomputed

  // An explicit null is accepted just like a missing notice.
  doc["latest"] = nullptr;
  EXPECT_TRUE(WidgetShieldState::fromJSON(doc));
  doc["latest"] = {{"kind", "unusual"}, {"host", "h.example"}, {"at", 9}};
  ASSERT_TRUE(WidgetShieldState::fromJSON(doc));
  EXPECT_EQ(WidgetShieldState::fromJSON(doc)->latest()->kind, Kind::unusual);
  // A kind that is not known fails the whole record, not just its notice, although the other
  // fields are still valid.
  doc["latest"]["kind"] = "suspicious";
  EXPECT_FALSE(WidgetShieldState::fromJSON(doc));
  doc["latest"] = {{"kind", "blocked"}, {"at", 9}};  // host required
  EXPECT_FALSE(WidgetShieldState::fromJSON(doc));

  InstalledBrand brand;
  doc["latest"] = {{"kind", "suspicious"}, {"host", "h"}, {"at", 9}};
  const std::string text = doc.dump();
  // The document is stored as bytes, the form a record is read from, so the result below comes
  // from the bad kind and not from the type of the stored value.
  brand.store()->setObject(Object(plist::Bytes(text.begin(), text.end())), WidgetShieldState::key);
  EXPECT_EQ(WidgetShieldState::current(), std::nullopt);
}

TEST(WidgetShieldState, FlaggedTodayCountsTodaysMarkers) {
  ScopedTZ tz("UTC0");
  InstalledBrand brand;
  const Date now = utc(2024, 5, 2, 12);
  EXPECT_EQ(WidgetShieldState::flaggedToday(now), 0);  // no markers
  const auto markers = [](plist::Dictionary d) { return Object(plist::Value(std::move(d))); };
  // Each marker maps a kind and a name to the day it was set. The three dated 2024-05-02 count
  // whatever their kind, and the one from the day before does not, which gives 3.
  brand.store()->setObject(markers({{"flagged|a", plist::Value("2024-05-02")},
                                    {"blocked|b", plist::Value("2024-05-02")},
                                    {"unusual|c", plist::Value("2024-05-02")},
                                    {"flagged|d", plist::Value("2024-05-01")}}),
                           "guardianNotifiedDay");
  EXPECT_EQ(WidgetShieldState::flaggedToday(now), 3);
  // One value that is not text spoils the whole dictionary: the result is 0 and not 1, although
  // "flagged|a" carries today's date.
  brand.store()->setObject(markers({{"flagged|a", plist::Value("2024-05-02")}, {"flagged|b", plist::Value(5)}}),
                           "guardianNotifiedDay");
  EXPECT_EQ(WidgetShieldState::flaggedToday(now), 0);
  brand.store()->setObject(Object("2024-05-02"), "guardianNotifiedDay");
  EXPECT_EQ(WidgetShieldState::flaggedToday(now), 0);
  EXPECT_EQ(WidgetShieldState::flaggedToday(now, nullptr), 0);
}

TEST(WidgetShieldState, SwitchOnUnlessAStoredBooleanSaysOtherwise) {
  InstalledBrand brand;
  EXPECT_TRUE(WidgetShieldState::switchOn());
  brand.store()->setBool(false, kit::SharedKeys::guardianEnabled.name);
  EXPECT_FALSE(WidgetShieldState::switchOn());
  brand.store()->setBool(true, kit::SharedKeys::guardianEnabled.name);
  EXPECT_TRUE(WidgetShieldState::switchOn());
  // Only a stored boolean can turn the switch off. The text "false" and the integer 0 below leave
  // it on, as does having no store at all.
  brand.store()->setObject(Object("false"), kit::SharedKeys::guardianEnabled.name);
  EXPECT_TRUE(WidgetShieldState::switchOn());
  brand.store()->setInteger(0, kit::SharedKeys::guardianEnabled.name);
  EXPECT_TRUE(WidgetShieldState::switchOn());
  EXPECT_TRUE(WidgetShieldState::switchOn(nullptr));
}

TEST(WidgetShieldState, WithoutAStoreNothingIsSavedAndNothingRead) {
  // The second argument gives the brand a shared directory that cannot be used, so there is no
  // store behind save() and current().
  InstalledBrand brand("tabs", false);
  WidgetShieldState(true, 1, std::nullopt, Date{1}).save();
  EXPECT_EQ(WidgetShieldState::current(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(brand.dir()));
}

TEST(ShieldNotification, DecorateStampsCategoryHostAndKindKeepingOtherUserInfo) {
  const struct {
    Kind kind;
    const char* category;
    const char* raw;
  } cases[] = {{Kind::blocked, "shield.blocked", "blocked"},
               {Kind::flagged, "shield.flagged", "flagged"},
               {Kind::unusual, "shield.unusual", "unusual"}};
  for (const auto& c : cases) {
    platform::NotificationContent content;
    content.threadIdentifier = "guardian";
    // The old host checks that decorate replaces an existing entry. With the unrelated one kept
    // and the kind added, three entries remain.
    content.userInfo = {{"other", "kept"}, {"shieldHost", "old.example"}};
    ShieldNotification::decorate(content, c.kind, "tracker.example");
    EXPECT_EQ(content.categoryIdentifier, c.category);
    EXPECT_EQ(content.userInfo.at("shieldHost"), "tracker.example");
    EXPECT_EQ(content.userInfo.at("shieldKind"), c.raw);
    EXPECT_EQ(content.userInfo.at("other"), "kept");
    EXPECT_EQ(content.userInfo.size(), 3u);
    EXPECT_EQ(content.threadIdentifier, "guardian");
    EXPECT_NE(ShieldNotification::category(c.kind), ShieldNotification::summaryCategory);
  }
}

TEST(SystemSurfaces, WidgetsOnlyForTabbedBrandsAndReloadsAreCounted) {
  {
    // The inner scope uninstalls this brand before the next one is installed.
    InstalledBrand drawer("drawer");
    EXPECT_FALSE(SystemSurfaces::brandWidgets());
    EXPECT_FALSE(SystemSurfaces::enabled());
  }
  // The capital letter is deliberate: the navigation value still counts as tabbed.
  InstalledBrand tabs("Tabs");
  EXPECT_TRUE(SystemSurfaces::enabled());
  int hooked = 0;
  // The hook holds a reference to a local variable, so it has to be cleared before the test
  // returns.
  SystemSurfaces::setReloadHook([&] { ++hooked; });
  // The counter is shared by the whole process and may already have moved, so the checks are
  // relative to this value.
  const auto before = SystemSurfaces::reloadCount();
  SystemSurfaces::reloadAll();
  SystemSurfaces::reloadAll();
  EXPECT_EQ(SystemSurfaces::reloadCount(), before + 2);
  EXPECT_EQ(hooked, 2);
  SystemSurfaces::setReloadHook(nullptr);
  // Without a hook the reload is still counted, so the counter reaches before + 3 while hooked
  // stays at 2.
  SystemSurfaces::reloadAll();
  EXPECT_EQ(SystemSurfaces::reloadCount(), before + 3);
  EXPECT_EQ(hooked, 2);
}

}  // namespace
}  // namespace sarn::kit
