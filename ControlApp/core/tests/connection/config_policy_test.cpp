// ConfigPolicy: the parse rules field by field, the cache that follows the stored text, the
// installed fallback, and concurrent readers of a new text.
#include <sarnvpn/connection/config_policy.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <latch>
#include <thread>

namespace sarn::app {
namespace {

using Snapshot = ConfigPolicy::Snapshot;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using test::TempStore;

// A label counts only when it is a non-empty string; an empty string, a number, null, a missing
// label or a region that is no object gives the upper-cased id instead. Upper-casing touches ASCII
// letters alone, so "us-east" becomes "US-EAST" while the accented letters around the "t" stay as
// they are. The result is an ordered list of pairs, so the comparison checks the sorting as well.
TEST(ConfigPolicyParse, RegionsSortedByIdWithLabelOrUpperCasedId) {
  struct Case {
    const char* name;
    std::string regions;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"label and empty object", R"({"beta":{"label":"Beta land"},"alpha":{}})", {{"alpha", "ALPHA"}, {"beta", "Beta land"}}},
      {"empty or numeric label", R"({"de":{"label":""},"fr":{"label":7},"us-east":{"label":null}})",
       {{"de", "DE"}, {"fr", "FR"}, {"us-east", "US-EAST"}}},
      {"region that is not an object", R"({"jp":"Japan","ch":[1]})", {{"ch", "CH"}, {"jp", "JP"}}},
      // Byte order: upper case before lower case, and multi-byte text after ASCII.
      {"byte order", R"({"b":{},"B":{},"\u00e9t\u00e9":{},"a1":{}})",
       {{"B", "B"}, {"a1", "A1"}, {"b", "B"}, {"\u00e9t\u00e9", "\u00e9T\u00e9"}}},
      {"not an object", R"(["de","fr"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case text is spliced in as the raw value of "regions", which lets a case supply an array
    // where an object is expected.
    const auto s = ConfigPolicy::parseText(R"({"regions":)" + c.regions + "}");
    EXPECT_EQ(s.serverRegions, c.expected);
  }
}

// One entry that is no string discards the whole list: ["wgtcp",7] gives the default, not
// ["wgtcp"]. Empty strings are merely dropped, and the default steps in only if nothing is left.
// Duplicates and order are kept, and lower-casing is ASCII only, so the accented capital survives
// while its "X" becomes "x".
TEST(ConfigPolicyParse, TransportOrder) {
  using List = std::vector<std::string>;
  struct Case {
    std::string order;
    List expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"(["WGTCP","","Sarnsocket"])", {"wgtcp", "sarnsocket"}},
           {R"(["wgtcp",7])", {"sarnsocket"}},
           {R"([])", {"sarnsocket"}},
           {R"(["",""])", {"sarnsocket"}},
           {R"(["wgtcp","wgtcp"])", {"wgtcp", "wgtcp"}},
           {R"("wgtcp")", {"sarnsocket"}},
           {R"(["\u00c4X"])", {"\u00c4x"}},
       })
    EXPECT_EQ(ConfigPolicy::parseText(R"({"transport_order":)" + c.order + "}").transportOrder, c.expected) << c.order;
}

// Categories are judged one by one: integers from 0 to 15 stay, so 16 and -1 go while 3 from the
// same object stays. Type matters as much as value, which is why 3.0, 1e2 and "2" are dropped. The
// 64-bit maximum must be refused too, not wrapped into a small or negative int. Likewise "enabled"
// has to be a real boolean, so 1 reads as false.
TEST(ConfigPolicyParse, ProtectionAndVersion) {
  using Map = std::map<std::string, int>;
  struct Case {
    std::string doc;
    bool enabled;
    Map categories;
    std::string version;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"protection":{"enabled":true,"categories":{"a":3,"b":16,"c":-1,"d":"2"}},"version":"v1"})", true,
            {{"a", 3}}, "v1"},
           {R"({"protection":{"categories":{"zero":0,"top":15,"float":3.0,"big":1e2,"huge":18446744073709551615}}})",
            false, {{"top", 15}, {"zero", 0}}, ""},
           {R"({"protection":{"enabled":1,"categories":[3]},"version":7})", false, {}, ""},
           {R"({"protection":true,"version":null})", false, {}, ""},
       }) {
    const auto s = ConfigPolicy::parseText(c.doc);
    EXPECT_EQ(s.protectionEnabled, c.enabled) << c.doc;
    EXPECT_EQ(s.protectionCategories, c.categories) << c.doc;
    EXPECT_EQ(s.version, c.version) << c.doc;
  }
}

TEST(ConfigPolicyParse, TextsThatAreNotObjectsGiveTheDefaults) {
  // The truncated object does contain a complete version, but nothing is salvaged from a text that
  // fails to parse. The last text starts with a byte that is not valid UTF-8.
  for (const std::string text : {"", "{", "[]", "\"config\"", "null", "{\"version\":\"v\"", "\xff{}"})
    EXPECT_EQ(ConfigPolicy::parseText(text), ConfigPolicy::defaultSnapshot()) << text;
  // The loop above only compares with defaultSnapshot(), so it would pass whatever the defaults
  // were; these lines pin the actual values.
  const auto d = ConfigPolicy::defaultSnapshot();
  EXPECT_EQ(d.version, "");
  EXPECT_TRUE(d.serverRegions.empty());
  EXPECT_FALSE(d.protectionEnabled);
  EXPECT_TRUE(d.protectionCategories.empty());
  EXPECT_EQ(d.transportOrder, std::vector<std::string>{"sarnsocket"});
}

