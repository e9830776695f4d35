// User allow/deny rules, the one-time initialisation, publishing, and automatic rules.
#include "policy_test_util.hpp"

#include "runtime/clock.hpp"
#include "sarnsocket/ctl.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace ss::blocklist {
namespace {

using ss::testing::PolicyTest;
using ss::testing::stats;
using ::testing::StartsWith;

class UserRulesTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // Counts publishes, which lets the tests tell an edit that is passed on from one that is
    // refused or only initialises.
    set_publish_hook([this] { ++published; });
  }
  // Atomic because ConcurrentEditsAreNotLost makes edits, and so publishes, from four threads.
  std::atomic<int> published{0};
};

TEST_F(UserRulesTest, SetOneRule) {
  set_blocking_enabled(true);
  // The host is normalised first: "*." is dropped and the case folded, so "ads.example" is stored
  // and covers its subdomains.
  EXPECT_EQ(set_user_rule("*.Ads.Example", "deny"), "ok:deny");
  EXPECT_EQ(user_rules().deny, std::vector<std::string>{"ads.example"});
  EXPECT_TRUE(blocked("x.ads.example", 443));
  EXPECT_EQ(stats()["recent"][0]["category"], "user");
  EXPECT_EQ(published, 1);
}

TEST_F(UserRulesTest, VerdictsMoveAHostBetweenLists) {
  EXPECT_EQ(set_user_rule("h.example", "allow"), "ok:allow");
  EXPECT_EQ(user_rules_json(), R"({"allow":["h.example"],"deny":[]})");
  EXPECT_EQ(set_user_rule("h.example", "deny"), "ok:deny");
  EXPECT_EQ(user_rules_json(), R"({"allow":[],"deny":["h.example"]})");
  EXPECT_EQ(set_user_rule("H.example", "clear"), "ok:clear");
  EXPECT_EQ(user_rules_json(), R"({"allow":[],"deny":[]})");
  // Clearing a host that is in neither list is a success, not an error.
  EXPECT_EQ(set_user_rule("never.example", "clear"), "ok:clear");
  EXPECT_EQ(published, 4);  // "clear" publishes too
}

