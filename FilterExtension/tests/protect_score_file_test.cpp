/*
 * Checks how scoring replies are merged into a JSON cache file that the filter shares with the
 * kit's GuardianScoreCache. mergeInto works on JSON in memory, which lets the first tests compare
 * whole entries; merge does the same against the file in a shared directory. read returns the
 * file's JSON, or nothing usable for a damaged file, and table reduces that to verdict, country
 * and expiry. The later tests pass one file back and forth between filter and kit, at the end from
 * two processes at once.
 */
#include <FilterExtension/protect_score_file.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>

namespace sarn::filter {
namespace {

using json = nlohmann::json;
using kit::GuardianScoreCache;

// The time handed to each merge. With a fixed clock, the expected "used" and "expires" values can
// be compared exactly.
constexpr double kNow = 1'800'000'000.0;

class ProtectScoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::SharedFiles::open(dir.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // files without asking.
    ASSERT_TRUE(opened) << opened.error;
    files.emplace(std::move(*opened.value));
  }
  // Takes the kit's own file name, so that both sides work on the same file.
  std::filesystem::path file() const { return dir.path() / std::string(GuardianScoreCache::fileName); }
  // Writes past the merge code, which allows content that merge itself would never produce.
  void writeRaw(const std::string& text) { std::ofstream(file(), std::ios::trunc | std::ios::binary) << text; }
  json onDisk() const { return ProtectScoreFile::read(&*files); }

