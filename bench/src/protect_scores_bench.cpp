// The filter's score cache and first-party set, each next to a baseline in the same run:
// - table of a 5,000-entry file vs a bare nlohmann parse of the same bytes (goal: at most 2x);
// - merge of 100 reply items into that file vs a bare read, parse, dump and atomic write (at most 2x);
// - contains on a first-party set vs a bare hash-set lookup of the same hosts (at most 3x).
// The "ratio" counters are the figures to read.
#include <FilterExtension/protect_first_party.hpp>
#include <FilterExtension/protect_score_file.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace sarn::filter;
using Clock = std::chrono::steady_clock;

// Times the filter's work and its baseline back to back within each iteration, adds up both
// durations and reports their quotient, so both sides run under much the same conditions. One
// Fixture, built from a fixed seed, supplies the cache text, the reply to merge and the
// first-party set. The table benchmark works on the text in memory, and the contains benchmark on
// host names alone. The merge benchmark changes the file on disk, so it must call restore() before
// the next iteration. Expiry and use times are all set relative to this constant, not to the real
// clock.
constexpr double kNow = 1'800'000'000.0;

struct Fixture {
  sarn::platform::testing::TempDir dir{"sarn-bench-protect-scores"};
  std::optional<sarn::platform::SharedFiles> files;
  std::string bytes;  // a full cache file, as the tunnel and the filter leave it
  json reply;         // 100 new hosts
  ProtectFirstParty firstParty;

  Fixture() {
    std::mt19937_64 rng(11);
    const char* verdicts[] = {"clear", "clear", "clear", "suspicious", "blocked"};
    const char* countries[] = {"us", "de", "nl", "ru", "cn", "fr"};
    json entries = json::object();
    for (int i = 0; i < 5000; ++i) {
      // The index is part of the name, so all 5,000 keys differ: 10 gives api10.site10.example and
      // 11 gives www11.site11.example.
      const std::string host = (i % 10 == 0 ? "api" : "www") + std::to_string(i) + ".site" + std::to_string(i % 300) + ".example";
      // expires runs from kNow - 3600.5 to kNow + 82798.5, so about 4% of the entries have already
      // expired. The count of 5,000 checked in BM_TableOverBareParse includes them.
      json e{{"host", host},
             {"score", static_cast<std::int64_t>(rng() % 100)},
             {"verdict", verdicts[rng() % 5]},
             {"expires", kNow + static_cast<double>(rng() % 86400) - 3600.5},
             {"used", kNow - static_cast<double>(rng() % 86400) + 0.25},
             {"service", "Service " + std::to_string(i % 40)},
             {"cc", countries[rng() % 6]},
             {"org", "Hosting Org " + std::to_string(i % 50)},
             {"feedDate", "2026-05-01"}};
      if (i % 3 == 0) e["ctx"] = {{"asn", 64500 + i % 100}, {"org", "Org"}, {"reason_key", "tracker"}};
      entries[host] = std::move(e);
    }
    bytes = json{{"feedDate", "2026-05-01"}, {"checkedAt", kNow}, {"entries", std::move(entries)}}.dump();
    json scores = json::array();
    // None of these hosts is in the cache text, so each is an addition, and their capitals differ
    // from the lower-case names there. Every tenth is blocked, starting with 0.
    for (int i = 0; i < 100; ++i)
      scores.push_back({{"host", "New" + std::to_string(i) + ".Example.org"}, {"score", i}, {"verdict", i % 10 ? "clear" : "blocked"},
                        {"cc", "de"}, {"seen_by", "rare"}});
    reply = {{"ttl_secs", 3600}, {"feed_date", "2026-05-02"}, {"scores", std::move(scores)}};

    std::vector<std::string> fp;
    for (int i = 0; i < 200; ++i) {
      fp.push_back("svc" + std::to_string(i) + ".brand.example");
      fp.push_back("=edge" + std::to_string(i) + ".cdn.example");
      fp.push_back("198.51." + std::to_string(i % 256) + ".7");
    }
    firstParty = ProtectFirstParty::fromEntries(fp);

    auto opened = sarn::platform::SharedFiles::open(dir.path());
    if (!opened) std::abort();
    // files has to be filled before restore(), which writes through it.
    files.emplace(std::move(*opened.value));
    restore();
  }
  // Puts the original 5,000 entries back. A failed write aborts, since later figures would be
  // measured on the wrong file.
  void restore() const {
    if (!files->write(sarn::kit::GuardianScoreCache::fileName, bytes)) std::abort();
  }
};

