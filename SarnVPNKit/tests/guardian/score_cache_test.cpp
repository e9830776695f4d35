// The score cache: merges, eviction, purges, automatic rules, and its file in a real shared
// directory (modes, bad files, locked updates from two processes).
#include <SarnVPNKit/guardian/score_cache.hpp>

#include "../test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace sarn::kit {

// Failures show the cache as its file text.
void PrintTo(const GuardianScoreCache& cache, std::ostream* os) { *os << cache.toJSONText(); }

namespace {

using json = nlohmann::json;
using platform::Date;
using platform::SharedFiles;
using platform::testing::TempDir;

// Every time in these tests is an offset from this fixed instant, so expiries can be compared
// exactly. The fractions added to it (0.125, 0.25, 0.375, 0.5) are exact in binary, so they come
// back from the file unrounded.
const Date kNow = Date::fromUnix(1767225600.0);  // 2026-01-01 00:00:00 UTC

// Without a verdict the field stays absent, as in a reply that names none; merge then stores the
// host as "clear".
GuardianScoreResponse::Item item(std::string host, std::optional<std::string> verdict = std::nullopt) {
  GuardianScoreResponse::Item i;
  i.host = std::move(host);
  i.verdict = std::move(verdict);
  return i;
}

// An absent lifetime is not the same as zero: merge grants 3600 seconds for the first and the 60
// second floor for the second.
GuardianScoreResponse reply(std::vector<GuardianScoreResponse::Item> items, std::optional<std::int64_t> ttl = std::nullopt,
                            std::optional<std::string> feedDate = std::nullopt) {
  GuardianScoreResponse r;
  r.scores = std::move(items);
  r.ttlSecs = ttl;
  r.feedDate = std::move(feedDate);
  return r;
}

// Builds a stored entry directly, past merge, so a test can choose expiries and `used` times that
// merge would not grant, such as one already past.
GuardianScore score(std::string host, std::string verdict, Date expires, Date used = kNow) {
  GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.expires = expires;
  s.used = used;
  return s;
}

FirstPartySet firstParty() {
  FirstPartySet fp;
  fp.add("first.example", true, FirstPartySet::Source::brand);  // the name and everything below it
  fp.add("exact.example", false, FirstPartySet::Source::api);
  return fp;
}

// Keeps order and repeats, so a comparison also checks the order of the flagged list and a host
// listed twice.
std::vector<std::string> hostsOf(const std::vector<GuardianScore>& scores) {
  std::vector<std::string> out;
  for (const auto& s : scores) out.push_back(s.host);
  return out;
}

// The granted lifetime is the reply's, held between 60 seconds and 86400 (a day), or 3600 when the
// reply gives none. So 30 and -5 both become 60, 600 stays, and 200000 becomes 86400. The largest
// 64-bit value is cut to a day too, before it can push the expiry out of range.
TEST(GuardianScoreCache, MergeGrantsBoundedFreshness) {
  struct Case {
    std::optional<std::int64_t> ttl;
    double granted;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 3600}, {0, 60}, {30, 60}, {-5, 60}, {600, 600}, {200000, 86400},
                                         {std::numeric_limits<std::int64_t>::max(), 86400}}) {
    // A new cache for each case, so an expiry from an earlier lifetime cannot satisfy the check.
    GuardianScoreCache cache;
    cache.merge(reply({item("a.example", "clear")}, c.ttl), kNow, FirstPartySet::empty());
    ASSERT_NE(cache.score("a.example"), nullptr);
    // In the failure text -1 stands for an absent lifetime.
    EXPECT_EQ(cache.score("a.example")->expires, kNow.adding(c.granted)) << c.ttl.value_or(-1);
    EXPECT_EQ(cache.score("a.example")->used, kNow);
  }
}