  // Declared before files, so the directory is removed after the handle opened on it has gone.
  platform::testing::TempDir dir{"sarn-scores"};
  std::optional<platform::SharedFiles> files;
};

// One reply item merged into an empty file: the entry it leaves.
json mergedEntry(const json& reply, std::int64_t expectedCount = 1) {
  json file = json::object();
  EXPECT_EQ(ProtectScoreFile::mergeInto(file, reply, ProtectFirstParty(), kNow), expectedCount) << reply.dump();
  // A null result makes the caller's comparison fail, where taking the value of an empty object's
  // begin would be invalid.
  if (file["entries"].empty()) return json();
  return file["entries"].begin().value();
}

TEST(ProtectScoreMergeTest, EntriesAreWrittenAsTheKitReadsThem) {
  struct Case {
    const char* name;
    json reply;
    // Compared as a whole, so a member too many fails just as a missing one does.
    json entry;  // expected, whole
  };
  const auto item = [](json extra) {
    json i{{"host", "a.example"}, {"verdict", "known"}};
    // An empty brace argument arrives as null, and update throws on anything but an object.
    if (extra.is_object()) i.update(extra);
    return i;
  };
  // What a bare item leaves: score 0, a lifetime of 3600 seconds and no optional members.
  const json base{{"host", "a.example"}, {"score", 0}, {"verdict", "known"}, {"expires", kNow + 3600}, {"used", kNow}};
  const auto with = [&](json extra) {
    json e = base;
    if (extra.is_object()) e.update(extra);
    return e;
  };
  // The lifetime is held between 60 and 86400 seconds and keeps its fraction, so 30 gives an
  // expiry of 1,800,000,060. A missing or textual one counts as 3600. Real scores lose their
  // fraction towards zero, -5.7 becoming -5, and larger ones stop at the signed 64-bit limit. On
  // the entry itself "org" must be text, while inside ctx any type is copied.
  const Case cases[] = {
      {"ttl 30 gives 60", {{"ttl_secs", 30}, {"scores", {item({})}}}, with({{"expires", kNow + 60}})},
      {"ttl 200000 gives 86400", {{"ttl_secs", 200000}, {"scores", {item({})}}}, with({{"expires", kNow + 86400}})},
      {"ttl 61.5 stays", {{"ttl_secs", 61.5}, {"scores", {item({})}}}, with({{"expires", kNow + 61.5}})},
      {"no ttl gives 3600", {{"scores", {item({})}}}, base},
      {"a text ttl gives 3600", {{"ttl_secs", "30"}, {"scores", {item({})}}}, base},
      {"host lower-cased", {{"scores", {item({{"host", "Example.ORG"}})}}}, with({{"host", "example.org"}})},
      {"no verdict: clear", {{"scores", {json{{"host", "a.example"}}}}}, with({{"verdict", "clear"}})},
      {"a text score: 0", {{"scores", {item({{"score", "7"}})}}}, base},
      {"a real score: its integer part", {{"scores", {item({{"score", -5.7}})}}}, with({{"score", -5}})},
      {"a score past 64 bits is held at the limit", {{"scores", {item({{"score", 1e30}})}}},
       with({{"score", std::numeric_limits<std::int64_t>::max()}})},
      {"an unsigned score past the signed limit", {{"scores", {item({{"score", 18446744073709551615ull}})}}},
       with({{"score", std::numeric_limits<std::int64_t>::max()}})},
      {"texts copied, others left out",
       {{"scores", {item({{"label", "L"}, {"service", "S"}, {"cc", "de"}, {"org", 3}, {"provider", "P"}, {"class", "cdn"}})}}},
       with({{"label", "L"}, {"service", "S"}, {"cc", "de"}, {"provider", "P"}, {"class", "cdn"}})},
      {"seen_by stored as seenBy", {{"scores", {item({{"seen_by", "rare"}})}}}, with({{"seenBy", "rare"}})},
      {"the reply's feed date on the entry", {{"feed_date", "2026-05-01"}, {"scores", {item({})}}},
       with({{"feedDate", "2026-05-01"}})},
      {"ctx keeps its seven members only",
       {{"scores", {item({{"ctx", {{"asn", 64500}, {"reason_key", "tracker"}, {"colour", "red"}}}})}}},
       with({{"ctx", {{"asn", 64500}, {"reason_key", "tracker"}}}})},
      {"ctx values copied whatever their type", {{"scores", {item({{"ctx", {{"org", 5}}}})}}}, with({{"ctx", {{"org", 5}}}})},
      {"ctx without any of the seven is left out", {{"scores", {item({{"ctx", {{"colour", "red"}}}})}}}, base},
      {"ctx that is no object is left out", {{"scores", {item({{"ctx", "asn"}})}}}, base},
  };
  for (const auto& c : cases) EXPECT_EQ(mergedEntry(c.reply), c.entry) << c.name;
}

TEST(ProtectScoreMergeTest, ItemsThatAreSkippedAndRepliesThatStoreNothing) {
  // "brand.example" also covers names below it, which is why the item for api.brand.example is
  // passed over.
  const auto firstParty = ProtectFirstParty::fromEntries({"=own.example", "brand.example", "192.0.2.1"});
  json file{{"feedDate", "old"}, {"entries", {{"kept.example", {{"verdict", "clear"}, {"used", 1}}}}}, {"tunnelOnly", {1, 2}}};
  const json reply{{"scores",
                    {{{"host", "own.example"}},
                     {{"host", "api.brand.example"}},
                     {{"host", "192.0.2.1"}},
                     {{"host", 42}},
                     {{"verdict", "blocked"}},
                     {{"host", "b.example"}},
                     {{"host", "B.example"}, {"verdict", "blocked"}}}}};
  // The count is of stored items, not of entries: b.example and B.example count twice but share
  // one lower-cased key. With kept.example that makes two entries.
  EXPECT_EQ(ProtectScoreFile::mergeInto(file, reply, firstParty, kNow), 2) << "first-party and hostless items are not counted";
  EXPECT_EQ(file["entries"].size(), 2u);
  EXPECT_EQ(file["entries"]["b.example"]["verdict"], "blocked") << "a later item of the same reply wins";
  EXPECT_EQ(file["feedDate"], "old") << "a reply without a feed date keeps the file's";
  EXPECT_EQ(file["checkedAt"], kNow);
  EXPECT_EQ(file["tunnelOnly"], json({1, 2})) << "members the filter does not know survive";

  struct Case {
    const char* name;
    json reply;
  };
  // The second case shows that a reply is taken whole or not at all: x.example is well formed, but
  // the 3 after it keeps it from being stored.
  const Case nothing[] = {
      {"no scores", json::object()},
      {"a non-object among the scores", {{"scores", {{{"host", "x.example"}}, 3}}}},
      {"scores not an array", {{"scores", {{"host", "x.example"}}}}},
      {"a reply that is an array", json::array({{{"host", "x.example"}}})},
  };
  for (const auto& c : nothing) {
    // A fresh file for each case, so that an entry stored by one reply could not hide in the next.
    json f{{"entries", {{"kept.example", {{"verdict", "clear"}}}}}};
    EXPECT_EQ(ProtectScoreFile::mergeInto(f, c.reply, ProtectFirstParty(), kNow + 1), 0) << c.name;
    EXPECT_EQ(f["entries"].size(), 1u) << c.name;
    EXPECT_EQ(f["checkedAt"], kNow + 1) << c.name << ": the file is still stamped";
  }
}

TEST(ProtectScoreMergeTest, FiveThousandAndThreeKeepsTheNewestStored) {
  json file{{"entries", json::object()}};
  // Times run from 1,700,000,001 to 1,700,005,000, all older than kNow; a higher number means more
  // recent use.
  for (int i = 1; i <= 5000; ++i)
    file["entries"]["old" + std::to_string(i) + ".example"] = {{"verdict", "clear"}, {"used", 1'700'000'000 + i}};
  file["entries"]["unused.example"] = {{"verdict", "clear"}};  // no "used": counts as 0, goes first
  const json reply{{"scores", {{{"host", "n1.example"}}, {{"host", "n2.example"}}, {{"host", "n3.example"}}}}};
  // The file holds 5001 entries before the merge and 5004 after the three new ones. Four must go
  // to reach 5000: the one without a time, then old1 to old3.
  EXPECT_EQ(ProtectScoreFile::mergeInto(file, reply, ProtectFirstParty(), kNow), 3);
  const auto& entries = file["entries"];
  ASSERT_EQ(entries.size(), 5000u);
  // old4 is the oldest that may stay, so it marks the exact edge of the cut.
  for (const char* host : {"n1.example", "n2.example", "n3.example", "old4.example", "old5000.example"})
    EXPECT_TRUE(entries.contains(host)) << host;
  for (const char* host : {"unused.example", "old1.example", "old2.example", "old3.example"})
    EXPECT_FALSE(entries.contains(host)) << host;
}

TEST(ProtectScoreTableTest, TheTableTakesEntriesOneByOne) {
  struct Case {
    const char* name;
    json file;
    ScoreTable table;
  };
  // Country codes are upper-cased, and one that is not text is absent. A missing expiry becomes 0.
  // Host keys stay as written, as Ok.Example shows. An entry whose verdict is not text is dropped
  // alone, but an entry that is no object costs the whole table.
  const Case cases[] = {
      {"blocked, lower-case cc, no expires",
       {{"entries", {{"bad.example", {{"verdict", "blocked"}, {"cc", "de"}}}}}},
       {{"bad.example", {"blocked", "DE", 0}}}},
      {"expires as an integer; an entry without a text verdict is left out",
       {{"entries", {{"Ok.Example", {{"verdict", "clear"}, {"expires", 1800000100}, {"cc", 5}}}, {"x.example", {{"verdict", 1}}}}}},
       {{"Ok.Example", {"clear", std::nullopt, 1800000100}}}},
      {"entries as an array", {{"entries", json::array({{{"verdict", "blocked"}}})}}, {}},
      {"an entry that is no object empties the table", {{"entries", {{"a.example", {{"verdict", "blocked"}}}, {"b.example", 3}}}}, {}},
      {"no entries", {{"checkedAt", 1}}, {}},
      {"not an object", json::array(), {}},
  };
  for (const auto& c : cases) {
    const auto table = ProtectScoreFile::table(c.file);
    // Equal sizes together with each expected host being present rule out extra entries.
    ASSERT_EQ(table.size(), c.table.size()) << c.name;
    for (const auto& [host, score] : c.table) {
      ASSERT_TRUE(table.contains(host)) << c.name << ": " << host;
      EXPECT_EQ(table.at(host).verdict, score.verdict) << c.name;
      EXPECT_EQ(table.at(host).cc, score.cc) << c.name;
      EXPECT_EQ(table.at(host).expires, score.expires) << c.name;
    }
  }
}

TEST_F(ProtectScoreFileTest, UnusableFilesReadEmptyAndTheMergeReplacesThem) {
  // Valid JSON a hundred levels deep, so that it is the nesting that makes the file unusable.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* name;
    std::string text;
  };
  // The entries-as-an-array case must stay last: its "other" member is looked for after the loop,
  // in the file that the last merge left behind.
  const Case cases[] = {
      {"truncated", R"({"entries":{"a.example":{"verdict":"blocked")"},
      {"not JSON", "garbage"},
      {"an array", "[1,2]"},
      {"nested too deep", R"({"x":)" + deep + "}"},
      {"over 16 MiB", R"({"pad":")" + std::string(GuardianScoreCache::maxFileBytes, 'x') + R"("})"},
      {"entries as an array", R"({"entries":[{"verdict":"blocked"}],"other":true})"},
  };
  for (const auto& c : cases) {
    writeRaw(c.text);
    EXPECT_TRUE(ProtectScoreFile::table(onDisk()).empty()) << c.name;
    const json reply{{"scores", {{{"host", "n.example"}, {"verdict", "blocked"}}}}};
    // An unusable file does not fail the merge; it starts from an empty object and still stores
    // the item.
    EXPECT_EQ(ProtectScoreFile::merge(reply, &*files, ProtectFirstParty(), kNow), 1) << c.name;
    const auto after = onDisk();
    ASSERT_TRUE(after["entries"].is_object()) << c.name;
    EXPECT_EQ(after["entries"].size(), 1u) << c.name;
    EXPECT_EQ(ProtectScoreFile::table(after).at("n.example").verdict, "blocked") << c.name;
  }
  EXPECT_EQ(onDisk()["other"], true) << "a readable file's other members survive";
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: owner and group may read and
  // write, others have no access.
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  std::filesystem::remove(file());
  EXPECT_TRUE(onDisk().empty()) << "missing";
  EXPECT_TRUE(ProtectScoreFile::read(nullptr).empty()) << "no directory";
  // Without a directory there is nowhere to store, so the count is 0 although the item is valid.
  EXPECT_EQ(ProtectScoreFile::merge(json{{"scores", {{{"host", "n.example"}}}}}, nullptr, ProtectFirstParty(), kNow), 0);
}

TEST_F(ProtectScoreFileTest, TheKitAndTheFilterReadEachOthersFiles) {
  // The filter first: the kit's strict loader keeps every entry.
  const json reply{{"ttl_secs", 120},
                   {"feed_date", "2026-05-01"},
                   {"scores",
                    {{{"host", "A.example"}, {"score", 1e30}, {"verdict", "blocked"}, {"cc", "de"}, {"seen_by", "rare"},
                      {"ctx", {{"asn", 64500}, {"org", "Org"}, {"reason_key", "tracker"}, {"junk", 1}}}},
                     {{"host", "b.example"}, {"score", "x"}, {"label", 5}}}}};
  // Both items count. The second has a score and a label of the wrong type, which must not reach
  // the file in a form the kit's loader rejects.
  ASSERT_EQ(ProtectScoreFile::merge(reply, &*files, ProtectFirstParty(), kNow), 2);
  auto kit = GuardianScoreCache::load(*files);
  ASSERT_EQ(kit.entries.size(), 2u) << "the kit dropped the filter's file";
  // The reply said A.example; the key was lower-cased when it was stored.
  const auto* a = kit.score("a.example");
  ASSERT_TRUE(a);
  // 1e30 was held at the limit on writing, so the number fits the kit's 64-bit field.
  EXPECT_EQ(a->score, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a->verdict, "blocked");
  EXPECT_EQ(a->seenBy, "rare");
  EXPECT_EQ(a->expires.unixSeconds(), kNow + 120);
  ASSERT_TRUE(a->ctx);
  EXPECT_EQ(a->ctx->asn, 64500);
  EXPECT_EQ(a->ctx->reasonKey, "tracker");
  EXPECT_EQ(kit.score("b.example")->verdict, "clear");
  EXPECT_EQ(kit.feedDate, "2026-05-01");

  // The kit writes, the filter reads and merges, the kit reads all of it again.
  ASSERT_TRUE(GuardianScoreCache::update(*files, [](GuardianScoreCache& cache) {
    kit::GuardianScore s;
    s.host = "tunnel.example";
    s.verdict = "suspicious";
    s.cc = "nl";
    // Ten seconds is below the 60 that a reply's lifetime is raised to, but that limit does not
    // apply to entries the kit wrote: the table must show this value unchanged.
    s.expires = platform::Date::fromUnix(kNow + 10);
    s.used = platform::Date::fromUnix(kNow);
    cache.entries.emplace(s.host, s);
    return true;
  }));
  const auto table = ProtectScoreFile::table(onDisk());
  // Two entries from the filter's merge and one from the kit.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("tunnel.example").verdict, "suspicious");
  // The kit stored "nl" as given; the upper case comes from reading it into the table.
  EXPECT_EQ(table.at("tunnel.example").cc, "NL");
  EXPECT_EQ(table.at("tunnel.example").expires, kNow + 10);
  ASSERT_EQ(ProtectScoreFile::merge(json{{"scores", {{{"host", "c.example"}}}}}, &*files, ProtectFirstParty(), kNow), 1);
  // The earlier object is a snapshot, so the file has to be loaded again to see what the merge
  // left.
  kit = GuardianScoreCache::load(*files);
  EXPECT_EQ(kit.entries.size(), 4u);
  EXPECT_EQ(kit.score("tunnel.example")->verdict, "suspicious") << "the tunnel's entry survives the filter's merge";
}

// The filter's merge in this process and the kit's update in a child, 200 hosts each, one at a time
// and at once: both writers take the cache's lock, so the file ends with all 400.
TEST_F(ProtectScoreFileTest, TwoProcessesMergingAtOnceLoseNothing) {
  constexpr int kHosts = 200;
  // The pipe holds the child back until the parent is ready, so that the two loops overlap.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path. A normal return would run the test's teardown
  // there and delete the directory that the parent still uses.
  if (child == 0) {
    ::close(go[1]);
    char c;
    // The child has closed its own write end, so if the parent goes away read returns 0 and the
    // child ends with 3 and does not wait for ever.
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    for (int i = 0; i < kHosts; ++i) {
      const bool ok = GuardianScoreCache::update(*files, [i](GuardianScoreCache& cache) {
        kit::GuardianScore s;
        s.host = "kit" + std::to_string(i) + ".example";
        s.verdict = "clear";
        s.expires = platform::Date::fromUnix(kNow + 3600);
        s.used = platform::Date::fromUnix(kNow);
        cache.entries.emplace(s.host, s);
        return true;
      });
      // A failed assertion in the child would not reach the parent's results, so the failure
      // travels as an exit status.
      if (!ok) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  for (int i = 0; i < kHosts; ++i) {
    const json reply{{"scores", {{{"host", "filter" + std::to_string(i) + ".example"}}}}};
    // Each call is a complete cycle of reading, changing and writing the file. Without the lock, a
    // write by the child in between would be overwritten.
    ASSERT_EQ(ProtectScoreFile::merge(reply, &*files, ProtectFirstParty(), kNow), 1);
  }
  int status = 0;
  // Waiting comes before the counts, as the child may still have hosts to write when the parent's
  // loop ends.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the kit's writer failed";
  // 400 entries stay far below the limit of 5000, so a lower number can only mean a lost update
  // and not a trimmed one.
  EXPECT_EQ(ProtectScoreFile::table(onDisk()).size(), 2u * kHosts);
  EXPECT_EQ(GuardianScoreCache::load(*files).entries.size(), 2u * kHosts) << "the kit loads the merged file whole";
}

}  // namespace
}  // namespace sarn::filter
