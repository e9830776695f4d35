/*
 * Drives LiveGuardStore through its calls and checks both the delivered results and the JSON file
 * left on disk. The fixture builds a store in a temporary folder; its helpers send one request,
 * drain the manual main queue and hand back what the completion received. Except in the ordering
 * test, jobs run inline, so one drain is enough. Stores made in the same test share the folder,
 * which is how restarts and damaged files are played out. Scores and first-party hosts reach the
 * store through callbacks that read the fixture's current fields.
 */
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/scoped_env.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace sarn::app {
namespace {

using platform::Date;
using Row = GuardStore::Row;
using testing::ManualMainQueue;
using Vars = std::vector<std::pair<std::string, std::string>>;

// 2024-03-10 12:00:00 UTC.
constexpr double kNoon = 1710072000.0;
// Noon leaves twelve hours on either side, so rows a few minutes or hours away still fall on the
// same UTC day.
const Date kAt = Date::fromUnix(kNoon);

// The defaults make a refused malware row, the kind refusedCount counts; pass false for one that
// was only noticed. The context stays unset, so the store may fill it in.
Row row(std::string host, std::int64_t port, Date ts, bool refused = true, std::string reason = "malware") {
  Row r;
  r.host = std::move(host);
  r.port = port;
  r.bits = 4;
  r.reason = std::move(reason);
  r.ts = ts;
  r.refused = refused;
  return r;
}

// A file that can't be opened gives an empty string. The JSON parser throws on that, so a missing
// file fails a test instead of passing for an empty log.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a symbolic link as itself, not as its target. If the call fails, the expectation
// is recorded and the test goes on with the zero-initialised struct.
struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Members are built in declaration order, so the time zone is pinned before the rest and released
// last. Stores hold callbacks that capture the fixture; they are locals of the test bodies and so
// end before it does.
class GuardStoreTest : public ::testing::Test {
 protected:
  GuardStoreTest() : tz(Vars{{"TZ", "UTC0"}}) {}

  // A store whose worker runs each job at once, so the test drains completions in order.
  std::unique_ptr<LiveGuardStore> make(bool ownThread = false) {
    LiveGuardStore::Options o;
    o.folder = folder;
    // Counts how often the store asks for the cache. Returning by value gives it a copy of the
    // scores as they stand at that moment.
    o.scores = [this] {
      ++scoreLoads;
      return scores;
    };
    o.firstParty = [this] { return firstParty; };
    // Left unset, the worker is the store's own, and requests then run alongside the test's drain
    // loop.
    if (!ownThread) o.worker = [](std::function<void()> job) { job(); };
    return std::make_unique<LiveGuardStore>(queue, std::move(o));
  }
  // The optional stays unset until the completion runs, so a lost or late completion fails here
  // and can't pass for a count of zero. The lambda captures a local by reference, which holds only
  // because the drain comes before the return.
  std::int64_t append(LiveGuardStore& s, std::vector<Row> rows, Date at = kAt) {
    std::optional<std::int64_t> got;
    s.append(std::move(rows), at, [&](std::int64_t n) { got = n; });
    queue.drain();
    EXPECT_TRUE(got);
    return got.value_or(-1);
  }
  std::int64_t count(LiveGuardStore& s, Date since = kAt) {
    std::optional<std::int64_t> got;
    s.refusedCount(since, [&](std::int64_t n) { got = n; });
    queue.drain();
    EXPECT_TRUE(got);
    return got.value_or(-1);
  }
  // The limit goes through unchanged, so tests can also try zero and negative values.
  std::vector<Row> load(LiveGuardStore& s, std::int64_t limit) {
    std::optional<std::vector<Row>> got;
    s.load(limit, [&](std::vector<Row> rows) { got = std::move(rows); });
    queue.drain();
    EXPECT_TRUE(got);
    return got.value_or(std::vector<Row>{});
  }
  nlohmann::json fileJSON() const { return nlohmann::json::parse(slurp(file())); }
  // Must match the name the store uses inside its folder, since tests both plant files here and
  // read saves from here.
  std::filesystem::path file() const { return folder / "guard-events.json"; }

  sarn::testing::ScopedEnv tz;
  platform::testing::TempDir data{"sarn-guard-store"};
  std::filesystem::path folder = data / "com.example.sarnvpn";
  ManualMainQueue queue;
  kit::GuardianScoreCache scores;
  int scoreLoads = 0;
  std::shared_ptr<const kit::FirstPartySet> firstParty =
      std::make_shared<kit::FirstPartySet>(kit::FirstPartySet::build(std::nullopt, {"own.example"}, {}));
};

// The window includes exactly two seconds and works in both directions. Host, port and refused
// flag must all match for a row to be a repeat. An append that drops everything still reports the
// current total.
TEST_F(GuardStoreTest, RepeatsWithinTwoSecondsAreDroppedAndStillCount) {
  auto store = make();
  EXPECT_EQ(append(*store, {row("h.example", 443, kAt)}), 1);
  struct Case {
    const char* what;
    std::vector<Row> rows;
    // The refused total after the case. Dropped rows must not move the reference time: if the row
    // at +2 s had been kept as the latest sighting, the one at +2.5 s would be only half a second
    // away and would be dropped too.
    std::int64_t count;
    bool rewritten;
  } cases[] = {
      {"same key 2 s later", {row("h.example", 443, kAt.adding(2))}, 1, false},
      {"same key 2 s earlier", {row("h.example", 443, kAt.adding(-2))}, 1, false},
      {"only repeats", {row("h.example", 443, kAt.adding(1)), row("h.example", 443, kAt.adding(-1.5))}, 1, false},
      {"2.5 s later", {row("h.example", 443, kAt.adding(2.5))}, 2, true},
      {"noticed at the same time", {row("h.example", 443, kAt, false)}, 2, true},
      {"another port", {row("h.example", 80, kAt)}, 3, true},
      {"a batch's duplicate", {row("b.example", 443, kAt), row("b.example", 443, kAt.adding(0.5))}, 4, true},
  };
  // One row from the first append, then one more for each rewritten case. The noticed row adds to
  // the file but not to the count, so the two numbers drift apart: 5 rows and a count of 4 at the
  // end.
  std::size_t rows = 1;
  const auto held = data / "held";  // a second name keeps the old inode from being reused
  for (auto& c : cases) {
    std::filesystem::remove(held);
    std::filesystem::create_hard_link(file(), held);
    EXPECT_EQ(append(*store, c.rows), c.count) << c.what;
    // Both names share one inode as long as nothing is saved. A save puts a new file in place, so
    // the inodes differ; the check relies on the store replacing the file and not writing into it.
    EXPECT_EQ(statOf(file()).st_ino != statOf(held).st_ino, c.rewritten) << c.what;
    if (c.rewritten) ++rows;
    EXPECT_EQ(fileJSON().size(), rows) << c.what;
  }
}

// Age is measured from the moment passed to append. In the first part the cap decides: 2001 rows a
// minute apart reach back about 33 hours, so the 30-day row is young enough but still falls behind
// the 2000 newest.
TEST_F(GuardStoreTest, TheFileHoldsTheNewestRowsOfThirtyDaysAndSurvivesARestart) {
  {
    auto store = make();
    std::vector<Row> rows;
    for (int i = 0; i < 2001; ++i) rows.push_back(row("h" + std::to_string(i) + ".example", 443, kAt.adding(-60.0 * i)));
    rows.push_back(row("old.example", 443, kAt.adding(-31 * 86400.0)));
    rows.push_back(row("edge.example", 443, kAt.adding(-30 * 86400.0)));  // exactly 30 days: kept
    append(*store, rows);
    const auto j = fileJSON();
    ASSERT_EQ(j.size(), 2000u);
    EXPECT_EQ(j[0]["host"], "h0.example");
    EXPECT_EQ(j[1999]["host"], "h1999.example");  // h2000 and the old rows went
    // Strictly newest first; no two of the kept rows share a time.
    for (std::size_t i = 1; i < j.size(); ++i) ASSERT_GT(j[i - 1]["ts"].get<double>(), j[i]["ts"].get<double>());
    // The format: seconds since 2001, every key present, no context without one.
    EXPECT_EQ(j[0]["ts"].get<double>(), kNoon - 978307200.0);
    EXPECT_EQ(j[0]["port"], 443);
    EXPECT_EQ(j[0]["bits"], 4);
    EXPECT_EQ(j[0]["reason"], "malware");
    EXPECT_EQ(j[0]["refused"], true);
    EXPECT_FALSE(j[0].contains("ctx"));
  }
  {
    // A cap without a prune: the 30-day row stays when fewer than 2000 rows.
    auto store = make();
    // Removing the file after make() works only because the store reads it on its first request.
    // Read in the constructor, the 2000 rows would come back with this append.
    std::filesystem::remove(file());
    append(*store, {row("edge.example", 443, kAt.adding(-30 * 86400.0)), row("old.example", 443, kAt.adding(-30 * 86400.0 - 1))});
    EXPECT_EQ(fileJSON().size(), 1u);
    EXPECT_EQ(fileJSON()[0]["host"], "edge.example");
  }
  auto restarted = make();
  const auto rows = load(*restarted, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], row("edge.example", 443, kAt.adding(-30 * 86400.0)));
}

// The first-party rows are the newest, so they would take the first places in a list. The limit
// must apply after they are filtered out: cutting to 200 first would leave only 190 rows.
TEST_F(GuardStoreTest, FirstPartyRowsAreStoredButNeitherCountedNorReturned) {
  auto store = make();
  std::vector<Row> rows;
  for (int i = 0; i < 490; ++i) rows.push_back(row("h" + std::to_string(i) + ".example", 443, kAt.adding(-10.0 - i)));
  // Different ports keep these rows from being repeats of each other, as they are just 0.1 s
  // apart.
  for (int i = 0; i < 10; ++i) rows.push_back(row("own.example", 1000 + i, kAt.adding(i * 0.1)));  // the newest
  EXPECT_EQ(append(*store, rows), 490);
  EXPECT_EQ(fileJSON().size(), 500u);
  const auto got = load(*store, 200);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().host, "h0.example");
  EXPECT_EQ(got.back().host, "h199.example");
  EXPECT_TRUE(load(*store, 0).empty());
  EXPECT_TRUE(load(*store, -5).empty());
  EXPECT_EQ(load(*store, 2000).size(), 490u);
}