// One reply mixes a full item, a bare one, two first-party hosts and two repeated hosts, so a
// single merge shows what is stored, what is returned and what is dropped.
TEST(GuardianScoreCache, MergeStoresItemsUnderLowerCaseHostsAndReturnsTheFlagged) {
  GuardianScoreCache cache;
  // Must be replaced by the reply's "feed-7" below.
  cache.feedDate = "old feed";
  auto full = item("Tracker.EXAMPLE", "suspicious");
  full.score = 70;
  full.label = "Tracker";
  full.cc = "nl";
  full.cls = "ads";
  full.seenBy = "rare";
  full.ctx = GuardianContext{64500, {}, {}, {}, {}, {}, {}};
  const auto flagged = cache.merge(reply({full, item("plain.example"), item("www.first.example", "blocked"),
                                          item("exact.example", "blocked"), item("dup.example", "blocked"),
                                          item("dup.example", "clear"), item("twice.example", "blocked"),
                                          item("twice.example", "suspicious")},
                                         120, "feed-7"),
                                   kNow, firstParty());
  // The list follows the reply item by item, not the final table. dup.example is in it for its
  // blocked item although the later clear one is what gets stored, and twice.example appears once
  // for each of its two flagged items. The bare and the first-party items are missing.
  EXPECT_EQ(hostsOf(flagged), (std::vector<std::string>{"tracker.example", "dup.example", "twice.example", "twice.example"}));

  // Only merge lower-cases; a lookup does not, so a caller must pass the host in lower case.
  EXPECT_EQ(cache.score("Tracker.EXAMPLE"), nullptr);  // keys are exact
  const GuardianScore* tracker = cache.score("tracker.example");
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->host, "tracker.example");
  EXPECT_EQ(tracker->score, 70);
  EXPECT_EQ(tracker->label, "Tracker");
  EXPECT_EQ(tracker->cc, "nl");
  EXPECT_EQ(tracker->cls, "ads");
  EXPECT_EQ(tracker->seenBy, "rare");
  EXPECT_EQ(tracker->feedDate, "feed-7");
  EXPECT_EQ(tracker->ctx, full.ctx);

  const GuardianScore* plain = cache.score("plain.example");
  ASSERT_NE(plain, nullptr);
  // An item without a verdict or a score is stored as "clear" with score 0 rather than skipped, so
  // the host counts as answered until it expires.
  EXPECT_EQ(plain->verdict, "clear");
  EXPECT_EQ(plain->score, 0);
  // First-party items are neither stored nor returned; the later item of a host wins.
  EXPECT_EQ(cache.score("www.first.example"), nullptr);
  EXPECT_EQ(cache.score("exact.example"), nullptr);
  EXPECT_EQ(cache.score("dup.example")->verdict, "clear");
  // tracker, plain, dup and twice: eight items less two first-party ones and two repeats.
  EXPECT_EQ(cache.entries.size(), 4u);
  EXPECT_EQ(cache.feedDate, "feed-7");
  EXPECT_EQ(cache.checkedAt, kNow);

  // A reply without items still stamps the cache; one without a feed date keeps the cache's.
  const Date later = kNow.adding(10);
  EXPECT_TRUE(cache.merge(reply({}), later, firstParty()).empty());
  EXPECT_EQ(cache.checkedAt, later);
  EXPECT_EQ(cache.feedDate, "feed-7");
  EXPECT_EQ(cache.entries.size(), 4u);
  // The feed date is taken even when the reply carries no items.
  cache.merge(reply({}, std::nullopt, "feed-8"), later, firstParty());
  EXPECT_EQ(cache.feedDate, "feed-8");

  // A first-party-only reply leaves the entries as they were.
  const auto before = cache.entries;
  // Blocked or not, a first-party item is not reported as flagged.
  EXPECT_TRUE(cache.merge(reply({item("first.example", "blocked")}), later, firstParty()).empty());
  EXPECT_EQ(cache.entries, before);
}

