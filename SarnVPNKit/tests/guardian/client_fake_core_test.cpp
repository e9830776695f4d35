// SarnSocketClient's Guardian calls against the scripted core, for what the real core cannot show:
// null replies, the order of arguments, the rules document sent back, and one release per string.
#include "SarnVPNKit/guardian/profile_store.hpp"
#include "SarnVPNKit/sarn_socket_client.hpp"

#include "../test_support.hpp"

#include "../fake_core.hpp"

#include <gtest/gtest.h>

namespace {

using namespace sarn::kit;
using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Every test starts from a reset script and ends with the string accounting in TearDown, so a leak
// or double release fails the test that caused it, even if its own expectations hold.
class GuardianCalls : public ::testing::Test {
 protected:
  void SetUp() override { fakecore::reset(); }
  void TearDown() override {
    // The checks come before reset() so that they see what the test itself left behind.
    EXPECT_EQ(fakecore::live_strings(), 0u) << "a string was not released";
    EXPECT_EQ(fakecore::state().bad_releases, 0u) << "a string was released twice or was not the core's";
    EXPECT_EQ(fakecore::state().released, fakecore::state().handed_out);
    fakecore::reset();
  }
  const SarnSocketClient& client = SarnSocketClient::shared();
  // Bound when the fixture is constructed, before SetUp resets the core, so it relies on state()
  // giving the same object after a reset.
  fakecore::State& core = fakecore::state();
};

// No reply is scripted, so every text function returns null. Text getters and setters turn that
// into "", the notes into an empty JSON array, and the parsed calls into their empty() values. The
// final count of zero shows that no string was allocated on the way.
TEST_F(GuardianCalls, NullRepliesGiveTheDefaults) {
  EXPECT_EQ(client.drainNotesJSON(), "[]");
  EXPECT_EQ(client.flows(), GuardianFlows::empty());
  EXPECT_EQ(client.guardianSnapshot(), GuardianSnapshot::empty());
  EXPECT_EQ(client.flowsJSON(), "");
  EXPECT_EQ(client.blockStatsJSON(), "");
  EXPECT_EQ(client.userRulesJSON(), "");
  EXPECT_EQ(client.setBlocklist("{}"), "");
  EXPECT_EQ(client.setUserRule("a", "deny"), "");
  EXPECT_EQ(client.setUserRules("{}"), "");
  EXPECT_EQ(client.setAutoRules(R"({"rules":[]})"), "");
  EXPECT_EQ(core.handed_out, 0u);
}

TEST_F(GuardianCalls, NotesAndFlowsReplies) {
  struct Case {
    std::optional<std::string> reply;
    std::string want;
  } notes[] = {{"[]", "[]"}, {"", "[]"}, {R"([{"type":"caps","payload":{"acked":true}}])", R"([{"type":"caps","payload":{"acked":true}}])"}};
  // An empty text becomes "[]" just like a null reply, while a text with notes comes back
  // unchanged.
  for (const auto& c : notes) {
    core.replies["ss_drain_notes"] = c.reply;
    EXPECT_EQ(client.drainNotesJSON(), c.want);
  }

  // The origins key makes no difference to the result, and fields absent from the JSON keep the
  // defaults of a fresh GuardianFlow.
  core.replies["ss_get_flows"] = R"({"since_secs":60,"flows":[{"host":"a.test","bytes_up":5,"origins":["x"]}]})";
  GuardianFlow a;
  a.host = "a.test";
  a.bytesUp = 5;
  EXPECT_EQ(client.flows(), (GuardianFlows{60, {a}}));
  // One bad flow voids the whole document: the third text has a valid since_secs of 60, yet its
  // flow without a host gives empty() and not a table of 60 seconds with no flows. A host that is
  // a number does the same.
  for (const char* unreadable : {"", "nonsense", R"({"since_secs":60,"flows":[{"bytes_up":5}]})", R"({"flows":[{"host":1}]})"}) {
    core.replies["ss_get_flows"] = unreadable;
    EXPECT_EQ(client.flows(), GuardianFlows::empty()) << unreadable;
  }
}

TEST_F(GuardianCalls, SnapshotFromStatisticsThenRules) {
  core.replies["ss_get_block_stats"] =
      R"({"enabled":true,"armed":true,"blocked_total":2,"by_category":{"user":2},"recent":[{"host":"b.test","port":443,"category":"user","secs_ago":1,"refused":true}]})";
  core.replies["ss_get_user_rules"] = R"({"allow":[],"deny":["b.test"]})";
  const auto s = client.guardianSnapshot();
  // The first reply supplies the flags, total, categories and events, the second the allow and
  // deny lists. Event fields that the JSON leaves out are expected as nullopt and 0.
  EXPECT_EQ(s, GuardianSnapshot(true, true, 2, {{"user", 2}}, {GuardianEvent{"b.test", 443, "user", 1, std::nullopt, 0, true}},
                                {}, {"b.test"}));
  // Each function is called once, statistics first. Swapping the two reads would fail here.
  EXPECT_EQ(core.calls, (Calls{{"ss_get_block_stats", {}}, {"ss_get_user_rules", {}}}));
}

// The setter replaces the whole rules document, so the client reads the current one, changes only
// categories_off and sends it back. The old value 9 must not survive, and both lists must.
TEST_F(GuardianCalls, CategoriesOffSendsTheRulesJustRead) {
  core.replies["ss_get_user_rules"] = R"({"allow":["a.test"],"deny":["b.test"],"categories_off":9})";
  core.replies["ss_set_user_rules"] = "ok:1:1";
  // Only the low 16 bits of the mask are sent: (1 << 16) + 3 is 65539 and becomes 3, and -1 has
  // all bits set and becomes 65535. The sent text is compared byte for byte, so its alphabetical
  // key order matters too.
  struct Case {
    std::int64_t mask;
    std::string sent;
  } cases[] = {
      {(1 << 16) + 3, R"({"allow":["a.test"],"categories_off":3,"deny":["b.test"]})"},
      {-1, R"({"allow":["a.test"],"categories_off":65535,"deny":["b.test"]})"},
      {0, R"({"allow":["a.test"],"categories_off":0,"deny":["b.test"]})"},
  };
  for (const auto& c : cases) {
    // Drops the calls of the previous case, so that the comparison sees one read and one write.
    core.calls.clear();
    EXPECT_EQ(client.setCategoriesOff(c.mask), "ok:1:1");
    EXPECT_EQ(core.calls, (Calls{{"ss_get_user_rules", {}}, {"ss_set_user_rules", {c.sent}}}));
  }
  // Rules that do not read: an object with the mask alone; a null reply from the setter is empty.
  for (std::optional<std::string> rules : {std::optional<std::string>("[1]"), std::optional<std::string>("x"), std::optional<std::string>()}) {
    core.replies["ss_get_user_rules"] = rules;
    core.replies["ss_set_user_rules"] = std::nullopt;
    core.calls.clear();
    EXPECT_EQ(client.setCategoriesOff(5), "");
    // The write still happens when the read gave nothing usable, so the mask takes effect but no
    // lists are sent with it.
    EXPECT_EQ(core.calls, (Calls{{"ss_get_user_rules", {}}, {"ss_set_user_rules", {R"({"categories_off":5})"}}}));
  }
}

TEST_F(GuardianCalls, ArgumentsReachTheCoreInOrder) {
  core.replies["ss_set_user_rule"] = "ok:deny";
  core.replies["ss_set_blocklist"] = "ok:1:0:0";
  core.replies["ss_set_auto_rules"] = "err:bad json: x";
  core.replies["ss_set_user_rules"] = "ok:0:0";
  EXPECT_EQ(client.setUserRule("2001:db8::1", "deny"), "ok:deny");
  EXPECT_EQ(client.setBlocklist(R"(["ads.test"])"), "ok:1:0:0");
  EXPECT_EQ(client.setAutoRules("{"), "err:bad json: x");
  // The view holds seven characters: two braces, a NUL and "tail". The core takes a C string, so
  // the recorded argument ends at the NUL and is "{}".
  EXPECT_EQ(client.setUserRules(std::string_view("{}\0tail", 7)), "ok:0:0");
  client.setBlockingEnabled(true);
  client.setBlockingEnabled(false);
  client.clearBlockHistory();
  client.clearFlows();
  client.setApp("sarnvpn");
  // The whole sequence is compared, so an extra, missing or reordered call fails as well as a
  // swapped argument. The two blocking calls show true and false arriving as 1 and 0.
  EXPECT_EQ(core.calls, (Calls{{"ss_set_user_rule", {"2001:db8::1", "deny"}},
                               {"ss_set_blocklist", {R"(["ads.test"])"}},
                               {"ss_set_auto_rules", {"{"}},
                               {"ss_set_user_rules", {"{}"}},
                               {"ss_set_blocking_enabled", {"1"}},
                               {"ss_set_blocking_enabled", {"0"}},
                               {"ss_clear_block_history", {}},
                               {"ss_clear_flows", {}},
                               {"ss_set_app", {"sarnvpn"}}}));
}

// The bytes FF and C0 cannot stand in UTF-8 here. Each is replaced by U+FFFD, whose encoding is EF
// BF BD, and the rest of the document is still read instead of being thrown away.
TEST_F(GuardianCalls, RepliesAreRepairedAndReleasedOnce) {
  core.replies["ss_get_block_stats"] = "{\"recent\":[{\"host\":\"a\xff.test\"}]}";
  core.replies["ss_get_user_rules"] = "{\"allow\":[\"x\xC0\"],\"deny\":[]}";
  const auto s = client.guardianSnapshot();
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].host, "a\xEF\xBF\xBD.test");
  EXPECT_EQ(s.allow, std::vector<std::string>{"x\xEF\xBF\xBD"});
  core.replies["ss_set_user_rules"] = "ok:1:0";
  EXPECT_EQ(client.setCategoriesOff(1), "ok:1:0");  // the repaired text encodes
  // Two strings for the snapshot, then two for setCategoriesOff, which reads the rules again and
  // gets the setter's reply.
  EXPECT_EQ(core.handed_out, 4u);
}

