// Protection profiles: ids, kinds, country and region profiles, list bodies, the shared limit.
#include "policy_test_util.hpp"

#include <gmock/gmock.h>

#include <set>
#include <tuple>

namespace ss::blocklist {
namespace {

using ss::testing::PolicyTest;

class Profiles : public PolicyTest {};

// The result is empty both when there is no country table and when the id is not in it, so callers
// cannot tell the two apart.
std::vector<std::string> codes_of(const std::string& id) {
  std::vector<std::string> out;
  auto map = snapshot(COUNTRY_PROFILES);
  if (!map) return out;
  auto it = map->find(id);
  if (it == map->end()) return out;
  for (const auto& c : it->second) out.emplace_back(c.data(), 2);
  return out;
}

// Names must match exactly: "EU" and "region:eu" give an empty group, because stripping the prefix
// is not done here. The set makes sure that no group lists a code twice.
TEST_F(Profiles, RegionGroupSizes) {
  struct Case {
    const char* name;
    std::size_t n;
  } cases[] = {{"eu", 27},     {"apac", 48},      {"china", 3},       {"latam", 50},        {"russia", 2},
               {"africa", 58}, {"five-eyes", 5},  {"sanctioned", 6},  {"middle-east", 16}, {"EU", 0},
               {"region:eu", 0}};
  for (const auto& c : cases) {
    auto g = region_group(c.name);
    EXPECT_EQ(g.size(), c.n) << c.name;
    std::set<std::string> distinct;
    for (const auto& code : g) distinct.emplace(code.data(), 2);
    EXPECT_EQ(distinct.size(), c.n) << c.name;
  }
  // The first code of one group and the last of another are pinned, so a shift in the table shows
  // even if the sizes still agree.
  EXPECT_EQ(std::string(region_group("eu")[0].data(), 2), "AT");
  EXPECT_EQ(std::string(region_group("africa")[57].data(), 2), "SH");
}

// A blank body takes the codes from the id; any other body wins over it, so country:de with "fr"
// blocks FR. Tokens need two ASCII letters in either case, which drops "usa" and "d1" but keeps
// "zz", as no list of real countries is consulted. Repeats count once.
TEST_F(Profiles, CountryProfiles) {
  struct Case {
    const char* id;
    const char* body;
    const char* result;
    std::vector<std::string> codes;
  } cases[] = {
      {"country:fr", "", "ok:1:0", {"FR"}},
      {"region:eu", "", "ok:27:0", {}},
      {"eu", "  ", "ok:27:0", {}},
      {"region:region:china", "", "ok:3:0", {"CN", "HK", "MO"}},
      {"region:EU", "", "err:no codes", {}},
      {"travel", "de, fr;IT  de", "ok:3:0", {"DE", "FR", "IT"}},
      {"travel2", "usa", "err:no codes", {}},
      {"country:de", "fr", "ok:1:0", {"FR"}},
      {"country:x", "", "err:no codes", {}},
      {"unknown-id", "", "err:no codes", {}},
      {"mixed", "d1 , é\u00e9 ,zz\n\tCa", "ok:2:0", {"ZZ", "CA"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_profile(c.id, "cc", c.body), c.result) << c.id;
    // An empty code list in a successful case means that the codes are not compared, not that
    // there are none.
    if (!c.codes.empty()) {
      EXPECT_EQ(codes_of(c.id), c.codes) << c.id;
    }
    // None of the failing ids was set before, so nothing may be stored under them.
    if (std::string(c.result).starts_with("err:")) {
      EXPECT_TRUE(codes_of(c.id).empty()) << c.id;
    }
  }
}

// The id is trimmed, then must have 1 to 64 characters and no white space inside. Kinds are
// compared case-sensitively, and an unknown one is quoted back in the error.
TEST_F(Profiles, Ids) {
  struct Case {
    std::string id, kind, result;
  } cases[] = {
      {"a b", "cc", "err:bad id"},
      {"", "cc", "err:bad id"},
      {"   ", "domains", "err:bad id"},
      {std::string(65, 'x'), "cc", "err:bad id"},
      {std::string(64, 'x'), "ranges", "ok:0:0"},
      {"  padded  ", "domains", "ok:0:0"},
      {"ok", "xx", "err:unknown kind 'xx'"},
      {"ok", "CC", "err:unknown kind 'CC'"},
      {"ok", "text", "err:unknown kind 'text'"},
      {"ok", "", "err:unknown kind ''"},
      {"a\tb", "text", "err:bad id"},  // the id is checked first
  };
  for (const auto& c : cases) EXPECT_EQ(set_profile(c.id, c.kind, ""), c.result) << c.id << "/" << c.kind;
  ASSERT_TRUE(snapshot(CUSTOM_PROFILES));
  EXPECT_TRUE(snapshot(CUSTOM_PROFILES)->contains("padded"));
}

TEST_F(Profiles, DomainsBody) {
  const char* body =
      "0.0.0.0 ads.example tracker.example # list\n"
      "localhost\n"
      "10.0.0.0/8\n"
      "\n"
      "foo bar\r\n";
  EXPECT_EQ(set_profile("hosts", "domains", body), "ok:2:3");
  auto list = snapshot(CUSTOM_PROFILES)->at("hosts");
  EXPECT_TRUE(lookup(*list, "ads.example"));
  EXPECT_TRUE(lookup(*list, "x.tracker.example"));
  EXPECT_EQ(list->categories, std::vector<std::string>{"profile"});

  struct Case {
    const char* body;
    const char* result;
  } cases[] = {
      {"=Exact.example\r\n*.wild.example\n# comment only\n   \n", "ok:2:0"},
      {"::1 localhost ip6-localhost\n127.0.0.1 LocalHost.LocalDomain broadcasthost\n", "ok:0:4"},
      {"192.0.2.1\n=192.0.2.2\n2001:db8::1\n", "ok:0:3"},
      {"a.example b.example\n", "ok:0:1"},
      {"0.0.0.0 bad\u00a0host\n", "ok:2:0"},  // NBSP splits the tokens
      {"0.0.0.0 10.0.0.0/8 ok.example\n", "ok:1:1"},
      {"", "ok:0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_profile("d", "domains", c.body), c.result) << c.body;
}

TEST_F(Profiles, RangesBody) {
  EXPECT_EQ(set_profile("r", "ranges", "10.0.0.0/8\n192.0.2.1\nsite.example\n192.0.2.7 192.0.2.8\n"), "ok:2:2");
  auto list = snapshot(CUSTOM_PROFILES)->at("r");
  EXPECT_TRUE(lookup(*list, "10.9.9.9"));
  EXPECT_TRUE(lookup(*list, "192.0.2.1"));
  EXPECT_FALSE(lookup(*list, "192.0.2.7"));
  // The prefix 33 is out of range for IPv4, while "=" in front of an address is accepted and
  // changes nothing in the count.
  EXPECT_EQ(set_profile("r", "ranges", "1.2.3.4/33\n=10.0.0.1\n"), "ok:1:1");
}

// The installed list and the list profiles share one limit of 200000 entries. The error names the
// total that would have resulted and the limit, here 150000 + 60000 = 210000, and nothing is
// stored, not even in part.
TEST_F(Profiles, SharedLimit) {
  std::string doc = "[";
  for (int i = 0; i < 150000; ++i) doc += (i ? ",\"s" : "\"s") + std::to_string(i) + ".example\"";
  doc += "]";
  ASSERT_EQ(install_json(doc), "ok:150000:0:0");
  std::string body60k, body50k, body40k;
  for (int i = 0; i < 60000; ++i) {
    std::string line = "p" + std::to_string(i) + ".example\n";
    body60k += line;
    if (i < 50000) body50k += line;
    if (i < 40000) body40k += line;
  }
  EXPECT_EQ(set_profile("big", "domains", body60k), "err:limit:210000:200000");
  EXPECT_FALSE(snapshot(CUSTOM_PROFILES));
  EXPECT_EQ(set_profile("big", "domains", body50k), "ok:50000:0");  // exactly 200000
  // Replacing a profile counts the new body instead of the old one.
  EXPECT_EQ(set_profile("big", "domains", body40k), "ok:40000:0");
  // Cutting the body just before the line for p10000 leaves p0 to p9999. With 150000 and 40000
  // already held this fills the limit exactly, so the next single entry fails with 200001.
  EXPECT_EQ(set_profile("more", "domains", body40k.substr(0, body40k.find("p10000."))), "ok:10000:0");
  EXPECT_EQ(set_profile("one-more", "domains", "x.example"), "err:limit:200001:200000");
  EXPECT_EQ(snapshot(CUSTOM_PROFILES)->size(), 2u);
}

// Setting a profile under another kind removes it from the other table. A table that loses its
// last profile becomes a null snapshot, not an empty map, so callers have to test for null.
TEST_F(Profiles, AnIdLivesInOneTable) {
  ASSERT_EQ(set_profile("p", "cc", "fr"), "ok:1:0");
  ASSERT_EQ(set_profile("p", "domains", "a.example"), "ok:1:0");
  EXPECT_FALSE(snapshot(COUNTRY_PROFILES));
  EXPECT_TRUE(snapshot(CUSTOM_PROFILES)->contains("p"));
  ASSERT_EQ(set_profile("p", "cc", "de"), "ok:1:0");
  EXPECT_FALSE(snapshot(CUSTOM_PROFILES));
  EXPECT_EQ(codes_of("p"), std::vector<std::string>{"DE"});
}

TEST_F(Profiles, Clear) {
  ASSERT_EQ(set_profile("c", "cc", "fr"), "ok:1:0");
  ASSERT_EQ(set_profile("l", "domains", "a.example"), "ok:1:0");
  auto country = snapshot(COUNTRY_PROFILES);
  auto custom = snapshot(CUSTOM_PROFILES);
  // An unknown id is no error and must leave both tables as they are.
  clear_profile("nothing");
  EXPECT_EQ(snapshot(COUNTRY_PROFILES), country);
  EXPECT_EQ(snapshot(CUSTOM_PROFILES), custom);
  // The id is trimmed here as in set_profile, otherwise a profile set with padding could not be
  // cleared by the same text.
  clear_profile("  c ");
  EXPECT_FALSE(snapshot(COUNTRY_PROFILES));
  set_blocking_enabled(true);
  EXPECT_TRUE(blocked("a.example", 1));
  clear_profile("l");
  EXPECT_FALSE(snapshot(CUSTOM_PROFILES));
  // The switch is still on; ARMED falls because the last thing that could block is gone.
  EXPECT_FALSE(ARMED.load());
  EXPECT_FALSE(blocked("a.example", 1));
}

TEST_F(Profiles, ErrorsChangeNeitherTable) {
  ASSERT_EQ(set_profile("c", "cc", "fr"), "ok:1:0");
  ASSERT_EQ(set_profile("l", "domains", "a.example"), "ok:1:0");
  auto country = snapshot(COUNTRY_PROFILES);
  auto custom = snapshot(CUSTOM_PROFILES);
  // Three of the four calls name a profile that exists, so a failed replacement must keep the old
  // content and not clear it first. The second and third differ only in the unknown kind.
  for (auto [id, kind, body] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"c", "cc", "usa"}, {"l", "xx", ""}, {"l", "text", "a"}, {"bad id", "domains", "a"}}) {
    EXPECT_TRUE(set_profile(id, kind, body).starts_with("err:"));
    EXPECT_EQ(snapshot(COUNTRY_PROFILES), country);
    EXPECT_EQ(snapshot(CUSTOM_PROFILES), custom);
  }
}

}  // namespace
}  // namespace ss::blocklist