// Refused rows count from local midnight on, with no upper end: at.example and later.example make
// 2, and before.example, a millisecond early, joins them only when the day before is asked for.
TEST_F(GuardStoreTest, TodayStartsAtLocalMidnightAlsoOnAClockChangeDay) {
  // In a POSIX zone string the sign is reversed, so XXX-2 is two hours ahead of UTC. On the spring
  // day 22 hours after midnight is 23:00 by the clock, and on the autumn day 24.5 hours after it
  // is 23:30. Treating the clock reading as time elapsed would miss midnight by an hour.
  struct Case {
    const char* tz;
    Date midnight;  // the local start of the day of `at`
    Date at;
  } cases[] = {
      {"UTC0", Date::fromUnix(1710028800), Date::fromUnix(1710028800 + 5)},
      {"XXX-2", Date::fromUnix(1710028800 - 7200), Date::fromUnix(1710028800)},
      // Central Europe on 2024-03-31 (23 hours) and 2024-10-27 (25 hours).
      {"CET-1CEST,M3.5.0,M10.5.0/3", Date::fromUnix(1711839600), Date::fromUnix(1711839600 + 22 * 3600)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Date::fromUnix(1729980000), Date::fromUnix(1729980000 + 24 * 3600 + 1800)},
  };
  for (const auto& c : cases) {
    sarn::testing::ScopedEnv zone(Vars{{"TZ", c.tz}});
    // Clears the previous case's rows, which would otherwise mix into this count.
    std::filesystem::remove_all(folder);
    auto store = make();
    const std::int64_t n = append(*store, {row("at.example", 1, c.midnight), row("before.example", 1, c.midnight.adding(-0.001)),
                                           row("later.example", 1, c.at.adding(3600)),  // after the moment: counts
                                           row("noticed.example", 1, c.at, false)},
                                  c.at);
    EXPECT_EQ(n, 2) << c.tz;
    EXPECT_EQ(count(*store, c.at), 2) << c.tz;
    EXPECT_EQ(count(*store, c.midnight.adding(-1)), 3) << c.tz;  // the day before counts its last row too
  }
}

