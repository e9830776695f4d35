// The score cache on 5,000 entries: load, purge, merge of 100 items (which evicts back to 5,000),
// evict and save, next to a bare parse, dump and atomic write of the same file in the same run
// (goal: a pass at most 2x the bare file work); autoRulesJSON next to a bare dump of the entries;
// and GuardianScorer::batch over 10,000 flows next to a bare stable sort of the same flows.
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/guardian/scorer.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

namespace {

using namespace sarn::kit;
using sarn::platform::Date;
using sarn::platform::SharedFiles;
using Clock = std::chrono::steady_clock;

// A fixed moment in place of the clock. Expiry and use times are set relative to it and it is
// passed to the calls that need a time, so the same entries are fresh or expired in every run.
const Date kNow = Date::fromUnix(1767225600.0);

// Holds the full cache in memory and the same cache saved as a file. Benchmarks that change the
// cache work on a copy or on a loaded one, and the pass benchmark writes the file back, so they
// can run in any order.
struct Fixture {
  sarn::platform::testing::TempDir dir{"sarn-bench-scores"};
  std::optional<SharedFiles> files;
  GuardianScoreCache cache;  // 5,000 entries, as a full cache holds
  GuardianScoreResponse reply;  // 100 new hosts
  FirstPartySet firstParty;
  std::string bytes;  // the file