// Eviction runs at the end of a merge as well as on its own, orders entries by `used`, and files
// each survivor under its score's host.
TEST(GuardianScoreCache, EvictionKeepsTheMostRecentlyUsed) {
  GuardianScoreCache cache;
  for (std::size_t i = 0; i < GuardianScoreCache::capacity; ++i) {
    const std::string host = "h" + std::to_string(i) + ".example";
    // `used` grows with i, which makes h0 the oldest and h1 the next in line.
    cache.entries.emplace(host, score(host, "clear", kNow.adding(3600), kNow.adding(static_cast<double>(i))));
  }
  cache.evict();
  EXPECT_EQ(cache.entries.size(), GuardianScoreCache::capacity);  // exactly the capacity stays whole

  // A merge that brings the count to 5001 drops the oldest `used`, h0.
  cache.merge(reply({item("new.example")}), kNow.adding(1e6), FirstPartySet::empty());
  // The new entry is stamped a million seconds later than kNow, past all the others (at most 4999
  // seconds), so it cannot be the one dropped. Only one entry goes, hence h1 is still there.
  EXPECT_EQ(cache.entries.size(), GuardianScoreCache::capacity);
  EXPECT_EQ(cache.score("h0.example"), nullptr);
  EXPECT_NE(cache.score("h1.example"), nullptr);
  EXPECT_NE(cache.score("new.example"), nullptr);

  // Keys that differ from their scores' hosts (a file written elsewhere) end up under the hosts.
  GuardianScoreCache odd;
  // The `<=` gives 5001 entries, one over the capacity, so that eviction has work to do. Odd keys
  // all name same.example and even keys a host each, which leaves about half as many distinct
  // hosts as keys.
  for (std::size_t i = 0; i <= GuardianScoreCache::capacity; ++i)
    odd.entries.emplace("key" + std::to_string(i), score(i % 2 ? "same.example" : "h" + std::to_string(i), "clear", kNow, kNow));
  odd.evict();
  // An upper bound only: entries that share a host fall together under one key, and with equal
  // `used` times it is not fixed which entry goes first.
  EXPECT_LE(odd.entries.size(), GuardianScoreCache::capacity);
  for (const auto& [key, s] : odd.entries) EXPECT_EQ(key, s.host);
  // Thousands of keys name this host and one entry is over the limit, so it has to survive
  // whichever is dropped.
  EXPECT_NE(odd.score("same.example"), nullptr);
}

// An entry is fresh only while its expiry is later than now. At the very second of expiry it needs
// a new score and yields no rule, so needsScore and autoRulesJSON agree on the boundary.
TEST(GuardianScoreCache, FreshnessEndsAtTheExpiry) {
  GuardianScoreCache cache;
  cache.entries.emplace("due.example", score("due.example", "blocked", kNow));
  cache.entries.emplace("fresh.example", score("fresh.example", "blocked", kNow.adding(1)));
  EXPECT_TRUE(cache.needsScore("due.example", kNow));
  EXPECT_FALSE(cache.needsScore("fresh.example", kNow));
  EXPECT_TRUE(cache.needsScore("fresh.example", kNow.adding(1)));
  EXPECT_TRUE(cache.needsScore("unknown.example", kNow));
  // Compared as text, which also fixes the order of the fields and that a missing label is written
  // as an empty string.
  EXPECT_EQ(cache.autoRulesJSON({}, kNow, FirstPartySet::empty()),
            R"({"rules":[{"host":"fresh.example","label":"","ttl_secs":1}]})");
}

