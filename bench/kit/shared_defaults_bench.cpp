// A read of an unchanged settings file should cost about one metadata query; a write about one
// whole-file replacement. Each figure has its baseline beside it, measured in the same run.
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace sarn::kit;
using sarn::platform::testing::TempDir;

std::unique_ptr<SharedDefaults> filledStore(const TempDir& dir) {
  auto store = SharedDefaults::create(dir.path(), "bench");
  for (int i = 0; i < 40; ++i) store->setObject(Object("value " + std::to_string(i)), "key." + std::to_string(i));
  return store;
}

void BM_StatBaseline(benchmark::State& state) {
  TempDir dir("sarn-bench");
  auto store = filledStore(dir);
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::lstat(store->file().c_str(), &st));
}
BENCHMARK(BM_StatBaseline);

void BM_ReadUnchanged(benchmark::State& state) {
  TempDir dir("sarn-bench");
  auto store = filledStore(dir);
  for (auto _ : state) benchmark::DoNotOptimize(store->stringForKey("key.20"));
}
BENCHMARK(BM_ReadUnchanged);

void BM_ReadAfterReplacement(benchmark::State& state) {
  TempDir dir("sarn-bench");
  auto store = filledStore(dir);
  auto other = SharedDefaults::create(dir.path(), "bench");
  std::int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    other->setInteger(++i, "counter");
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->integerForKey("counter"));
  }
}
BENCHMARK(BM_ReadAfterReplacement);

// Baseline of a write: the same bytes to a temporary file, flushed and renamed over the target.
void BM_ReplaceFileBaseline(benchmark::State& state) {
  TempDir dir("sarn-bench");
  auto store = filledStore(dir);
  const auto bytes = *plist::toBinary(plist::Value(store->dictionaryRepresentation()));
  const auto target = dir / "baseline.plist";
  const auto temp = dir / ".baseline.plist.tmp";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::fdatasync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}
BENCHMARK(BM_ReplaceFileBaseline);

void BM_Write(benchmark::State& state) {
  TempDir dir("sarn-bench");
  auto store = filledStore(dir);
  std::int64_t i = 0;
  for (auto _ : state) store->setInteger(++i, "counter");
}
BENCHMARK(BM_Write);

}  // namespace

BENCHMARK_MAIN();