// Attempts count from zero. Numbers past the last caption, and negative ones, get the last
// caption, so a caller need not clamp its counter.
TEST(ConfigPolicyParse, RouteCaptions) {
  const std::vector<std::pair<int, std::string>> cases = {{0, "Finding the fastest route"},
                                                          {1, "First route is slow — trying another"},
                                                          {2, "This network is blocking directly. Working around it."},
                                                          {3, "Switching to a backup route"},
                                                          {4, "Last route. Hold on."},
                                                          {99, "Last route. Hold on."},
                                                          {-1, "Last route. Hold on."}};
  for (const auto& [attempt, caption] : cases) EXPECT_EQ(ConfigPolicy::routeStatusText(attempt), caption) << attempt;
}

TEST(ConfigPolicy, ParsesEachDistinctTextOnce) {
  TempStore store;
  ConfigPolicy policy(store.provider(), std::nullopt);
  store.store->setObject(kit::Object(R"({"version":"a","regions":{"de":{}}})"), "config");
  EXPECT_EQ(policy.current().version, "a");
  // The region list is served from the same cached parse as current(), so this call must not raise
  // the count.
  EXPECT_EQ(policy.serverRegionList(), (Pairs{{"de", "DE"}}));
  EXPECT_EQ(policy.current().version, "a");
  EXPECT_EQ(policy.parseCount(), 1u);

  // One character changed: parsed again.
  store.store->setObject(kit::Object(R"({"version":"b","regions":{"de":{}}})"), "config");
  // The new text has the same length as the old one, so a cache keyed on length would still answer
  // "a" here.
  EXPECT_EQ(policy.current().version, "b");
  EXPECT_EQ(policy.parseCount(), 2u);

  // A text that does not parse is remembered as the defaults and not parsed again.
  store.store->setObject(kit::Object("{not json"), "config");
  EXPECT_EQ(policy.current(), ConfigPolicy::defaultSnapshot());
  EXPECT_EQ(policy.current(), ConfigPolicy::defaultSnapshot());
  // Two reads of the broken text add one parse: 2 before, 3 after. Without remembering the
  // failure, each read would try the text again.
  EXPECT_EQ(policy.parseCount(), 3u);

  // A number under "config" is no text: the (missing) fallback, then the defaults.
  store.store->setInteger(5, "config");
  EXPECT_EQ(policy.current(), ConfigPolicy::defaultSnapshot());
}

// The order is the stored text, then the installed file, then the built-in defaults. It is decided
// anew at each read, so removing the stored text brings the file's version back.
TEST(ConfigPolicy, FallsBackToTheInstalledDefaultThenToTheDefaults) {
  TempStore store;
  platform::testing::TempDir bundle("sarn-bundle");
  const auto fallback = bundle.path() / "default-config.json";
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // closed before the policy can read it.
  std::ofstream(fallback) << R"({"version":"shipped","transport_order":["wgtcp"]})";

  ConfigPolicy policy(store.provider(), fallback);
  EXPECT_EQ(policy.current().version, "shipped");
  EXPECT_EQ(policy.current().transportOrder, std::vector<std::string>{"wgtcp"});
  store.store->setObject(kit::Object(R"({"version":"fetched"})"), "config");
  EXPECT_EQ(policy.current().version, "fetched");
  store.store->removeObjectForKey("config");
  EXPECT_EQ(policy.current().version, "shipped");
  store.available = false;
  EXPECT_EQ(policy.current().version, "shipped");

  // The file is read once: a later change or removal is not seen by this process.
  std::filesystem::remove(fallback);
  EXPECT_EQ(policy.current().version, "shipped");

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  // The stored text was removed and the store marked unavailable above, so in these cases only the
  // fallback file could supply a text.
  for (const Case& c : {Case{"no file", std::nullopt}, Case{"empty file", ""}, Case{"not UTF-8", "{\"version\":\"\xff\"}"}}) {
    SCOPED_TRACE(c.name);
    const auto path = bundle.path() / (std::string(c.name) + ".json");
    if (c.content) std::ofstream(path) << *c.content;
    // Each case needs a policy and a path of its own, because a policy keeps what it read from its
    // file the first time.
    ConfigPolicy none(store.provider(), path);
    EXPECT_EQ(none.fallbackConfigText(), std::nullopt);
    EXPECT_EQ(none.current(), ConfigPolicy::defaultSnapshot());
  }
  ConfigPolicy noFile(store.provider(), std::nullopt);
  EXPECT_EQ(noFile.current(), ConfigPolicy::defaultSnapshot());
}

TEST(ConfigPolicy, ConcurrentReadersOfANewTextParseItOnce) {
  TempStore store;
  ConfigPolicy policy(store.provider(), std::nullopt);
  std::string doc = R"({"version":"big","regions":{)";
  // The comma goes before every entry but the first: i = 0 adds "r0":{"label":"R"}, and i = 1 adds
  // the same form with a leading comma. The ids are distinct, so 500 regions must come out.
  for (int i = 0; i < 500; ++i) doc += (i ? "," : "") + std::string("\"r") + std::to_string(i) + R"(":{"label":"R"})";
  doc += "}}";
  store.store->setObject(kit::Object(doc), "config");
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated.
  std::vector<Snapshot> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The latch opens when the sixteenth thread arrives, so the readers meet the unparsed text
      // together instead of one after another.
      start.arrive_and_wait();
      seen[i] = policy.current();
    });
  // Joining first makes the threads' writes to the results visible here and settles the parse
  // count.
  for (auto& t : threads) t.join();
  EXPECT_EQ(policy.parseCount(), 1u);
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(seen.front().serverRegions.size(), 500u);
}

}  // namespace
}  // namespace sarn::app