  Fixture() {
    std::mt19937_64 rng(7);
    const char* verdicts[] = {"clear", "clear", "clear", "suspicious", "blocked"};
    const char* countries[] = {"US", "DE", "NL", "RU", "CN", "FR"};
    for (int i = 0; i < 5000; ++i) {
      GuardianScore s;
      // The running number makes each host unique, so 5,000 rounds give 5,000 entries: i = 10
      // gives "api10.site10.example" and i = 307 gives "www307.site7.example".
      s.host = (i % 10 == 0 ? "api" : "www") + std::to_string(i) + ".site" + std::to_string(i % 300) + ".example";
      s.score = static_cast<std::int64_t>(rng() % 100);
      s.verdict = verdicts[rng() % 5];
      if (s.verdict != "clear") s.label = "Tracker network " + std::to_string(i % 17);
      s.service = "Service " + std::to_string(i % 40);
      s.cc = countries[rng() % 6];
      s.feedDate = "2026-05-01";
      // Ranges from 3,599.5 seconds before kNow to 82,799.5 after it, so about one entry in 24 has
      // expired. The cast comes before the subtraction because the unsigned draw would wrap below
      // zero.
      s.expires = kNow.adding(static_cast<double>(rng() % 86400) - 3600.0 + 0.5);
      s.used = kNow.adding(-static_cast<double>(rng() % 86400) + 0.25);
      s.org = "Hosting Org " + std::to_string(i % 50);
      // Copies the organisation and country set above, so it has to come after them.
      if (i % 3 == 0) s.ctx = GuardianContext{64500 + i % 100, s.org, s.cc, "edge.rdns.example", "tracker", "Known tracker", "ads"};
      cache.entries.emplace(s.host, std::move(s));
    }
    cache.feedDate = "2026-05-01";
    cache.checkedAt = kNow;
    for (int i = 0; i < 100; ++i) {
      GuardianScoreResponse::Item item;
      item.host = "New" + std::to_string(i) + ".Example.org";
      item.score = i;
      // Every tenth item is blocked, 10 of the 100.
      item.verdict = i % 10 ? "clear" : "blocked";
      item.label = "Label";
      item.cc = "de";
      reply.scores.push_back(std::move(item));
    }
    reply.ttlSecs = 3600;
    reply.feedDate = "2026-05-02";
    // None of these names covers a host in the cache, so checking an entry against them is mostly
    // a search that finds nothing.
    for (int i = 0; i < 500; ++i)
      firstParty.add("svc" + std::to_string(i) + ".brand.example", i % 2 == 0, FirstPartySet::Source::brand);
    // 17 cached hosts lie under this domain (i = 7, 307, up to 4807). That is fewer than the 100
    // new hosts, so dropping them still leaves a merge that goes over 5,000.
    firstParty.add("site7.example", true, FirstPartySet::Source::api);  // matches some entries

    auto opened = SharedFiles::open(dir.path());
    if (!opened) std::abort();
    files.emplace(std::move(*opened.value));
    // Puts the file in place that load and bareParse read.
    if (!cache.save(*files)) std::abort();
    bytes = cache.toJSONText();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The baseline's atomic write: a temporary file, written, flushed and renamed over the target.
void bareAtomicWrite(const Fixture& f, const std::string& text) {
  // Both names are in one directory because a rename replaces its target atomically only within
  // one file system. The target differs from the cache's own file, which the baseline must leave
  // alone.
  const auto target = f.dir / "bare.json";
  const auto temp = f.dir / ".bare.json.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  // A short write counts as a failure. The data is flushed before the rename, so the target name
  // does not come to stand for contents that have not reached the disk.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fdatasync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
}

nlohmann::json bareParse(const Fixture& f) {
  const auto read = f.files->read(GuardianScoreCache::fileName, GuardianScoreCache::maxFileBytes);
  // Parsing throws on empty or broken text, so a failed read ends the program and does not pass as
  // a fast baseline.
  return nlohmann::json::parse(read.bytes);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// This thread's processor time: steadier than the wall clock on a busy machine, blind to waits on
// the disk.
double threadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds joined into one number: 3 s and 500,000,000 ns give 3.5.
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// One scoring pass's cache work next to the bare file work, measured in the same iteration.
void BM_PassOverBareFile(benchmark::State& state) {
  auto& f = fixture();
  double pass = 0, bare = 0, passCPU = 0, bareCPU = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = threadSeconds();
    const auto doc = bareParse(f);
    bareAtomicWrite(f, doc.dump());
    // These two readings close the bare part and open the pass, so neither part includes the
    // other's work.
    const auto t1 = Clock::now();
    const double c1 = threadSeconds();
    // Starts from the file as the last iteration restored it, so every pass loads the same 5,000
    // entries.
    auto cache = GuardianScoreCache::load(*f.files);
    benchmark::DoNotOptimize(cache.purge(f.firstParty));
    benchmark::DoNotOptimize(cache.merge(f.reply, kNow, f.firstParty));  // evicts back to 5,000
    if (!cache.save(*f.files)) state.SkipWithError("save failed");
    const auto t2 = Clock::now();
    const double c2 = threadSeconds();
    // Any other size would mean that the merge did not end in an eviction back to capacity, and
    // the pass would not be the one described.
    if (cache.entries.size() != GuardianScoreCache::capacity) state.SkipWithError("unexpected size");
    bare += seconds(t1 - t0);
    pass += seconds(t2 - t1);
    bareCPU += c1 - c0;
    passCPU += c2 - c1;
    state.PauseTiming();
    // The pass has overwritten the file with the merged cache. Writing the original back gives the
    // next iteration and the other benchmarks the same input; the counters above have already been
    // taken.
    if (!f.cache.save(*f.files)) state.SkipWithError("restore failed");
    state.ResumeTiming();
  }
  // The wall clock ratio includes waiting for the disk and the processor ratio below does not, so
  // a gap between them points to file waits.
  state.counters["ratio"] = pass / bare;
  state.counters["cpu_ratio"] = passCPU / bareCPU;
  state.counters["pass_ms"] = 1e3 * pass / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PassOverBareFile)->Unit(benchmark::kMillisecond);

void BM_BareParse(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(bareParse(f));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto cache = GuardianScoreCache::load(*f.files);
    // Expired entries count too: load has to return all 5,000, whatever their expiry time.
    if (cache.entries.size() != 5000) state.SkipWithError("load lost entries");
    benchmark::DoNotOptimize(cache);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Purge(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Purging changes the cache, so each iteration gets its own copy, made while the timer is
    // paused. Reusing one would leave later iterations nothing to remove.
    auto cache = f.cache;
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.purge(f.firstParty));
  }
}
BENCHMARK(BM_Purge)->Unit(benchmark::kMicrosecond);

void BM_Merge100(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh copy, so that the 100 hosts are new in every iteration; merged a second time they
    // would be updates.
    auto cache = f.cache;
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.merge(f.reply, kNow, f.firstParty));
  }
}
BENCHMARK(BM_Merge100)->Unit(benchmark::kMicrosecond);