// A fresh entry yields a rule if its verdict is blocked or its country is among the chosen ones,
// unless the host is first party. The remaining lifetime is cut to whole seconds.
TEST(GuardianScoreCache, AutomaticRulesFromBlockedVerdictsAndChosenCountries) {
  GuardianScoreCache cache;
  auto add = [&](GuardianScore s) { cache.entries.emplace(s.host, std::move(s)); };
  auto blocked = score("bad.example", "blocked", kNow.adding(100.9));
  blocked.label = "Malware";
  add(blocked);
  // Half a second is cut to 0, yet the rule is still written, because the entry has not expired.
  add(score("nolabel.example", "blocked", kNow.adding(0.5)));  // less than a second left
  auto suspicious = score("sus.example", "suspicious", kNow.adding(50));
  // Lower case on purpose: the entry's country is raised to "RU" before it is looked up among the
  // chosen ones.
  suspicious.cc = "ru";
  add(suspicious);
  auto clear = score("clear.example", "clear", kNow.adding(60));
  // A clear verdict does not exempt a host from a rule for its country.
  clear.cc = "KP";
  add(clear);
  auto elsewhere = score("else.example", "clear", kNow.adding(60));
  elsewhere.cc = "de";
  add(elsewhere);
  add(score("stale.example", "blocked", kNow.adding(-1)));
  // Fresh and blocked, so only the first-party check keeps it out of the rules.
  add(score("api.first.example", "blocked", kNow.adding(60)));
  // The seconds left do not fit in 64 bits; the lifetime must stop at the largest value, as
  // converting such a double directly would be undefined.
  add(score("far.example", "blocked", Date::fromUnix(1e300)));

  // Turns the JSON into a map by host, so the checks do not depend on the order in which rules are
  // written.
  auto rules = [&](const std::map<std::string, std::string, std::less<>>& countries) {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    const json doc = json::parse(cache.autoRulesJSON(countries, kNow, firstParty()));
    for (const auto& r : doc.at("rules")) {
      // Exactly host, label and ttl_secs, with no further field.
      EXPECT_EQ(r.size(), 3u) << r.dump();
      out[r.at("host")] = {r.at("label"), r.at("ttl_secs")};
    }
    return out;
  };
  using Rules = std::map<std::string, std::pair<std::string, std::int64_t>>;
  // 100.9 seconds left give 100. The suspicious, clear, stale and first-party entries are absent,
  // since no country is chosen yet.
  const Rules blockedOnly = {{"bad.example", {"Malware", 100}},
                             {"nolabel.example", {"", 0}},
                             {"far.example", {"", std::numeric_limits<std::int64_t>::max()}}};
  EXPECT_EQ(rules({}), blockedOnly);
  Rules withCountries = blockedOnly;
  // A rule made for a country carries the name given in the map as its label, here for entries
  // that have no label of their own.
  withCountries["sus.example"] = {"Russia", 50};
  withCountries["clear.example"] = {"KP", 60};
  // The map's keys are not folded: else.example has country "de", which is looked up as "DE" and
  // so misses the lower-case key.
  EXPECT_EQ(rules({{"RU", "Russia"}, {"KP", "KP"}, {"de", "lower-case key"}}), withCountries);

  // With nothing to block the list is still present and empty, not left out.
  EXPECT_EQ(GuardianScoreCache{}.autoRulesJSON({{"RU", "Russia"}}, kNow, firstParty()), R"({"rules":[]})");
}

// purge returns how many entries it removed, which lets a caller write the file only when
// something changed.
TEST(GuardianScoreCache, PurgeRemovesFirstPartyEntries) {
  GuardianScoreCache cache;
  for (const char* host : {"first.example", "cdn.first.example", "exact.example", "sub.exact.example", "other.example"})
    cache.entries.emplace(host, score(host, "clear", kNow));
  GuardianScoreCache untouched = cache;
  EXPECT_EQ(untouched.purge(FirstPartySet::empty()), 0);
  EXPECT_EQ(untouched, cache);
  // first.example, cdn.first.example and exact.example go; sub.exact.example and other.example
  // stay.
  EXPECT_EQ(cache.purge(firstParty()), 3);
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_NE(cache.score("sub.exact.example"), nullptr);  // an exact host stands for itself alone
  EXPECT_EQ(cache.purge(firstParty()), 0);
}

// A shared directory of its own for each test.
class ScoreCacheFile : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies may dereference dir_
  // without checking it.
  void SetUp() override {
    auto opened = SharedFiles::open(tmp_.path());
    ASSERT_TRUE(opened) << opened.error;
    dir_.emplace(std::move(*opened.value));
  }
  std::filesystem::path file() const { return tmp_ / std::string(GuardianScoreCache::fileName); }
  // Writes straight over the existing file, past SharedFiles and its lock. The stream is a
  // temporary, closed at the end of the statement, so the bytes are in the file when the call
  // returns.
  void writeFile(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
  // Returns an equal cache at each call, so tests can save one and compare with another. Its times
  // have fractions of a second to show that the file does not round them.
  static GuardianScoreCache sample() {
    GuardianScoreCache cache;
    auto s = score("bad.example", "blocked", kNow.adding(3600.25), kNow.adding(0.5));
    s.label = "Malware";
    // A context with no field set has to survive the file as well.
    s.ctx = GuardianContext{};
    cache.entries.emplace(s.host, s);
    cache.entries.emplace("ok.example", score("ok.example", "clear", kNow.adding(60)));
    cache.feedDate = "feed";
    cache.checkedAt = kNow.adding(0.125);
    return cache;
  }

  // Declared before dir_, so it is destroyed after it and the directory outlives the handle opened
  // on it.
  TempDir tmp_{"sarn-scores"};
  std::optional<SharedFiles> dir_;
};