Fixture& fixture() {
  // Built on the first call and then shared. The benchmarks call this before their timed loops, so
  // the setup is not measured.
  static Fixture f;
  return f;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes a temporary file in the same directory, syncs it, then renames it over the target. A
// reader sees either the old file or the new one, and syncing before the rename keeps the new name
// from pointing at data that has not reached the disk. A short write counts as a failure.
void bareAtomicWrite(const Fixture& f, const std::string& text) {
  const auto target = f.dir / "bare.json";
  const auto temp = f.dir / ".bare.json.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fdatasync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
}

// The settings tick's read: file bytes to the score table.
void BM_TableOverBareParse(benchmark::State& state) {
  auto& f = fixture();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(json::parse(f.bytes));
    const auto t1 = Clock::now();
    // Parsing is part of this side too, so a ratio of 2 means that building the table costs as
    // much as the parse. Text that fails to parse becomes an empty object, which the size check
    // then catches.
    const auto table = ProtectScoreFile::table(ProtectScoreFile::parseObject(f.bytes).value_or(json::object()));
    const auto t2 = Clock::now();
    if (table.size() != 5000) state.SkipWithError("table lost entries");
    bare += seconds(t1 - t0);
    ours += seconds(t2 - t1);
  }
  // Divides the totals, so slow iterations weigh more than they would in a mean of single ratios.
  state.counters["ratio"] = ours / bare;
  state.counters["table_ms"] = 1e3 * ours / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TableOverBareParse)->Unit(benchmark::kMillisecond);

// A successful reply: read, merge 100 items into 5,000 (back down to 5,000), write under the lock.
void BM_MergeOverBareFileWork(benchmark::State& state) {
  auto& f = fixture();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      const auto read = f.files->read(sarn::kit::GuardianScoreCache::fileName, sarn::kit::GuardianScoreCache::maxFileBytes);
      // Goes to bare.json and not to the cache file, so the merge that follows still finds the
      // original entries.
      bareAtomicWrite(f, json::parse(read.bytes).dump());
    }
    const auto t1 = Clock::now();
    const auto stored = ProtectScoreFile::merge(f.reply, &*f.files, f.firstParty, kNow);
    const auto t2 = Clock::now();
    // Fewer than 100 stored items would mean less work on the measured side and a ratio that
    // flatters it.
    if (stored != 100) state.SkipWithError("merge stored too few");
    bare += seconds(t1 - t0);
    ours += seconds(t2 - t1);
    // The ratio comes from t0 to t2 and does not see the restore. The pause keeps it out of the
    // library's own time as well.
    state.PauseTiming();
    // Without this the next merge would meet the 100 reply hosts already in the file and no longer
    // measure additions.
    f.restore();
    state.ResumeTiming();
  }
  state.counters["ratio"] = ours / bare;
  state.counters["merge_ms"] = 1e3 * ours / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MergeOverBareFileWork)->Unit(benchmark::kMillisecond);

// The round's and the merge's first-party test, hits and misses, names and addresses.
void BM_ContainsOverBareSet(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> hosts;
  for (int i = 0; i < 1000; ++i) {
    switch (i % 5) {
      case 0: hosts.push_back("api.svc" + std::to_string(i % 200) + ".brand.example"); break;  // below a domain
      case 1: hosts.push_back("edge" + std::to_string(i % 200) + ".cdn.example"); break;       // exact
      case 2: hosts.push_back("www" + std::to_string(i) + ".site" + std::to_string(i % 300) + ".example"); break;
      case 3: hosts.push_back("tracker" + std::to_string(i) + ".ads.example.net"); break;
      case 4: hosts.push_back("198.51." + std::to_string(i % 256) + ".7"); break;
    }
  }
  using Set = std::unordered_set<std::string>;
  // Holds the first 500 hosts, yet 700 of the 1,000 lookups hit: the names of cases 0 and 1 repeat
  // every 200 indexes, so those in the second half are found as well.
  const Set bareSet(hosts.begin(), hosts.begin() + 500);
  double ours = 0, bare = 0;
  std::size_t hits = 0, bareHits = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Each side goes through the whole host list between two clock reads, because reading the
    // clock per host would swamp a lookup.
    for (const auto& h : hosts) bareHits += bareSet.count(h);
    const auto t1 = Clock::now();
    for (const auto& h : hosts) hits += f.firstParty.contains(h);
    const auto t2 = Clock::now();
    bare += seconds(t1 - t0);
    ours += seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(bareHits);
  // With no hits at all the ratio would compare misses only, so the run is marked as failed.
  if (hits == 0 || bareHits == 0) state.SkipWithError("no host matched");
  state.counters["ratio"] = ours / bare;
  // Seconds over all calls become nanoseconds per call: each iteration makes 1,000 calls, one per
  // host.
  state.counters["contains_ns"] = 1e9 * ours / static_cast<double>(state.iterations() * hosts.size());
  state.counters["bare_ns"] = 1e9 * bare / static_cast<double>(state.iterations() * hosts.size());
}
BENCHMARK(BM_ContainsOverBareSet);

}  // namespace

BENCHMARK_MAIN();