TEST_F(UserRulesTest, Errors) {
  ASSERT_EQ(set_user_rule("keep.example", "deny"), "ok:deny");
  int before = published;
  // Verdicts are compared exactly, so "Deny" is unknown. A no-break space inside a host counts as
  // a blank, and 254 characters are already too many.
  struct Case {
    std::string host, verdict, result;
  } cases[] = {
      {"", "deny", "err:bad host"},
      {"   ", "allow", "err:bad host"},
      {"*.", "deny", "err:bad host"},
      {std::string(256, 'a'), "deny", "err:bad host"},
      {std::string(254, 'a'), "deny", "err:bad host"},
      {"a b", "deny", "err:bad host"},
      {"a\u00a0b", "deny", "err:bad host"},
      {"ok.example", "Deny", "err:unknown verdict 'Deny'"},
      {"ok.example", "", "err:unknown verdict ''"},
      {"keep.example", "block", "err:unknown verdict 'block'"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_user_rule(c.host, c.verdict), c.result) << c.host << "/" << c.verdict;
  EXPECT_EQ(set_user_rule(std::string(253, 'a'), "clear"), "ok:clear");
  // 253 characters is the longest host taken, and that call accounts for the one new publish; none
  // of the refused calls made one.
  EXPECT_EQ(published, before + 1);
  EXPECT_EQ(user_rules().deny, std::vector<std::string>{"keep.example"});  // the unknown verdict kept it
}

TEST_F(UserRulesTest, FullLists) {
  for (const char* verdict : {"deny", "allow"}) {
    reset();
    std::vector<std::string> hosts;
    for (int i = 0; i < 500; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
    nlohmann::json doc = nlohmann::json::object();
    doc[verdict] = hosts;
    // The result gives the allow count first and then the deny count.
    ASSERT_EQ(set_user_rules(doc.dump()), std::string(verdict) == "deny" ? "ok:0:500" : "ok:500:0");
    EXPECT_EQ(set_user_rule("new.example", verdict), "err:" + std::string(verdict) + " list full");
    // A host already in the list is taken out before it is added again, so this works even at 500
    // entries, where a new host is refused.
    EXPECT_EQ(set_user_rule("h7.example", verdict), "ok:" + std::string(verdict));
    auto r = user_rules();
    const auto& list = std::string(verdict) == "deny" ? r.deny : r.allow;
    EXPECT_EQ(list.size(), 500u);
    EXPECT_EQ(list.back(), "h7.example");  // moved to the end
    // The other list still takes a full list's host.
    const char* other = std::string(verdict) == "deny" ? "allow" : "deny";
    EXPECT_EQ(set_user_rule("h1.example", other), "ok:" + std::string(other));
  }
}

TEST_F(UserRulesTest, ReplaceBothLists) {
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("a" + std::to_string(i) + ".example");
  // Only the first 500 of the 600 entries are kept, so the last one is a499.
  EXPECT_EQ(set_user_rules(nlohmann::json{{"allow", many}, {"deny", {"d.example"}}}.dump()), "ok:500:1");
  EXPECT_EQ(user_rules().allow.back(), "a499.example");
  // Empty, blank and non-string entries are dropped, but duplicates stay and count, which makes
  // three.
  EXPECT_EQ(set_user_rules(R"({"allow":["A.example","",7," ","dup.example","dup.example"],"deny":[]})"), "ok:3:0");
  EXPECT_EQ(user_rules_json(), R"({"allow":["a.example","dup.example","dup.example"],"deny":[]})");
  EXPECT_EQ(published, 2);
  // Texts the entry grammar refuses stay in the rules but match nothing.
  EXPECT_EQ(set_user_rules(R"({"deny":["bad host", "10.0.0.0/8", "=exact.example"]})"), "ok:0:3");
  set_blocking_enabled(true);
  // Entries use the list grammar: a network matches addresses inside it, and "=" limits a name to
  // itself without its subdomains.
  EXPECT_TRUE(blocked("10.1.1.1", 1));
  EXPECT_TRUE(blocked("exact.example", 1));
  EXPECT_FALSE(blocked("a.exact.example", 1));
}

TEST_F(UserRulesTest, ParseErrorChangesNothing) {
  ASSERT_EQ(set_user_rules(R"({"deny":["d.example"],"categories_off":5})"), "ok:0:1");
  // Taken after the good document, so any publish by the broken one would show.
  int before = published;
  EXPECT_THAT(set_user_rules("{nope"), StartsWith("err:parse: "));
  EXPECT_EQ(user_rules().deny, std::vector<std::string>{"d.example"});
  EXPECT_EQ(categories_off(), 5);
  EXPECT_EQ(published, before);
  // A document that is not an object empties both lists.
  EXPECT_EQ(set_user_rules("[1,2]"), "ok:0:0");
}

TEST_F(UserRulesTest, CategoriesOff) {
  // Only the low 16 bits are kept: 65537 - 65536 = 1.
  EXPECT_EQ(set_user_rules(R"({"categories_off":65537})"), "ok:0:0");
  EXPECT_EQ(categories_off(), 1);
  // A missing, negative, fractional or text value leaves the previous setting, while the lists are
  // still replaced by empty ones. An explicit 0 below is a real value and clears it.
  for (const char* doc : {R"({})", R"({"categories_off":-1})", R"({"categories_off":2.5})", R"({"categories_off":"3"})"}) {
    EXPECT_EQ(set_user_rules(doc), "ok:0:0");
    EXPECT_EQ(categories_off(), 1) << doc;
  }
  EXPECT_EQ(set_user_rules(R"({"categories_off":0})"), "ok:0:0");
  EXPECT_EQ(categories_off(), 0);
}

TEST_F(UserRulesTest, OneTimeInitialisation) {
  // Neither this query nor snapshot() initialises the rules; user_rules_json() is the first call
  // here that does.
  EXPECT_FALSE(user_rules_ready());
  EXPECT_FALSE(snapshot(USER_LISTS));
  EXPECT_EQ(user_rules_json(), R"({"allow":[],"deny":[]})");
  EXPECT_TRUE(user_rules_ready());
  EXPECT_TRUE(snapshot(USER_LISTS));
  EXPECT_EQ(published, 0);

  // Each first caller initialises without publishing.
  for (int which = 0; which < 4; ++which) {
    // Each round needs an uninitialised state, since only the first caller does the work. The hook
    // is set after the reset and the count zeroed last, so only the call under test can raise it.
    reset();
    set_publish_hook([this] { ++published; });
    published = 0;
    std::vector<std::string> own;
    switch (which) {
      case 0: set_blocking_enabled(true); break;
      case 1: on_core_start(own); break;
      case 2: EXPECT_FALSE(user_allowed("x.example")); break;
      case 3: EXPECT_FALSE(allow_listed("x.example")); break;
    }
    EXPECT_TRUE(user_rules_ready()) << which;
    EXPECT_TRUE(snapshot(USER_LISTS)) << which;
    EXPECT_EQ(published, 0) << which;
  }

  // Rules set before the start survive it.
  reset();
  ASSERT_EQ(set_user_rules(R"({"allow":["a.example"]})"), "ok:1:0");
  std::vector<std::string> own;
  on_core_start(own);
  // Lookups normalise as well: case and the final dot are ignored, and the rule for a.example
  // covers its subdomains.
  EXPECT_TRUE(user_allowed("X.A.Example."));
  EXPECT_FALSE(user_allowed("b.example"));
}

TEST_F(UserRulesTest, CoreInstallOfLists) {
  ensure_refresh_task({"a.example"}, {"d.example"}, false);
  EXPECT_EQ(published, 0);
  EXPECT_EQ(user_rules_json(), R"({"allow":["a.example"],"deny":["d.example"]})");
  // The third argument decides whether the install publishes; the call with false above left the
  // count at 0.
  ensure_refresh_task({}, {}, true);
  EXPECT_EQ(published, 1);
}

TEST_F(UserRulesTest, ConcurrentEditsAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // All 200 names differ and stay below the limit of 500, so a smaller total can only mean
      // that one edit overwrote another.
      for (int i = 0; i < 50; ++i) set_user_rule("t" + std::to_string(t) + "-" + std::to_string(i) + ".example", "deny");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(user_rules().deny.size(), 200u);
  EXPECT_EQ(published, 200);
}

class AutoRulesTest : public PolicyTest {};

TEST_F(AutoRulesTest, Documents) {
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  // Set before the rules are loaded, so that their expiry follows this clock and advance() can
  // reach it.
  set_clock(clock);
  set_blocking_enabled(true);
  std::string label100(100, 'l');
  std::string doc = R"({"rules":[
      {"host":"zero.example","ttl_secs":0},
      {"host":"neg.example","ttl_secs":-5},
      {"host":"frac.example","ttl_secs":1.5},
      {"host":"text.example","ttl_secs":"60"},
      {"host":"none.example"},
      {"host":7,"ttl_secs":60},
      {"host":"...","ttl_secs":60},
      {"host":"Long.Example.","ttl_secs":100000,"label":")" + label100 + R"(","verdict":"allow","score":3},
      {"host":"dup.example","ttl_secs":10,"label":"first"},
      {"host":"DUP.example","ttl_secs":20,"label":"second"},
      "not an object"
    ],"other":1})";
  // Only long.example and dup.example remain. A ttl must be a positive whole number, the host must
  // be text with something left after its dots are removed, and a later duplicate replaces the
  // earlier one.
  EXPECT_EQ(set_auto_rules(doc), "ok:2");
  auto rules = snapshot(AUTO_RULES);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->at("long.example").label, std::string(64, 'l'));
  EXPECT_EQ(rules->at("dup.example").label, "second");
  EXPECT_TRUE(blocked("long.example", 1));  // the extra members do not stop it blocking
  EXPECT_EQ(stats()["recent"][0]["reason"], std::string(64, 'l'));
  // The ttl of 100000 is cut to one day, 86400 s: the rule still blocks at 86399 and has ended at
  // exactly 86400.
  clock->advance(std::chrono::seconds(86399));
  EXPECT_TRUE(blocked("long.example", 1));
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(blocked("long.example", 1));
  EXPECT_FALSE(blocked("dup.example", 1));
}