// Save and load must give back an equal cache, including times with fractions, which the file
// holds as Unix seconds.
TEST_F(ScoreCacheFile, SavesAndLoadsTheSameCache) {
  EXPECT_EQ(GuardianScoreCache::load(*dir_), GuardianScoreCache{});  // no file yet
  const GuardianScoreCache cache = sample();
  ASSERT_TRUE(cache.save(*dir_));
  const json onDisk = json::parse(std::ifstream(file()));
  EXPECT_EQ(onDisk["checkedAt"], kNow.unixSeconds() + 0.125);
  EXPECT_EQ(onDisk["feedDate"], "feed");
  EXPECT_EQ(onDisk["entries"]["bad.example"]["expires"], kNow.unixSeconds() + 3600.25);
  EXPECT_EQ(GuardianScoreCache::load(*dir_), cache);

  GuardianScoreCache bare;
  ASSERT_TRUE(bare.save(*dir_));
  // The unset feed date and check time are left out rather than written as null; `entries` is
  // written even when empty, because a file without it does not load.
  EXPECT_EQ(json::parse(std::ifstream(file())), json::parse(R"({"entries":{}})"));
  GuardianScoreCache::clear(*dir_);
  EXPECT_FALSE(std::filesystem::exists(file()));
  GuardianScoreCache::clear(*dir_);  // a missing file is no failure
}

// The cache's text must parse to the same JSON as its entries' own toJSON, and must read back to
// an equal cache even with awkward strings.
TEST_F(ScoreCacheFile, FileTextIsTheScoresJSONAndRefusesWhatJSONCannotCarry) {
  GuardianScoreCache cache = sample();
  // A quote, a backslash, a newline, two control bytes and a two-byte UTF-8 letter, used as both
  // key and host, so escaping is tried in both places. The `used` time lies before 1970 and is
  // therefore negative.
  auto odd = score("q\"uote\\d\n\x01\x7f-\xc3\xa9.example", "clear", kNow.adding(0.375), Date::fromUnix(-1.5));
  odd.ctx = GuardianContext{-64500, "Org \"x\"", {}, {}, {}, "tab\there", {}};
  cache.entries.emplace(odd.host, odd);
  json want{{"feedDate", "feed"}, {"checkedAt", kNow.unixSeconds() + 0.125}, {"entries", json::object()}};
  for (const auto& [key, s] : cache.entries) want["entries"][key] = s.toJSON();
  // Compared after parsing, so neither the order of keys nor the way characters are escaped
  // matters.
  EXPECT_EQ(json::parse(cache.toJSONText()), want);
  EXPECT_EQ(GuardianScoreCache::fromJSONText(cache.toJSONText()), cache);

  ASSERT_TRUE(cache.save(*dir_));
  GuardianScoreCache bad = cache;
  // The byte 0xff cannot occur in UTF-8, so there is no valid JSON text for this label.
  bad.entries.begin()->second.label = "not \xff UTF-8";
  EXPECT_FALSE(bad.save(*dir_));
  // Returning true from the change only asks for a write; update still reports false when the
  // table cannot be encoded.
  EXPECT_FALSE(GuardianScoreCache::update(*dir_, [&](GuardianScoreCache& c) {
    c = bad;
    return true;
  }));
  EXPECT_EQ(GuardianScoreCache::load(*dir_), cache);  // the old file stays
}