// A row without a context is looked up by its host, a row that brings one keeps it, and an unknown
// host stays without.
TEST_F(GuardStoreTest, ContextsComeFromTheScoreCacheInLowerCaseOncePerMerge) {
  kit::GuardianScore score;
  score.host = "evil.example";
  score.verdict = "blocked";
  score.org = "Evil Hosting";
  score.cc = "NL";
  // The key is lower case while the row below spells EVIL.Example, so the match needs the store to
  // lower the host before the lookup.
  scores.entries.emplace("evil.example", score);
  auto store = make();
  Row given = row("given.example", 443, kAt);
  given.ctx = kit::GuardianContext{.org = std::string("Kept")};
  append(*store, {row("EVIL.Example", 443, kAt), row("unknown.example", 443, kAt), given});
  EXPECT_EQ(scoreLoads, 1);
  // All three rows have the same time, so the order checked below also shows that ties stay as
  // they were given.
  const auto rows = load(*store, 10);
  ASSERT_EQ(rows.size(), 3u);
  const auto expected = kit::GuardianContext::record(&score, std::nullopt);
  ASSERT_TRUE(expected);
  EXPECT_EQ(rows[0].ctx, expected);
  EXPECT_EQ(rows[1].ctx, std::nullopt);
  EXPECT_EQ(rows[2].ctx, given.ctx);
  EXPECT_EQ(fileJSON()[0]["ctx"], expected->toJSON());
  // Rows that all carry a context, or are all repeats, load no cache.
  append(*store, {given, row("EVIL.Example", 443, kAt.adding(1))});
  EXPECT_EQ(scoreLoads, 1);
}