TEST_F(AutoRulesTest, LabelIsCutByCharacters) {
  std::string label;
  for (int i = 0; i < 70; ++i) label += "é";
  nlohmann::json rule = {{"host", "a.example"}, {"ttl_secs", 5}, {"label", label}};
  nlohmann::json doc = nlohmann::json::object();
  doc["rules"] = nlohmann::json::array();
  doc["rules"].push_back(rule);
  ASSERT_EQ(set_auto_rules(doc.dump()), "ok:1");
  // Each "é" takes two bytes in UTF-8, so 64 characters are 128 bytes; a cut by bytes would leave
  // 64.
  EXPECT_EQ(snapshot(AUTO_RULES)->at("a.example").label.size(), 128u);
}

TEST_F(AutoRulesTest, CapAndReplacement) {
  nlohmann::json rules = nlohmann::json::array();
  for (int i = 0; i < 6000; ++i) rules.push_back({{"host", "h" + std::to_string(i) + ".example"}, {"ttl_secs", 60}});
  // The first 5000 rules in document order are kept, h0 to h4999.
  EXPECT_EQ(set_auto_rules(nlohmann::json{{"rules", rules}}.dump()), "ok:5000");
  EXPECT_TRUE(snapshot(AUTO_RULES)->contains("h4999.example"));
  EXPECT_FALSE(snapshot(AUTO_RULES)->contains("h5000.example"));
  EXPECT_EQ(set_auto_rules(R"({"rules":[]})"), "ok:0");
  // With no rules left there is no snapshot at all, rather than an empty one.
  EXPECT_FALSE(snapshot(AUTO_RULES));
  EXPECT_EQ(set_auto_rules(R"({"norules":1})"), "ok:0");
  set_blocking_enabled(true);
  // Blocking is switched on, yet with nothing to match the check stays unarmed.
  EXPECT_FALSE(ARMED.load());
}

TEST_F(AutoRulesTest, BadJsonChangesNothing) {
  ASSERT_EQ(set_auto_rules(R"({"rules":[{"host":"a.example","ttl_secs":60}]})"), "ok:1");
  auto before = snapshot(AUTO_RULES);
  EXPECT_THAT(set_auto_rules("{"), StartsWith("err:bad json: "));
  // The text is parsed before anything is replaced, so the old rules stay in force.
  EXPECT_EQ(snapshot(AUTO_RULES), before);
}

TEST_F(AutoRulesTest, NeverPublish) {
  int published = 0;
  set_publish_hook([&] { ++published; });
  set_auto_rules(R"({"rules":[{"host":"a.example","ttl_secs":60}]})");
  // Unlike user rules, automatic ones do not call the publish hook, even when they are accepted.
  EXPECT_EQ(published, 0);
}

}  // namespace
}  // namespace ss::blocklist