// Loading is all or nothing: one bad entry or field empties the whole cache, and nothing is
// thrown.
TEST_F(ScoreCacheFile, AnyBadFileLoadsEmpty) {
  const json good = json::parse(sample().toJSONText());
  // Each edit starts from a copy of the good file, so a case differs from a loadable file by one
  // fault only.
  auto edited = [&](const std::function<void(json&)>& edit) {
    json j = good;
    edit(j);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "{\"entries\":"},
      {"an array", "[]"},
      {"not UTF-8", "{\"entries\":{},\"feedDate\":\"\xc3\x28\"}"},
      {"no entries", edited([](json& j) { j.erase("entries"); })},
      {"entries an array", edited([](json& j) { j["entries"] = json::array(); })},
      {"an entry without used", edited([](json& j) { j["entries"]["ok.example"].erase("used"); })},
      {"an entry not an object", edited([](json& j) { j["entries"]["x.example"] = 1; })},
      {"a score past 64 bits", edited([](json& j) { j["entries"]["ok.example"]["score"] = 18446744073709551615ull; })},
      {"a ctx of the wrong type", edited([](json& j) { j["entries"]["ok.example"]["ctx"] = "text"; })},
      {"checkedAt as text", edited([](json& j) { j["checkedAt"] = "today"; })},
      {"feedDate as number", edited([](json& j) { j["feedDate"] = 5; })},
      {"past the size bound", "{\"entries\":{}, \"pad\":\"" + std::string(GuardianScoreCache::maxFileBytes, 'x') + "\"}"},
  };
  // One reader serves all cases, so it always has a table in hand that it must give up.
  GuardianScoreCacheReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a good file back before each case. Without it the reader would already be empty from
    // the case before, and the check below would prove nothing.
    ASSERT_TRUE(sample().save(*dir_));
    ASSERT_EQ(reader.load(*dir_), sample());
    writeFile(c.bytes);
    EXPECT_EQ(GuardianScoreCache::load(*dir_), GuardianScoreCache{});
    EXPECT_EQ(reader.load(*dir_), GuardianScoreCache{});
  }
  // A planted link is not followed.
  std::filesystem::remove(file());
  const auto elsewhere = tmp_ / "elsewhere.json";
  // The target holds a valid cache, so an empty result can only come from refusing the link.
  std::ofstream(elsewhere) << good.dump();
  std::filesystem::create_symlink(elsewhere, file());
  EXPECT_EQ(GuardianScoreCache::load(*dir_), GuardianScoreCache{});
  // The next save replaces whatever was there.
  ASSERT_TRUE(sample().save(*dir_));
  // The link itself was replaced by a regular file, not written through.
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(GuardianScoreCache::load(*dir_), sample());
}

// The reader parses again only on changed bytes, so it must see every change, even a rewrite in
// place of the same length within one timestamp tick (same inode, size and mtime).
TEST_F(ScoreCacheFile, ReaderFollowsEveryChangeOfTheFile) {
  GuardianScoreCacheReader reader;
  // A missing file is read as an empty cache, not as an error.
  EXPECT_EQ(reader.load(*dir_), GuardianScoreCache{});  // no file yet
  GuardianScoreCache cache = sample();
  ASSERT_TRUE(cache.save(*dir_));
  EXPECT_EQ(reader.load(*dir_), cache);
  EXPECT_EQ(reader.load(*dir_), cache);  // unchanged

  const std::string before = cache.toJSONText();
  cache.entries.at("bad.example").label = "Adware!";  // as long as "Malware"
  const std::string after = cache.toJSONText();
  // Guards the premise: with another length the reader could notice the change by size alone.
  ASSERT_EQ(after.size(), before.size());
  // Written in place rather than through save, which keeps the inode.
  writeFile(after);
  EXPECT_EQ(reader.load(*dir_), cache);

  ASSERT_TRUE(GuardianScoreCache::update(*dir_, [](GuardianScoreCache& c) { return c.entries.erase("ok.example") == 1; }));
  cache.entries.erase("ok.example");
  EXPECT_EQ(reader.load(*dir_), cache);

  GuardianScoreCache::clear(*dir_);
  EXPECT_EQ(reader.load(*dir_), GuardianScoreCache{});
  // `after` was taken before ok.example was erased, so that entry is back in the file and has to
  // be put back into the expected cache.
  writeFile(after);
  cache.entries.emplace("ok.example", score("ok.example", "clear", kNow.adding(60)));
  EXPECT_EQ(reader.load(*dir_), cache);
}