// One faulty row empties the whole log; good rows are not picked out of a bad file.
TEST_F(GuardStoreTest, ABadFileStartsAnEmptyLogThatTheNextSaveReplaces) {
  const std::string good = R"([{"host":"a.example","port":443,"bits":1,"reason":"r","ts":7.5e8,"refused":true}])";
  struct Case {
    const char* what;
    // Each text breaks one thing. The port 18446744073709551616 is 2^64, which the parser can only
    // hold as a floating-point number, while the bits value 9223372036854775808 is 2^63 and still
    // fits an unsigned integer, so the two reach the range check as different number types.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 3)},
      {"not an array", R"({"host":"a.example"})"},
      {"a row without a key", R"([{"host":"a.example","port":443,"bits":1,"ts":7.5e8,"refused":true}])"},
      {"a text port", R"([{"host":"a.example","port":"443","bits":1,"reason":"r","ts":7.5e8,"refused":true}])"},
      {"a port past 64 bits", R"([{"host":"a.example","port":18446744073709551616,"bits":1,"reason":"r","ts":7.5e8,"refused":true}])"},
      {"bits past 64 bits", R"([{"host":"a.example","port":1,"bits":9223372036854775808,"reason":"r","ts":7.5e8,"refused":true}])"},
      {"a fractional port", R"([{"host":"a.example","port":1.5,"bits":1,"reason":"r","ts":7.5e8,"refused":true}])"},
      {"a number for refused", R"([{"host":"a.example","port":1,"bits":1,"reason":"r","ts":7.5e8,"refused":1}])"},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']')},
      {"oversized", "[" + std::string(LiveGuardStore::kMaxFileBytes, ' ') + "]"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // store reads it.
    std::ofstream(file(), std::ios::binary) << c.text;
    auto store = make();
    EXPECT_TRUE(load(*store, 10).empty()) << c.what;
    EXPECT_EQ(append(*store, {row("n.example", 1, kAt)}), 1) << c.what;
    EXPECT_EQ(fileJSON().size(), 1u) << c.what;
  }
  // The good text itself loads, with a wrong-typed context read as none.
  std::ofstream(file(), std::ios::binary | std::ios::trunc)
      << R"([{"host":"a.example","port":443,"bits":1,"reason":"r","ts":7.5e8,"refused":true,"ctx":"x"}])";
  auto store = make();
  const auto rows = load(*store, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts.sinceReference, 7.5e8);
  EXPECT_FALSE(rows[0].ctx);
}

