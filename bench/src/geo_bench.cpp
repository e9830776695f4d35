// Geo lookups on a map of 300,000 IPv4 ranges next to a bare binary search over the same sorted
// starts, both given the same addresses.
#include "sarnsocket/geo.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t RANGES = 300000;
constexpr std::size_t QUERIES = 1 << 16;

struct Fixture {
  std::vector<std::uint32_t> starts;   // sorted
  std::vector<std::uint8_t> prefixes;
  std::vector<std::string> texts;      // query addresses as text
  std::vector<std::uint32_t> numbers;  // the same as numbers

  Fixture() {
    std::mt19937 rng(3);
    // /24 ranges with random gaps, so about half the queries fall between ranges.
    std::uint32_t at = 0x01000000;
    std::vector<std::uint8_t> doc(32 + 7 * RANGES);
    std::memcpy(doc.data(), "SSGEO1", 6);
    auto put32 = [&](std::size_t off, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) doc[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    doc[6] = 1;
    put32(12, 32);
    put32(16, RANGES);
    put32(20, 32);
    for (std::uint32_t i = 0; i < RANGES; ++i) {
      at += 256 * (1 + rng() % 20);
      starts.push_back(at);
      std::size_t off = 32 + 7 * static_cast<std::size_t>(i);
      put32(off, at);
      doc[off + 4] = 24;
      doc[off + 5] = static_cast<std::uint8_t>('A' + i % 26);
      doc[off + 6] = static_cast<std::uint8_t>('A' + (i / 26) % 26);
    }
    if (!std::holds_alternative<ss::geo::Counts>(ss::geo::install(doc))) std::abort();
    for (std::size_t i = 0; i < QUERIES; ++i) {
      std::uint32_t a = starts[rng() % RANGES] + (rng() % 2048);
      numbers.push_back(a);
      texts.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                      std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GeoLookup(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0, found = 0;
  for (auto _ : state) found += ss::geo::lookup(f.texts[i++ & (QUERIES - 1)]).has_value();
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

// The bare search: the first start above the address, then the range before it.
void BM_BareBinarySearch(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    std::uint32_t a = f.numbers[i++ & (QUERIES - 1)];
    auto it = std::upper_bound(f.starts.begin(), f.starts.end(), a);
    if (it != f.starts.begin() && ((a & 0xFFFFFF00u) == *(it - 1))) ++found;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareBinarySearch);
BENCHMARK(BM_GeoLookup);
BENCHMARK(BM_BareBinarySearch)->Threads(4);
BENCHMARK(BM_GeoLookup)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