// An update through the reader starts from its own table when the file holds its bytes, and keeps
// what it wrote, so neither the update nor the next load parses; a write by anyone else between
// is parsed and built on; a change that is not written, or throws, leaves reader and file alike.
TEST_F(ScoreCacheFile, ReaderUpdateKeepsWhatItWrote) {
  GuardianScoreCacheReader reader;
  ASSERT_TRUE(sample().save(*dir_));
  ASSERT_EQ(reader.load(*dir_), sample());
  // The count covers this reader's own parses; the save above and static loads do not add to it.
  ASSERT_EQ(reader.parses(), 1u);

  GuardianScoreCache want = sample();
  const auto added = score("new.example", "blocked", kNow.adding(90));
  ASSERT_TRUE(reader.update(*dir_, [&](GuardianScoreCache& c) {
    // The change receives the table already in hand, which the unchanged count below confirms.
    EXPECT_EQ(c, sample());
    c.entries.emplace(added.host, added);
    return true;
  }));
  want.entries.emplace(added.host, added);
  EXPECT_EQ(GuardianScoreCache::load(*dir_), want);  // on disk
  EXPECT_EQ(reader.load(*dir_), want);
  EXPECT_EQ(reader.parses(), 1u);

  // Another process merges meanwhile: its score stays under ours.
  const auto theirs = score("theirs.example", "clear", kNow.adding(30));
  ASSERT_TRUE(GuardianScoreCache::update(*dir_, [&](GuardianScoreCache& c) {
    c.entries.emplace(theirs.host, theirs);
    return true;
  }));
  ASSERT_TRUE(reader.update(*dir_, [](GuardianScoreCache& c) { return c.entries.erase("ok.example") == 1; }));
  want.entries.emplace(theirs.host, theirs);
  want.entries.erase("ok.example");
  // One more parse, for the bytes the other writer left. Had the reader built on its own older
  // table, theirs.example would have been lost in the write.
  EXPECT_EQ(reader.parses(), 2u);
  EXPECT_EQ(GuardianScoreCache::load(*dir_), want);
  EXPECT_EQ(reader.load(*dir_), want);
  EXPECT_EQ(reader.parses(), 2u);

  // Changed in hand but not written, or thrown out of: the reader still has the file's table.
  EXPECT_FALSE(reader.update(*dir_, [](GuardianScoreCache& c) {
    // The change gets to empty the table it is handed, so a reader that lent out its only copy
    // would now be wrong about the file.
    c.entries.clear();
    return false;
  }));
  EXPECT_THROW(reader.update(*dir_, [](GuardianScoreCache& c) -> bool {
    c.entries.clear();
    throw std::runtime_error("no");
  }), std::runtime_error);
  EXPECT_EQ(GuardianScoreCache::load(*dir_), want);
  EXPECT_EQ(reader.load(*dir_), want);
  // No new parse either: the file's bytes still match the table the reader kept.
  EXPECT_EQ(reader.parses(), 2u);

  // From no file: the written table is the reader's.
  GuardianScoreCache::clear(*dir_);
  GuardianScoreCacheReader fresh;
  ASSERT_TRUE(fresh.update(*dir_, [&](GuardianScoreCache& c) {
    EXPECT_EQ(c, GuardianScoreCache{});
    c.entries.emplace(added.host, added);
    return true;
  }));
  GuardianScoreCache only;
  only.entries.emplace(added.host, added);
  EXPECT_EQ(fresh.load(*dir_), only);
  EXPECT_EQ(GuardianScoreCache::load(*dir_), only);
  // There was no file to parse at first, and afterwards the reader holds what it wrote itself.
  EXPECT_EQ(fresh.parses(), 0u);
}

// The file's mode must not depend on the umask of the process that saves. A mask of 077 would
// strip all group and other bits from a newly created file, while 0 would show bits that are too
// many.
TEST_F(ScoreCacheFile, FileIsSharedModeUnderAnyUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    const mode_t old = ::umask(mask);
    // Kept in a variable so that the old umask is restored before any assertion can leave the
    // test.
    const bool saved = sample().save(*dir_);
    ::umask(old);
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
    // sticky, so an extra special bit fails too.
    EXPECT_EQ(st.st_mode & 07777, platform::kSharedFileMode) << "umask " << std::oct << mask;
  }
}