// The target holds a valid row, so an empty load shows that the link was not followed, not that
// its content was refused.
TEST_F(GuardStoreTest, ALinkInPlaceOfTheFileIsNeitherReadNorWrittenThrough) {
  std::filesystem::create_directories(folder);
  const auto target = data / "elsewhere.json";
  std::ofstream(target) << R"([{"host":"a.example","port":443,"bits":1,"reason":"r","ts":7.5e8,"refused":true}])";
  std::filesystem::create_symlink(target, file());
  auto store = make();
  EXPECT_TRUE(load(*store, 10).empty());
  append(*store, {row("n.example", 1, kAt)});
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(fileJSON().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(slurp(target))[0]["host"], "a.example");  // untouched
}

// Under mask 0 nothing is stripped from a requested mode, so the store itself has to ask for 0700
// and 0600.
TEST_F(GuardStoreTest, FolderAndFileAreOwnersOnlyUnderAnyUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    // The mask belongs to the whole process. It can be put back right after the append because the
    // inline worker has created the folder and file by then.
    const mode_t old = ::umask(mask);
    std::filesystem::remove_all(folder);
    auto store = make();
    append(*store, {row("n.example", 1, kAt)});
    ::umask(old);
    EXPECT_EQ(statOf(folder).st_mode & 07777, 0700u) << mask;
    EXPECT_EQ(statOf(file()).st_mode & 07777, 0600u) << mask;
  }
}

// A plain file blocks the folder, so saving fails while counts and lists go on from memory. Once
// it is gone, one successful append writes the two earlier rows as well.
TEST_F(GuardStoreTest, AnUnwritableFolderKeepsRowsInMemoryAndTheNextSaveRetries) {
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file where the folder should be";
  auto store = make();
  EXPECT_EQ(append(*store, {row("a.example", 1, kAt)}), 1);
  EXPECT_EQ(append(*store, {row("b.example", 1, kAt)}), 2);
  EXPECT_EQ(load(*store, 10).size(), 2u);
  std::filesystem::remove(folder);
  EXPECT_EQ(append(*store, {row("c.example", 1, kAt)}), 3);
  EXPECT_EQ(fileJSON().size(), 3u);  // the whole list, not only the last row
}