// Only a JSON true under "loaded" counts as a map. The number 1, the string "true", a missing key,
// a non-object and unreadable text all give false.
TEST_F(GuardianCalls, GeoStateThatDoesNotReadIsNoMap) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false},           {"not json", false},        {"[]", false},
      {"{}", false},         {R"({"loaded":1})", false}, {R"({"loaded":"true"})", false},
      {R"({"loaded":false})", false}, {R"({"loaded":true,"v4":3})", true}};
  for (const auto& [reply, loaded] : cases) {
    core.replies["ss_geo_info"] = reply;
    EXPECT_EQ(client.geoLoaded(), loaded) << reply.value_or("<null>");
  }
  core.calls.clear();
  core.replies["ss_set_profile"] = std::nullopt;
  EXPECT_EQ(client.setProfile("a", "domains", "x"), "");
  client.clearGeo();
  core.replies["ss_set_geo"] = "-1";
  EXPECT_EQ(client.setGeo("SSGEO1"), -1);
  // The second argument of ss_set_geo is the byte length: "SSGEO1" has 6. Clearing the map goes
  // through the same function with a null pointer and length 0.
  EXPECT_EQ(core.calls, (Calls{{"ss_set_profile", {"a", "domains", "x"}}, {"ss_set_geo", {"<null>", "0"}},
                               {"ss_set_geo", {"SSGEO1", "6"}}}));
  core.calls.clear();
}

