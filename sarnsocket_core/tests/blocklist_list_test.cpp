// Block list documents: entry grammar, categories, caps, lookup and installation.
#include "policy_test_util.hpp"

#include <gmock/gmock.h>

#include <map>
#include <random>
#include <set>
#include <unordered_set>

namespace ss::blocklist {
namespace {

using ss::testing::PolicyTest;
using ::testing::StartsWith;

class BlockListDocument : public PolicyTest {};

// The label the installed list gives a normalised host, or "" when it does not match.
std::string shipped_label(std::string_view host) {
  auto list = snapshot(SHIPPED);
  // The marker keeps a missing list apart from a host that does not match, which gives an empty
  // string.
  if (!list) return "<no list>";
  HostBuffer buf;
  auto norm = normalize_host(host, buf);
  if (!norm) return "";
  auto idx = lookup(*list, *norm);
  // The label is copied into a string because the snapshot holding it is released on return.
  return idx ? std::string(list->label(*idx)) : "";
}

// "=" limits an entry to the name itself, so cdn.site.example misses. "*." covers the subdomains
// and also the bare name.
TEST_F(BlockListDocument, ExactAndWildcardNamesUnderACategory) {
  EXPECT_EQ(install_json(R"({"version":7,"block":{"Ads":{"domains":["=site.example","*.tracker.example"]}}})"),
            "ok:2:0:0");
  EXPECT_EQ(snapshot(SHIPPED)->version, 7u);
  EXPECT_EQ(shipped_label("site.example"), "ads");
  EXPECT_EQ(shipped_label("a.tracker.example"), "ads");
  EXPECT_EQ(shipped_label("tracker.example"), "ads");
  EXPECT_EQ(shipped_label("cdn.site.example"), "");
}

TEST_F(BlockListDocument, NetworksAndAddresses) {
  EXPECT_EQ(install_json(R"({"ips":["10.1.2.3/8","1.2.3.4/33","::1/129","1.2.3.4/-1","1.2.3.4",
                                    "2001:db8::/32"," 192.0.2.0 / +24 ","[::1]/64","1.2.3.4/","1.2.3.4/256"]})"),
            "ok:0:4:6");
  struct Case {
    const char* host;
    bool hit;
  } cases[] = {
      {"10.200.0.1", true}, {"10.0.0.0", true},     {"11.0.0.1", false},   {"1.2.3.4", true},
      {"1.2.3.5", false},   {"2001:db8::1", true},  {"2001:db9::1", false}, {"192.0.2.77", true},
      {"::1", false},       {"[2001:DB8:0::5]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!shipped_label(c.host).empty(), c.hit) << c.host;
}

TEST_F(BlockListDocument, MostSpecificNetworkWins) {
  EXPECT_EQ(install_json(R"({"block":{"a":["10.0.0.0/8"],"b":["10.1.0.0/16"]}})"), "ok:0:2:0");
  EXPECT_EQ(shipped_label("10.1.2.3"), "b");
  EXPECT_EQ(shipped_label("10.2.0.1"), "a");
}

TEST_F(BlockListDocument, MappedIpv6MatchesIpv4Network) {
  ASSERT_EQ(install_json(R"(["10.0.0.0/8","::ffff:0:0/96"])"), "ok:0:2:0");
  EXPECT_EQ(shipped_label("::ffff:10.0.0.1"), "blocked");
  // Not in the IPv4 table: found through the IPv6 table.
  EXPECT_EQ(shipped_label("::ffff:11.0.0.1"), "blocked");
  ASSERT_EQ(install_json(R"(["10.0.0.0/8"])"), "ok:0:1:0");
  EXPECT_EQ(shipped_label("::ffff:10.0.0.1"), "blocked");
  EXPECT_EQ(shipped_label("::ffff:11.0.0.1"), "");
}

// A version counts only if it is a non-negative integer; "3", -3 and 3.5 all give 0 without
// spoiling the document. The result reads names, networks, skipped, and ignored elements are not
// counted as skipped.
TEST_F(BlockListDocument, TopLevelForms) {
  struct Case {
    const char* doc;
    const char* result;
    std::uint64_t version;
  } cases[] = {
      {R"({"domains":["x.example"]})", "ok:1:0:0", 0},
      {R"(["a.example","b.example"])", "ok:2:0:0", 0},
      {R"({"version":"3","domains":["x.example"]})", "ok:1:0:0", 0},
      {R"({"version":-3,"domains":["x.example"]})", "ok:1:0:0", 0},
      {R"({"version":3.5,"domains":["x.example"]})", "ok:1:0:0", 0},
      {R"({"version":12,"hosts":["a.example"],"cidrs":["10.0.0.0/8"],"ips":["1.1.1.1"],"networks":["b.example"]})",
       "ok:2:2:0", 12},
      // Non-string elements and other keys are ignored.
      {R"({"domains":["a.example",7,null,{"x":1}],"other":["b.example"]})", "ok:1:0:0", 0},
      // Array names carry no meaning: the text decides.
      {R"({"domains":["10.0.0.0/8"],"cidrs":["c.example"]})", "ok:1:1:0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_json(c.doc), c.result) << c.doc;
    EXPECT_EQ(snapshot(SHIPPED)->version, c.version) << c.doc;
    EXPECT_FALSE(snapshot(SHIPPED)->etag.has_value());
  }
  // Installing replaces the whole list and merges nothing, so the x.example of the earlier
  // documents is gone and only the last document counts.
  EXPECT_EQ(shipped_label("x.example"), "");
  EXPECT_EQ(shipped_label("c.example"), "blocked");
}

TEST_F(BlockListDocument, EntryGrammar) {
  struct Case {
    std::string entry;
    bool kept;
    std::vector<std::pair<std::string, bool>> probes;  // host, matches
  } cases[] = {
      {"Site.EXAMPLE", true, {{"site.example", true}, {"a.site.example", true}}},
      {"  *.*.wild.example  ", true, {{"wild.example", true}, {"x.wild.example", true}}},
      {"= exact.example", true, {{"exact.example", true}, {"a.exact.example", false}}},
      {"=10.0.0.0/8", true, {{"10.9.9.9", true}}},
      {"trailing.example.", true, {{"trailing.example", false}}},
      {std::string(256, 'a'), false, {}},
      {std::string(255, 'a'), true, {{std::string(255, 'a'), true}}},
      {"bad host.example", false, {}},
      {"bad\u3000host.example", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {"=", false, {}},
      {"*.", false, {}},
      {"ÄRGER.example", true, {{"ärger.example", true}, {"ÄRGER.example", false}}},
      {"ä:b", false, {}},
      {"a:b", true, {{"a:b", true}}},
  };
  for (const auto& c : cases) {
    // The inner braces make a one-element array. The entry is thus the document's only one, and
    // rejecting it shows up as the error for a list without usable entries.
    std::string doc = nlohmann::json{{"domains", {c.entry}}}.dump();
    std::string r = install_json(doc);
    if (!c.kept) {
      EXPECT_EQ(r, "err:no usable entries") << c.entry;
      continue;
    }
    EXPECT_THAT(r, StartsWith("ok:")) << c.entry;
    for (const auto& [host, hit] : c.probes) {
      auto list = snapshot(SHIPPED);
      // lookup is called without normalisation, so probes must already be in the stored form:
      // "ärger.example" hits and "ÄRGER.example" misses. It also lets the 255-byte name be probed,
      // which normalize_host would refuse as too long.
      EXPECT_EQ(lookup(*list, host).has_value(), hit) << c.entry << " / " << host;
    }
  }
}

// A document is judged in full before anything is swapped in. Whether the text fails to parse, has
// the wrong shape or holds no usable entry, the list taken as before must still be the installed
// one.
TEST_F(BlockListDocument, FailuresChangeNothing) {
  ASSERT_EQ(install_json(R"(["keep.example"])"), "ok:1:0:0");
  auto before = snapshot(SHIPPED);
  for (const char* doc : {R"({"domains":["bad host", "", 7]})", R"({"block":{"x":{}}})", "[]", "42", "\"text\"",
                          "{}", "{\"domains\":", "not json", "", "[\"\xff\xfe\"]"}) {
    std::string r = install_json(doc);
    EXPECT_THAT(r, StartsWith("err:")) << doc;
    EXPECT_EQ(snapshot(SHIPPED), before) << doc;
  }
  EXPECT_THAT(install_json("not json"), StartsWith("err:parse: "));
  EXPECT_EQ(install_json("[]"), "err:no usable entries");
}

// Entries are taken in document order until the cap is reached. Of 200005 names, h0 to h199999 are
// kept and the last five are counted as skipped, not reported as an error.
TEST_F(BlockListDocument, EntryCapIs200000) {
  std::string doc = "[";
  for (int i = 0; i < 200005; ++i) {
    if (i) doc += ',';
    doc += "\"h" + std::to_string(i) + ".example\"";
  }
  doc += "]";
  EXPECT_EQ(install_json(doc), "ok:200000:0:5");
  EXPECT_EQ(snapshot(SHIPPED)->entry_count(), 200000u);
  EXPECT_TRUE(lookup(*snapshot(SHIPPED), "h199999.example"));
  EXPECT_FALSE(lookup(*snapshot(SHIPPED), "h200000.example"));
}

TEST_F(BlockListDocument, CapCountsNamesAndNetworksTogether) {
  ListBuilder b;
  auto idx = b.category_index("x");
  for (int i = 0; i < 100000; ++i) b.add_entry("n" + std::to_string(i) + ".example", idx);
  // The index is spread over the first three octets so that each address is distinct: 70000
  // becomes 11.17.112.1. A repeated address could leave the total short of the cap.
  for (std::uint32_t i = 0; i < 100000; ++i)
    b.add_entry(std::to_string(10 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".1",
                idx);
  EXPECT_EQ(b.entry_count(), 200000u);
  b.add_entry("one-more.example", idx);
  b.add_entry("n5.example", idx);  // already held, but the cap is checked first
  EXPECT_EQ(b.skipped(), 2u);
}

// The JSON library hands out object keys in sorted order, so "ads" is read before "trackers"
// whatever the document's order, and trackers is the later one that wins. Each name counts once,
// hence 2.
TEST_F(BlockListDocument, LaterCategoryWinsForTheSameName) {
  ASSERT_EQ(install_json(R"({"block":{"trackers":["same.example"],"ads":["same.example","=other.example"]},
                             "domains":["other.example"]})"),
            "ok:2:0:0");
  EXPECT_EQ(shipped_label("same.example"), "trackers");
  // The top-level "blocked" entries come after the categories: other.example is no longer exact.
  EXPECT_EQ(shipped_label("a.other.example"), "blocked");
}

// Labels are trimmed and lower-cased before they are compared. A blank label or one of more than
// 32 characters falls back to "blocked", which takes slot 1 here because it is the second label to
// be asked for.
TEST_F(BlockListDocument, CategoryLabels) {
  ListBuilder b;
  EXPECT_EQ(b.category_index("  Ads "), 0);
  EXPECT_EQ(b.category_index("ads"), 0);
  EXPECT_EQ(b.category_index(std::string(33, 'x')), 1);  // "blocked"
  EXPECT_EQ(b.category_index(""), 1);
  EXPECT_EQ(b.category_index("   "), 1);
  EXPECT_EQ(b.category_index(std::string(32, 'y')), 2);
  for (int i = 3; i < 64; ++i) EXPECT_EQ(b.category_index("c" + std::to_string(i)), i);
  // All 64 slots are taken, so a new label shares slot 0 instead of failing.
  EXPECT_EQ(b.category_index("the-65th"), 0);
  b.add_entry("x.example", 0);
  auto list = b.build(0, std::nullopt);
  EXPECT_EQ(list.categories.size(), 64u);
  EXPECT_EQ(list.label(1), "blocked");
  // An index without a category behind it must still give a label, and that is "blocked".
  EXPECT_EQ(list.label(200), "blocked");
}

TEST_F(BlockListDocument, SixtyFifthCategoryInADocumentGoesToTheFirst) {
  nlohmann::json block = nlohmann::json::object();
  // Starting at 100 gives the keys equal length, so their sorted order is also their numeric
  // order. c164 is then the 65th category, and its host ends up under c100.
  for (int i = 0; i < 65; ++i) block["c" + std::to_string(100 + i)] = {"h" + std::to_string(i) + ".example"};
  ASSERT_EQ(install_json(nlohmann::json{{"block", block}}.dump()), "ok:65:0:0");
  EXPECT_EQ(shipped_label("h0.example"), "c100");
  EXPECT_EQ(shipped_label("h63.example"), "c163");
  EXPECT_EQ(shipped_label("h64.example"), "c100");
}

TEST_F(BlockListDocument, ParentWalkStopsAfterSixteenParents) {
  ASSERT_EQ(install_json(R"(["example"])"), "ok:1:0:0");
  auto list = snapshot(SHIPPED);
  std::string host = "example";
  // This puts l0 to l15 in front, so the sixteenth label dropped leaves "example". One more label
  // on top puts the entry out of reach.
  for (int i = 0; i < 16; ++i) host = "l" + std::to_string(i) + "." + host;
  EXPECT_TRUE(lookup(*list, host));  // 16 labels above the listed one
  EXPECT_FALSE(lookup(*list, "l16." + host));
  // Walk edge forms.
  EXPECT_TRUE(lookup(*list, ".example"));
  // Dropping "a" leaves ".example", and dropping the empty label then reaches the entry. A
  // trailing dot is different: no step of the walk removes it.
  EXPECT_TRUE(lookup(*list, "a..example"));
  EXPECT_FALSE(lookup(*list, "example."));
}

TEST_F(BlockListDocument, ExactEntryIsPassedOverOnTheWalk) {
  ASSERT_EQ(install_json(R"(["=b.example","example"])"), "ok:2:0:0");
  auto list = snapshot(SHIPPED);
  EXPECT_TRUE(lookup(*list, "a.b.example"));  // =b.example skipped, example found
  // Without "example" as a fallback the same host misses, which shows that the exact entry itself
  // never covers a subdomain.
  ASSERT_EQ(install_json(R"(["=b.example"])"), "ok:1:0:0");
  EXPECT_FALSE(lookup(*snapshot(SHIPPED), "a.b.example"));
}

TEST_F(BlockListDocument, NamesAreNotLookedUpForAddresses) {
  ASSERT_EQ(install_json(R"(["4.example"])"), "ok:1:0:0");
  EXPECT_FALSE(lookup(*snapshot(SHIPPED), "1.2.3.4"));
}

TEST_F(BlockListDocument, OnlyStandardDottedTextIsAnAddress) {
  // Forms that are no standard address are names: never matched by networks, stored as names.
  ASSERT_EQ(install_json(R"(["0.0.0.0/0","01.2.3.4","1.2.3","1.2.3.4.5","256.1.1.1","1..2.3"," 1.2.3.4 "])"),
            "ok:5:2:0");
  auto list = snapshot(SHIPPED);
  struct Case {
    const char* host;
    bool hit;
  } cases[] = {{"9.9.9.9", true},   {"0.0.0.0", true},    {"255.255.255.255", true}, {"01.2.3.4", true},
               {"1.2.3", true},     {"x.1.2.3", true},    {"256.1.1.1", true},       {"1.2.3.04", false},
               {"1.2.3.4.6", false}, {"1.2.3.4.5", true}, {"1..2.3", true}};
  for (const auto& c : cases) EXPECT_EQ(lookup(*list, c.host).has_value(), c.hit) << c.host;
}

// The caller gets no count of dropped entries here, only the list, with version 0 and no etag. The
// category is lower-cased as in a document.
TEST_F(BlockListDocument, ListFromEntriesDropsSkipped) {
  std::vector<std::string> entries{"a.example", "bad host", "10.0.0.0/8"};
  auto list = list_from_entries(entries, "Self");
  EXPECT_EQ(list->entry_count(), 2u);
  EXPECT_EQ(list->categories, std::vector<std::string>{"self"});
  EXPECT_EQ(list->version, 0u);
  EXPECT_FALSE(list->etag);
}

TEST_F(BlockListDocument, EtagIsKept) {
  ASSERT_EQ(install_json(R"(["a.example"])", std::string("\"v1\"")), "ok:1:0:0");
  EXPECT_EQ(snapshot(SHIPPED)->etag, "\"v1\"");
}

// Randomised check of name lookups against a simple model.
TEST_F(BlockListDocument, NameLookupsAgreeWithAModel) {
  // The fixed seed makes a failure repeatable, and taking remainders of the raw generator output
  // avoids library distributions, whose results may differ between platforms.
  std::mt19937 rng(42);
  const char* labels[] = {"a", "b", "c", "ex", "co"};
  // Five labels and at most three per entry allow just 155 names, so 200 draws are bound to repeat
  // some and to exercise replacement.
  auto random_name = [&](int max_labels) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_labels));
    for (int i = 0; i < n; ++i) s += (i ? "." : "") + std::string(labels[rng() % 5]);
    return s;
  };
  std::map<std::string, bool> model;  // name -> exact
  ListBuilder b;
  auto idx = b.category_index("m");
  for (int i = 0; i < 200; ++i) {
    bool exact = rng() % 3 == 0;
    std::string n = random_name(3);
    // Overwriting mirrors the list's rule that a later entry for the same name replaces the
    // earlier one, including whether it is exact.
    model[n] = exact;
    b.add_entry((exact ? "=" : "") + n, idx);
  }
  auto list = b.build(0, std::nullopt);
  for (int i = 0; i < 2000; ++i) {
    // Hosts may have up to six labels against three in an entry, so many of them can only match
    // through a parent.
    std::string host = random_name(6);
    // The host's own name matches whether the entry is exact or not; in the walk below an exact
    // entry is passed over and the search goes on.
    bool expect = model.count(host) > 0;
    std::string rest = host;
    for (int walked = 0; !expect && walked < 16; ++walked) {
      auto dot = rest.find('.');
      if (dot == std::string::npos) break;
      rest = rest.substr(dot + 1);
      if (rest.empty()) break;
      auto it = model.find(rest);
      if (it != model.end() && !it->second) expect = true;
    }
    EXPECT_EQ(lookup(list, host).has_value(), expect) << host;
  }
}

}  // namespace
}  // namespace ss::blocklist