TEST_F(GuardStoreTest, CompletionsArriveOnTheMainQueueInRequestOrder) {
  auto store = make(/*ownThread=*/true);
  std::vector<std::string> order;
  const auto mainThread = std::this_thread::get_id();
  // Neither this flag nor the list has a lock, as completions should run inside drain() on this
  // thread; the flag records one that doesn't.
  bool offMain = false;
  for (int i = 0; i < 20; ++i) {
    store->append({row("h" + std::to_string(i) + ".example", 1, kAt)}, kAt, [&, i](std::int64_t n) {
      offMain |= std::this_thread::get_id() != mainThread;
      order.push_back("append" + std::to_string(i) + "=" + std::to_string(n));
    });
    store->load(3, [&, i](std::vector<Row> rows) { order.push_back("load" + std::to_string(i) + "=" + std::to_string(rows.size())); });
    store->refusedCount(kAt, [&, i](std::int64_t n) { order.push_back("count" + std::to_string(i) + "=" + std::to_string(n)); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang, not a speed limit
  while (order.size() < 60 && std::chrono::steady_clock::now() < deadline) {
    queue.drain();
    std::this_thread::yield();
  }
  ASSERT_EQ(order.size(), 60u);
  EXPECT_FALSE(offMain);
  // Round i must see exactly the appends 0 to i. For i = 4, entries 12 to 14 are append4=5,
  // load4=3 (held by the limit) and count4=5; a request that overtook another would show a
  // different number or place.
  for (int i = 0; i < 20; ++i) {
    const auto n = std::to_string(i + 1);
    EXPECT_EQ(order[3 * i], "append" + std::to_string(i) + "=" + n);
    EXPECT_EQ(order[3 * i + 1], "load" + std::to_string(i) + "=" + std::to_string(std::min(i + 1, 3)));
    EXPECT_EQ(order[3 * i + 2], "count" + std::to_string(i) + "=" + n);
  }
  // Going away finishes what was queued: the last save is on disk.
  store->append({row("last.example", 1, kAt)}, kAt, [](std::int64_t) {});
  // Nothing is drained before this, so the destructor must finish the queued append itself: 20
  // rows from the loop and the last one make 21.
  store.reset();
  EXPECT_EQ(fileJSON().size(), 21u);
}

TEST_F(GuardStoreTest, HugeBatchesAndOddHostsAreStoredWhole) {
  auto store = make();
  std::vector<Row> rows;
  // Three seconds apart is just outside the repeat window. The rows reach back about three and a
  // half days, so the cap decides what stays, not the age.
  for (int i = 0; i < 100000; ++i) rows.push_back(row("same.example", 443, kAt.adding(-3.0 * i)));  // all distinct
  const std::string longHost(10 * 1024, 'h');
  // JSON needs the control characters, quote and backslash escaped, so reading this host back
  // unchanged checks both the writing and the reading.
  const std::string controls = std::string("a\x01\x1f\n\"b\\") + "\x7f.example";
  rows.push_back(row(longHost, 1, kAt.adding(1)));
  rows.push_back(row(controls, 2, kAt.adding(2)));
  EXPECT_EQ(append(*store, rows), 2000);
  EXPECT_EQ(fileJSON().size(), 2000u);
  auto reread = make();
  const auto got = load(*reread, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].host, controls);
  EXPECT_EQ(got[1].host, longHost);
  EXPECT_EQ(got[2].ts, kAt);
}

// The id includes the time and the index key leaves it out, so sightings of one host, port and
// flag share a key whatever their times.
TEST(GuardStoreRow, IdAndIndexKey) {
  // A quarter second is exact in binary, which keeps the text of the id stable. The id uses Unix
  // time, unlike the file.
  const Row r = row("h.example", 443, Date::fromUnix(1710072000.25));
  EXPECT_EQ(r.id(), "h.example:443:true:1710072000.25");
  // The literals are split because a hex escape takes in every hex digit after it, and \x1f443
  // would be read as one character.
  EXPECT_EQ(LiveGuardStore::indexKey(r), "h.example\x1f" "443\x1f" "true");
  EXPECT_EQ(LiveGuardStore::indexKey(row("h.example", 443, r.ts, false)), "h.example\x1f" "443\x1f" "false");
}

}  // namespace
}  // namespace sarn::app
