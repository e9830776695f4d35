// The refused-connection log and the Guardian centre against same-run baselines.
//   Merge: 100 new events into a 2,000-row log, with its save, next to SharedFiles::write of the
//   same bytes. Goal: at most 3 times the write.
//   Poll: the main thread's work for one snapshot of 200 events (decode, apply, the count's
//   completion) next to decoding that snapshot alone. Goal: at most 2 times the decode.
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/guardian/records.hpp>
#include <platform/testing/temp_dir.hpp>

#include <bench/ratio_reporter.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace sarn;
using app::GuardStore;
using app::LiveGuardStore;
using platform::Date;

const Date kStart = Date::fromUnix(1710072000);

std::vector<GuardStore::Row> rowsAt(double base, int n) {
  std::vector<GuardStore::Row> rows;
  for (int i = 0; i < n; ++i) {
    GuardStore::Row r;
    r.host = fmt::format("host{}.tracker-network.example", i);
    r.port = 443;
    r.bits = 5;
    r.reason = "malware";
    r.ts = Date{base + i * 0.5};
    r.refused = i % 4 != 0;
    r.ctx = kit::GuardianContext{.asn = 64500 + i, .org = std::string("Example Hosting"), .cc = std::string("NL")};
    rows.push_back(std::move(r));
  }
  return rows;
}

struct LogFixture {
  platform::testing::TempDir dir{"sarn-bench-guard"};
  app::testing::ManualMainQueue queue;
  std::unique_ptr<LiveGuardStore> store;
  double next = kStart.sinceReference;
  LogFixture() {
    LiveGuardStore::Options o;
    o.folder = dir / "app";
    o.scores = [] { return kit::GuardianScoreCache{}; };
    o.firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); };
    o.worker = [](std::function<void()> job) { job(); };  // measured on this thread
    store = std::make_unique<LiveGuardStore>(queue, std::move(o));
    append(2000);
  }
  void append(int n) {
    auto rows = rowsAt(next, n);
    next += n;
    store->append(std::move(rows), Date{next}, [](std::int64_t) {});
    queue.drain();
  }
};

void BM_Merge100Into2000WithSave(benchmark::State& state) {
  LogFixture f;
  for (auto _ : state) f.append(100);
}
BENCHMARK(BM_Merge100Into2000WithSave)->UseRealTime();

void BM_WriteSameBytes(benchmark::State& state) {
  LogFixture f;
  const auto bytes = LiveGuardStore::encode(rowsAt(0, 2000));
  for (auto _ : state) {
    auto dir = platform::SharedFiles::openPrivate(f.dir / "app");
    benchmark::DoNotOptimize(dir.value->write(LiveGuardStore::kFileName, bytes));
  }
}
BENCHMARK(BM_WriteSameBytes)->UseRealTime();

platform::Bytes snapshotReply() {
  kit::GuardianSnapshot s;
  for (int i = 0; i < 200; ++i) {
    kit::GuardianEvent e;
    e.host = fmt::format("host{}.tracker-network.example", i);
    e.port = 443;
    e.category = "tracker";
    e.secsAgo = i;
    e.bits = 2;
    s.recent.push_back(std::move(e));
  }
  s.capsAcknowledged = true;
  s.protectionEnabled = true;
  s.protectionListVersion = "v9";
  const auto text = *s.toJSONText();
  return platform::Bytes(text.begin(), text.end());
}

void BM_DecodeSnapshot(benchmark::State& state) {
  const auto reply = snapshotReply();
  for (auto _ : state) benchmark::DoNotOptimize(app::LiveGuardianSource::decodeSnapshot(reply));
}
BENCHMARK(BM_DecodeSnapshot);

void BM_PollMainThread(benchmark::State& state) {
  const auto reply = snapshotReply();
  app::testing::ManualMainQueue queue;
  // The log's own work runs on its worker; here it answers at once, so only the main thread's share counts.
  auto store = std::make_shared<app::testing::RecordingGuardStore>(queue, 42);
  app::LiveGuardianCenter center({.store = store});
  for (auto _ : state) {
    const auto snapshot = app::LiveGuardianSource::decodeSnapshot(reply);
    center.apply(*snapshot, kStart);
    center.handleNotes("[]");
    queue.drain();
    state.PauseTiming();
    store->appended.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PollMainThread);

}  // namespace

int main(int argc, char** argv) {
  using sarn::bench::Ratio;
  return sarn::bench::runWithRatios(
      argc, argv,
      {Ratio{"BM_Merge100Into2000WithSave/real_time", "BM_WriteSameBytes/real_time",
             [](double r, double) { fmt::print("merge of 100 into 2000 with its save: {:.2f}x the write of the same bytes (goal <= 3x)\n", r); }},
       Ratio{"BM_PollMainThread", "BM_DecodeSnapshot",
             [](double r, double) { fmt::print("main thread per 200-event poll: {:.2f}x decoding the snapshot alone (goal <= 2x)\n", r); }}});
}
