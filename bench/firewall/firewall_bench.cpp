// The firewall files and their notifications, each beside a baseline measured in the same run:
// - a 3,000-flow log: decode against nlohmann's parse, encode against its dump, save (encode and
//   atomic replacement) against a dump written with the same flush and rename;
// - the locked update of the asks file by 2, 4 and 8 processes at once against 1 process;
// - a post reaching an observer in another process against a pipe round trip to that process
//   (both answer over a pipe; p50 and p99 in the counters).
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/json.hpp>
#include <FirewallModel/names.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace sarn::firewall;
using sarn::platform::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "group.bench.firewall";

FWFlows flows3000() {
  FWFlows log{.flows = {}, .since = 1700000000};
  for (int i = 0; i < 3000; ++i)
    log.append(FWFlow{.at = 1700000000.0 + i * 0.137, .app = "path:/usr/lib/firefox/firefox-bin", .pid = 2000 + i % 50,
                      .host = "cdn" + std::to_string(i) + ".static.example.com",
                      .address = "2001:db8:" + std::to_string(i % 97) + "::" + std::to_string(i),
                      .port = i % 3 ? 443 : 53, .udp = i % 3 == 0, .verdict = i % 7 ? FWVerdict::allow : FWVerdict::block,
                      .reason = i % 7 ? "rule:app" : "protect:Ads"});
  return log;
}

std::shared_ptr<sarn::kit::BrandRuntime> runtimeAt(const std::filesystem::path& dir) {
  auto bundle = std::make_shared<sarn::platform::testing::MemoryBundleInfo>(
      std::map<std::string, std::string, std::less<>>{{"BrandAppGroup", kGroup}});
  return std::make_shared<sarn::kit::BrandRuntime>(
      bundle, std::make_shared<sarn::platform::testing::FixedSharedDirectory>(dir),
      [](std::string_view) { return std::optional<std::string>(); });
}

void BM_ParseBaseline(benchmark::State& state) {
  const std::string text = *encode(flows3000());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBaseline)->Unit(benchmark::kMillisecond);

void BM_DecodeFlows(benchmark::State& state) {
  const std::string text = *encode(flows3000());
  for (auto _ : state) benchmark::DoNotOptimize(decode<FWFlows>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeFlows)->Unit(benchmark::kMillisecond);

void BM_DumpBaseline(benchmark::State& state) {
  const auto doc = nlohmann::json::parse(*encode(flows3000()));
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_DumpBaseline)->Unit(benchmark::kMillisecond);

void BM_EncodeFlows(benchmark::State& state) {
  const FWFlows log = flows3000();
  for (auto _ : state) benchmark::DoNotOptimize(encode(log));
}
BENCHMARK(BM_EncodeFlows)->Unit(benchmark::kMillisecond);

// Baseline of a save: nlohmann's dump written to a temporary file, flushed and renamed.
void BM_DumpAndReplaceBaseline(benchmark::State& state) {
  TempDir dir("sarn-bench-fw");
  const auto doc = nlohmann::json::parse(*encode(flows3000()));
  const auto temp = dir / ".flows.tmp", target = dir / "flows.json";
  for (auto _ : state) {
    const std::string text = doc.dump();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::fdatasync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}
BENCHMARK(BM_DumpAndReplaceBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveFlows(benchmark::State& state) {
  TempDir dir("sarn-bench-fw");
  const FirewallStore store(runtimeAt(dir.path()));
  const FWFlows log = flows3000();
  for (auto _ : state)
    if (!store.save(log, files::flows, kGroup)) state.SkipWithError("save failed");
}
BENCHMARK(BM_SaveFlows)->Unit(benchmark::kMillisecond)->UseRealTime();

// N processes, each appending kEach asks through the locked update; time per update overall.
void BM_UpdateContention(benchmark::State& state) {
  constexpr int kEach = 25;
  const int processes = static_cast<int>(state.range(0));
  TempDir dir("sarn-bench-fw");
  for (auto _ : state) {
    std::filesystem::remove(dir / std::string(files::asks));
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const FirewallStore store(runtimeAt(dir.path()));
        for (int i = 0; i < kEach; ++i)
          store.update(files::asks, kGroup, [&](FWAsks& a) {
            a.pending.push_back(FWAsk{.id = std::to_string(p) + "-" + std::to_string(i), .at = 1, .app = "a"});
          });
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  }
  const FirewallStore store(runtimeAt(dir.path()));
  const auto asks = store.load<FWAsks>(files::asks, kGroup);
  if (!asks.value || asks.value->pending.size() != static_cast<std::size_t>(processes * kEach))
    state.SkipWithError("updates were lost");
  state.SetItemsProcessed(state.iterations() * processes * kEach);
  state.counters["processes"] = processes;
}
BENCHMARK(BM_UpdateContention)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A child answers each wake-up (a post it observes, or a byte on a pipe) with a byte on a pipe;
// the parent times each round and reports p50 and p99 in microseconds.
enum class Wake { pipe, notify };

void latencyRounds(benchmark::State& state, Wake wake) {
  TempDir dir("sarn-bench-notify");
  int toChild[2], toParent[2], ready[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0 || ::pipe(ready) != 0) return state.SkipWithError("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only the ends a side uses stay open, so closing its end ends the other side's reads.
    ::close(toChild[1]);
    ::close(toParent[0]);
    ::close(ready[0]);
    char byte = 1;
    if (wake == Wake::pipe) {
      (void)!::write(ready[1], &byte, 1);
      while (::read(toChild[0], &byte, 1) == 1) (void)!::write(toParent[1], &byte, 1);
      ::_exit(0);
    }
    auto center = sarn::platform::linux_impl::InotifyNotifyCenter::create(dir.path());
    if (!center) ::_exit(1);
    auto observation = (*center.value)->observe("bench", [&] { (void)!::write(toParent[1], &byte, 1); });
    (*center.value)->startThread();
    (void)!::write(ready[1], &byte, 1);
    ::read(toChild[0], &byte, 1);  // ends when the parent closes the pipe
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  ::close(ready[1]);
  char byte = 0;
  (void)!::read(ready[0], &byte, 1);
  auto center = sarn::platform::linux_impl::InotifyNotifyCenter::create(dir.path());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (wake == Wake::pipe) (void)!::write(toChild[1], &byte, 1);
    else (*center.value)->post("bench");
    if (::read(toParent[0], &byte, 1) != 1) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(toChild[1]);
  ::waitpid(pid, nullptr, 0);
  ::close(toParent[0]);
  ::close(ready[0]);
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_PipeRoundTripBaseline(benchmark::State& state) { latencyRounds(state, Wake::pipe); }
BENCHMARK(BM_PipeRoundTripBaseline)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PostToObserver(benchmark::State& state) { latencyRounds(state, Wake::notify); }
BENCHMARK(BM_PostToObserver)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
