// Profile bodies: bodyText of a 5 MB gzip body (file read, inflate, UTF-8 check) next to zlib's own
// inflate of the same bytes already in memory, measured in the same iteration (goal: at most 1.2x);
// and parseCustom of 20,000 pasted lines.
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

using namespace sarn::kit;
using Clock = std::chrono::steady_clock;

// A gzip file of `text` (zlib's header, default level).
std::string gzip(const std::string& text) {
  z_stream z{};
  // 15 selects zlib's largest window, 32 KB, and adding 16 asks for a gzip header and trailer in
  // place of zlib's own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // The bound is asked for after the stream is set up, so it covers these settings. One call to
  // deflate can then finish, and any result but Z_STREAM_END is an error.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  // zlib's input pointer is not const by default, hence the cast; deflate does not write to its
  // input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib inflating the whole gzip file into a buffer of the known size: the floor for bodyText.
std::size_t bareInflate(const std::string& gz, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  // The caller must size the buffer for the whole unpacked text. With less room inflate cannot
  // reach Z_STREAM_END in one call, and the program aborts.
  z.avail_out = static_cast<uInt>(out.size());
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  const std::size_t n = z.total_out;
  inflateEnd(&z);
  return n;
}

struct Fixture {
  sarn::platform::testing::TempDir dir{"sarn-bench-profiles"};
  std::string text;
  std::string packed;
  std::string pasted;

  Fixture() {
    std::mt19937_64 rng(11);
    // Stops at the first line that reaches 5,000,000 bytes, so the text ends slightly above it.
    // Checks therefore compare with text.size() and not with the constant.
    while (text.size() < 5'000'000)
      text += "host" + std::to_string(rng() % 1'000'000) + ".tracker" + std::to_string(rng() % 5000) + ".example\n";
    packed = gzip(text);
    for (int i = 0; i < 20'000; ++i) {
      if (i % 4 == 0) pasted += "0.0.0.0 ";
      pasted += "Ads" + std::to_string(i) + ".Example.com";
      pasted += i % 7 == 0 ? "  # note\r\n" : "\n";
    }
    sarn::platform::testing::MemoryBundleInfo bundle(
        {{"BrandID", "bench"}, {"BrandDisplayName", "Bench"}, {"BrandAppGroup", "group.bench"},
         {"BrandTunnelBundleID", "t"}, {"BrandKeychainGroup", "k"}});
    // Installed before the store's static functions are used, since they are given no directory of
    // their own.
    BrandRuntime::install(std::make_shared<BrandRuntime>(
        std::make_shared<sarn::platform::testing::MemoryBundleInfo>(bundle),
        std::make_shared<sarn::platform::testing::FixedSharedDirectory>(dir.path())));
    const auto d = GuardianProfileStore::directory(true);
    if (!d || !d->write(GuardianProfileStore::fileName("ads"), packed)) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BodyTextOverZlibInflate(benchmark::State& state) {
  auto& f = fixture();
  // Allocated once outside the loop, so the baseline pays for inflating and not for memory.
  std::string out(f.text.size(), '\0');
  double body = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(bareInflate(f.packed, out));
    const auto t1 = Clock::now();
    const auto text = GuardianProfileStore::bodyText("ads");
    const auto t2 = Clock::now();
    // Checked after the last clock reading, so the check adds nothing to either time.
    if (!text || text->size() != f.text.size()) state.SkipWithError("bodyText failed");
    bare += std::chrono::duration<double>(t1 - t0).count();
    body += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = body / bare;
  state.counters["body_ms"] = 1e3 * body / static_cast<double>(state.iterations());
  state.counters["zlib_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
  // The library's own timer spans both halves of an iteration, so this rate covers them together;
  // body_ms is the figure for bodyText alone.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_BodyTextOverZlibInflate)->Unit(benchmark::kMillisecond);

void BM_ParseCustom20000Lines(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto hosts = GuardianProfileStore::parseCustom(f.pasted);
    // A parser that skipped the prefixed or commented lines would look faster, so a wrong count
    // fails the run.
    if (hosts.size() != 20'000) state.SkipWithError("lost hosts");
    benchmark::DoNotOptimize(hosts);
  }
  state.SetItemsProcessed(state.iterations() * 20'000);
}
BENCHMARK(BM_ParseCustom20000Lines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