TEST_F(GuardianCalls, WithTheMapLoadedAPlaceCostsOneCcCallAndNoFile) {
  sarn::kit::test::InstalledBrand brand;
  // Both entries are of kind "ranges". The first carries no country list, the second names DE and
  // FR.
  GuardianProfileStore::setCatalogue(GuardianProfileCatalogue{
      {{"country:de", "DE", "ranges"},
       {"region:x", "X", "ranges", 0, std::nullopt, std::nullopt, std::vector<std::string>{"DE", "FR"}}},
      {}});
  GuardianProfileStore::setEnabled({"country:de", "region:x"});
  // The loaded map is what lets the client send these entries as "cc" calls.
  core.replies["ss_geo_info"] = R"({"loaded":true})";
  core.replies["ss_set_profile"] = "ok:1:0";
  EXPECT_TRUE(client.syncProfiles(true).empty());
  // Questions about the map are left out, because how often the client asks is not part of what is
  // checked.
  Calls profileCalls;
  for (const auto& c : core.calls)
    if (c.first != "ss_geo_info") profileCalls.push_back(c);
  // An entry without a list sends an empty third argument, and the region's two codes are joined
  // with a comma in one call.
  EXPECT_EQ(profileCalls, (Calls{{"ss_set_profile", {"country:de", "cc", ""}}, {"ss_set_profile", {"region:x", "cc", "DE,FR"}}}));
}

}  // namespace