// The change's return value decides whether the file is written. An unreadable file is handed over
// as an empty cache and is replaced only by such a write.
TEST_F(ScoreCacheFile, UpdateWritesOnlyWhenAskedAndStartsAfreshFromABadFile) {
  writeFile("not json");
  EXPECT_FALSE(GuardianScoreCache::update(*dir_, [](GuardianScoreCache& c) {
    EXPECT_EQ(c, GuardianScoreCache{});
    return false;
  }));
  std::ifstream in(file());
  // Returning false left even the bad bytes untouched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not json");
  EXPECT_TRUE(GuardianScoreCache::update(*dir_, [](GuardianScoreCache& c) {
    c.merge(reply({item("a.example", "blocked")}), kNow, FirstPartySet::empty());
    return true;
  }));
  EXPECT_NE(GuardianScoreCache::load(*dir_).score("a.example"), nullptr);
  // The lock is a file of its own beside the cache and remains after the update.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "guardian-scores.json.lock"));
}

// Two processes merging at once through `update` keep every host either merged.
TEST_F(ScoreCacheFile, TwoProcessesMergingLoseNothing) {
  // Both processes together add 400 hosts, far below the capacity, so a missing host means a lost
  // update and not an eviction.
  constexpr int kHosts = 200;
  // A starting gate: nothing is ever written to the pipe, and the children wait for its end of
  // file.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char start;
      ::close(go[1]);
      // End of file (0) comes only when every copy of the write end is closed, so each child has
      // to close its own first or it would wait forever.
      if (::read(go[0], &start, 1) != 0) ::_exit(3);  // waits for the parent to close its end
      // Each child opens the directory for itself instead of using the handle inherited from the
      // parent.
      auto dir = SharedFiles::open(tmp_.path());
      if (!dir) ::_exit(2);
      for (int i = 0; i < kHosts; ++i) {
        const std::string host = "p" + std::to_string(p) + "-" + std::to_string(i) + ".example";
        // Reading, merging and writing happen as one locked step. With a separate load and save,
        // one process could write back a table read before the other's last merge and drop that
        // host.
        const bool written = GuardianScoreCache::update(*dir.value, [&](GuardianScoreCache& c) {
          c.merge(reply({item(host, "clear")}), Date::now(), FirstPartySet::empty());
          return true;
        });
        // The exit codes tell the parent what failed: 1 an update, 2 opening the directory, 3 the
        // gate. `_exit` skips destructors and exit handlers, so a child does not remove the
        // parent's temporary directory or run on into the test framework.
        if (!written) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start together
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const auto cache = GuardianScoreCache::load(*dir_);
  EXPECT_EQ(cache.entries.size(), 2u * kHosts);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kHosts; ++i)
      EXPECT_NE(cache.score("p" + std::to_string(p) + "-" + std::to_string(i) + ".example"), nullptr) << p << " " << i;
}

// The overloads without a directory argument find the installed brand's shared directory
// themselves. The inner block ends the first brand before the second is set up.
TEST(GuardianScoreCacheShared, UsesTheBrandsSharedDirectory) {
  {
    test::InstalledBrand brand;
    EXPECT_EQ(GuardianScoreCache::load(), GuardianScoreCache{});
    GuardianScoreCache cache;
    cache.merge(reply({item("a.example", "blocked")}), kNow, FirstPartySet::empty());
    ASSERT_TRUE(cache.save());
    EXPECT_TRUE(std::filesystem::exists(brand.dir() / "guardian-scores.json"));
    EXPECT_EQ(GuardianScoreCache::load(), cache);
    // Purging with an empty set removes nothing and returns 0, so the change yields true and the
    // unchanged table is written.
    EXPECT_TRUE(GuardianScoreCache::update([](GuardianScoreCache& c) { return c.purge(FirstPartySet::empty()) == 0; }));
    GuardianScoreCache::clear();
    EXPECT_FALSE(std::filesystem::exists(brand.dir() / "guardian-scores.json"));
  }
  // With no shared directory to use, load gives an empty cache and writes report false; nothing
  // throws.
  test::InstalledBrand noDirectory("tabs", false);
  EXPECT_EQ(GuardianScoreCache::load(), GuardianScoreCache{});
  EXPECT_FALSE(GuardianScoreCache{}.save());
  // False although the change asks for a write, so callers have to check the result.
  EXPECT_FALSE(GuardianScoreCache::update([](GuardianScoreCache&) { return true; }));
  GuardianScoreCache::clear();  // nothing to do, nothing fails
}

}  // namespace
}  // namespace sarn::kit