void BM_Evict(benchmark::State& state) {
  auto& f = fixture();
  GuardianScoreCache over = f.cache;
  for (int i = 0; i < 100; ++i) {
    // Copies of one entry under new names bring the cache to 5,100, which is 100 over capacity.
    // The host field is changed along with the key so that the two agree.
    GuardianScore s = over.entries.begin()->second;
    s.host = "extra" + std::to_string(i) + ".example";
    over.entries.emplace(s.host, std::move(s));
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The first eviction would bring a shared cache down to capacity and leave the later ones
    // without work.
    auto cache = over;
    state.ResumeTiming();
    cache.evict();
    benchmark::DoNotOptimize(cache);
  }
}
BENCHMARK(BM_Evict)->Unit(benchmark::kMicrosecond);

void BM_BareDumpAndWrite(benchmark::State& state) {
  auto& f = fixture();
  // Parsed once before the loop, so the baseline for BM_Save is the dump and the file write alone.
  const auto doc = bareParse(f);
  for (auto _ : state) bareAtomicWrite(f, doc.dump());
}
BENCHMARK(BM_BareDumpAndWrite)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (!f.cache.save(*f.files)) state.SkipWithError("save failed");
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// The rules document next to a bare dump of the entries it is made from.
void BM_AutoRulesOverBareDump(benchmark::State& state) {
  auto& f = fixture();
  const auto doc = bareParse(f);
  // Two of the six country codes in the fixture, so about a third of the entries come from a
  // listed country.
  const std::map<std::string, std::string, std::less<>> countries = {{"RU", "Russia"}, {"CN", "China"}};
  double rules = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The document is const, so this lookup cannot add a missing key; the saved file must have
    // "entries".
    benchmark::DoNotOptimize(doc["entries"].dump());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(f.cache.autoRulesJSON(countries, kNow, f.firstParty));
    const auto t2 = Clock::now();
    bare += seconds(t1 - t0);
    rules += seconds(t2 - t1);
  }
  state.counters["ratio"] = rules / bare;
}
BENCHMARK(BM_AutoRulesOverBareDump)->Unit(benchmark::kMicrosecond);

// batch over 10,000 flows (half of them with a fresh cached score) next to a bare stable sort of
// the same flows by the same key.
void BM_BatchOverBareSort(benchmark::State& state) {
  auto& f = fixture();
  std::vector<GuardianFlow> flows;
  std::mt19937_64 rng(3);
  std::vector<std::string> cached;
  for (const auto& [host, score] : f.cache.entries) cached.push_back(host);
  for (int i = 0; i < 10000; ++i) {
    GuardianFlow flow;
    // Odd flows take a host from the cache, possibly more than once. Even ones get a name of their
    // own such as "flow4.example.net", so there are 5,000 uncached hosts to fill a batch of 100.
    flow.host = i % 2 ? cached[rng() % cached.size()] : "flow" + std::to_string(i) + ".example.net";
    flow.ports = {443};
    flow.bytesDown = static_cast<std::int64_t>(rng() % 1'000'000);
    flow.unusual = rng() % 20 == 0;
    flows.push_back(std::move(flow));
  }
  double batch = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Sorts pointers, so no flow is copied. They stay valid because flows is not changed after it
    // is filled.
    std::vector<const GuardianFlow*> sorted;
    sorted.reserve(flows.size());
    for (const auto& flow : flows) sorted.push_back(&flow);
    std::stable_sort(sorted.begin(), sorted.end(), [](const GuardianFlow* a, const GuardianFlow* b) {
      // Unusual flows come first whatever their size, then larger totals: an unusual flow of 10
      // bytes goes before an ordinary one of 900,000. Equal flows keep their input order.
      if (a->unusual != b->unusual) return a->unusual;
      return a->totalBytes() > b->totalBytes();
    });
    benchmark::DoNotOptimize(sorted.data());
    const auto t1 = Clock::now();
    const auto picked = GuardianScorer::batch(flows, f.cache, 100, f.firstParty, kNow);
    const auto t2 = Clock::now();
    // A batch below the limit of 100 would have done less work than the ratio is meant to show.
    if (picked.size() != 100) state.SkipWithError("short batch");
    bare += seconds(t1 - t0);
    batch += seconds(t2 - t1);
  }
  state.counters["ratio"] = batch / bare;
  state.counters["batch_us"] = 1e6 * batch / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BatchOverBareSort)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
