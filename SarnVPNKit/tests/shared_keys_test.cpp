/*
 * Checks that one SharedSettings snapshot gives the same values as reading the keys singly from a
 * SharedDefaults store. Values go in through one store object and are read back through a second
 * one opened on the same directory and group name, so a result has to pass through what the two
 * share. The table test gives each case its own directory, while the tests of later writes use the
 * fixture's pair of stores. The last test needs no store: it sets fields on a snapshot and checks
 * what the snapshot derives from them.
 */
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sarn::kit {
namespace {

using platform::testing::TempDir;

class SharedSettingsTest : public ::testing::Test {
 protected:
  // Declared before the stores because members are built in this order and destroyed in reverse:
  // both stores need the path when they are created, and the directory outlives them.
  TempDir dir{"sarn-shared-keys"};
  std::unique_ptr<SharedDefaults> store = SharedDefaults::create(dir.path(), "group.test");
  // A second store over the same file stands for another process.
  std::unique_ptr<SharedDefaults> other = SharedDefaults::create(dir.path(), "group.test");
};

// What each key's value reads as in the snapshot: the store's own conversions, the key's fallback
// where it is absent or has no form of the key's type, and the Guardian switch strictly a Bool.
TEST_F(SharedSettingsTest, EachKeyReadsAsItsTypeWithItsFallback) {
  // A case pairs a write with the edits it should cause on a default SharedSettings. A key whose
  // stored value has to fall back is therefore simply not mentioned in want.
  struct Case {
    const char* what;
    std::function<void(SharedDefaults&)> write;
    std::function<void(SharedSettings&)> want;  // applied to the fallbacks
  };
  // One of the writers below captures this by reference, so it has to stay in scope until the loop
  // over the cases has finished.
  const plist::Bytes bytes{1, 2, 3};
  const std::vector<Case> cases{
      {"nothing stored", [](SharedDefaults&) {}, [](SharedSettings&) {}},
      {"native values",
       [](SharedDefaults& d) {
         d.setObjects({{SharedKeys::tunnelHeartbeat.name, Object(1.8e9)},
                       {SharedKeys::socksPort.name, Object(2000)},
                       {SharedKeys::routeMode.name, Object("apps")},
                       {SharedKeys::protectOnly.name, Object(true)},
                       {SharedKeys::guardianEnabled.name, Object(false)},
                       {SharedKeys::guardianUserRules.name, Object(R"({"allow":["a.example"]})")}});
       },
       [](SharedSettings& s) {
         s.tunnelHeartbeat = 1.8e9;
         s.socksPort = 2000;
         s.routeMode = "apps";
         s.protectOnly = true;
         s.guardianEnabled = false;
         s.guardianUserRules = R"({"allow":["a.example"]})";
       }},
      {"texts that read as numbers and flags",
       [](SharedDefaults& d) {
         // Texts are converted to the key's type: "12.5" becomes the double 12.5, "1080" the
         // integer 1080 and "YES" true.
         d.setObjects({{SharedKeys::tunnelHeartbeat.name, Object("12.5")},
                       {SharedKeys::socksPort.name, Object("1080")},
                       {SharedKeys::protectOnly.name, Object("YES")}});
       },
       [](SharedSettings& s) {
         s.tunnelHeartbeat = 12.5;
         s.socksPort = 1080;
         s.protectOnly = true;
       }},
      {"numbers of the other kind, a number as the mode",
       [](SharedDefaults& d) {
         // The integer 7 reads as a double, 1080.9 loses its fraction and gives 1080, and the
         // number 5 becomes the text "5". The 0 for protectOnly reads as false, which equals the
         // fallback, so want does not list it.
         d.setObjects({{SharedKeys::tunnelHeartbeat.name, Object(7)},
                       {SharedKeys::socksPort.name, Object(1080.9)},
                       {SharedKeys::routeMode.name, Object(5)},
                       {SharedKeys::protectOnly.name, Object(0)}});
       },
       [](SharedSettings& s) {
         s.tunnelHeartbeat = 7;
         s.socksPort = 1080;
         s.routeMode = "5";
       }},
      {"the Guardian switch as 0: still on",
       [](SharedDefaults& d) { d.setInteger(0, SharedKeys::guardianEnabled.name); }, [](SharedSettings&) {}},
      {"the Guardian switch as a text", [](SharedDefaults& d) { d.setObject(Object("false"), SharedKeys::guardianEnabled.name); },
       [](SharedSettings&) {}},
      {"values without a text or number form",
       [&](SharedDefaults& d) {
         // A data value has no number, flag or text form, so these five keys read as if they were
         // absent.
         d.setObjects({{SharedKeys::tunnelHeartbeat.name, Object(bytes)},
                       {SharedKeys::socksPort.name, Object(bytes)},
                       {SharedKeys::routeMode.name, Object(bytes)},
                       {SharedKeys::protectOnly.name, Object(bytes)},
                       {SharedKeys::guardianUserRules.name, Object(bytes)}});
       },
       [](SharedSettings&) {}},
      {"a text that is no number", [](SharedDefaults& d) { d.setObject(Object("1085 "), SharedKeys::socksPort.name); },
       [](SharedSettings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case keeps keys written by an earlier case from hiding a missing
    // fallback in a later one.
    TempDir own{"sarn-shared-keys-case"};
    const auto writer = SharedDefaults::create(own.path(), "group.test");
    const auto reader = SharedDefaults::create(own.path(), "group.test");
    c.write(*writer);
    SharedSettings want;
    c.want(want);
    // The reader was opened before the write, so the snapshot has to pick up a change made after
    // its store was created.
    const auto got = SharedSettings::read(reader.get());
    EXPECT_EQ(got.tunnelHeartbeat, want.tunnelHeartbeat);
    EXPECT_EQ(got.socksPort, want.socksPort);
    EXPECT_EQ(got.routeMode, want.routeMode);
    EXPECT_EQ(got.protectOnly, want.protectOnly);
    EXPECT_EQ(got.guardianEnabled, want.guardianEnabled);
    EXPECT_EQ(got.guardianUserRules, want.guardianUserRules);
    // The same as each key's own typed read, as readers took them one by one.
    EXPECT_EQ(got.tunnelHeartbeat, reader->doubleForKey(SharedKeys::tunnelHeartbeat.name));
    EXPECT_EQ(got.socksPort, reader->integerForKey(SharedKeys::socksPort.name));
    // The Guardian switch has no such comparison: boolForKey gives false for an absent key, as the
    // "nothing stored" case shows here, while the switch falls back to true.
    EXPECT_EQ(got.protectOnly, reader->boolForKey(SharedKeys::protectOnly.name));
    // stringForKey returns no value for an absent key, so the fallback mode has to be supplied
    // here; the number and flag reads already return the fallback themselves.
    EXPECT_EQ(got.routeMode, reader->stringForKey(SharedKeys::routeMode.name).value_or(std::string(kRouteModeAll)));
  }
}

TEST_F(SharedSettingsTest, NoStoreGivesTheFallbacks) {
  const auto s = SharedSettings::read(nullptr);
  EXPECT_EQ(s, SharedSettings{});
  // Comparing with SharedSettings{} would hold whatever the defaults were, so the values are also
  // spelled out one by one.
  EXPECT_EQ(s.tunnelHeartbeat, 0);
  EXPECT_EQ(s.socksPort, 0);
  EXPECT_EQ(s.routeMode, kRouteModeAll);
  EXPECT_FALSE(s.protectOnly);
  EXPECT_TRUE(s.guardianEnabled);
  EXPECT_EQ(s.guardianUserRules, "");
}

// The heartbeat stamped as a figure wins over the one in the settings file, as the single reads
// see it; another process's later write is seen by the next snapshot.
TEST_F(SharedSettingsTest, SeesFiguresAndAnotherProcesssLaterWrites) {
  other->setDouble(100, SharedKeys::tunnelHeartbeat.name);
  // Both forms of the heartbeat are now present, 100 as a plain value and 250 as a figure, and the
  // snapshot has to return 250.
  other->setFigures({{SharedKeys::tunnelHeartbeat.name, Object(250.0)}});
  EXPECT_EQ(SharedSettings::read(store.get()).tunnelHeartbeat, 250);
  other->setObject(Object("apps"), SharedKeys::routeMode.name);
  other->setBool(true, SharedKeys::protectOnly.name);
  const auto s = SharedSettings::read(store.get());
  EXPECT_EQ(s.routeMode, "apps");
  EXPECT_TRUE(s.protectOnly);
  // Removing the key brings back the fallback mode; the "apps" that this store has already read
  // must not linger.
  other->removeObjectForKey(SharedKeys::routeMode.name);
  EXPECT_EQ(SharedSettings::read(store.get()).routeMode, kRouteModeAll);
}

TEST_F(SharedSettingsTest, TunnelUpAndAppRoutingFromTheSnapshot) {
  const double now = 1.8e9;
  // The tunnel counts as up while the beat is less than 45 seconds old: 44.9 is up and exactly 45
  // is not. A beat 300 seconds ahead of now still counts as up, and 0, the fallback for a missing
  // beat, counts as down.
  const std::vector<std::pair<double, bool>> beats{{now - 44.9, true}, {now - 45, false}, {now + 300, true}, {0, false}};
  for (const auto& [beat, up] : beats) {
    SharedSettings s;
    s.tunnelHeartbeat = beat;
    EXPECT_EQ(s.tunnelUp(now), up) << beat;
  }
  // The mode has to match "apps" exactly: another case or a trailing space means no app routing.
  const std::vector<std::pair<std::string, bool>> modes{{"apps", true}, {"APPS", false}, {"all", false}, {"", false}, {"apps ", false}};
  for (const auto& [mode, apps] : modes) {
    SharedSettings s;
    s.routeMode = mode;
    EXPECT_EQ(s.routesApps(), apps) << mode;
  }
}

}  // namespace
}  // namespace sarn::kit
