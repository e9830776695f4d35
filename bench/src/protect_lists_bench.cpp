// The protect lists: building from 1M domain lines (plain and gzip) and from 50k ranges (goal: each
// under 3 s), and matching flow hosts against a bare std::unordered_set lookup of the same names in
// the same run (goal: at most 3x).
#include <FilterExtension/protect_lists.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using sarn::filter::ProtectLists;

// Generates list texts, turns them into ProtectLists, and times either the building or the
// matching. All listed names come from domainName, which the hash-set baseline and flowHosts use
// too, so whether a host is listed follows from its index alone. The build benchmarks go through
// Lists, which writes a body file and a catalogue for ProtectLists::build, while the match
// benchmarks feed text straight to addEntries. As an example, domainName(1000) is
// host1000.tracker3.example, since 1000 % 997 = 3.
std::string domainName(std::size_t i) { return "host" + std::to_string(i) + ".tracker" + std::to_string(i % 997) + ".example"; }

std::string domainLines(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 3 == 0) text += "0.0.0.0 ";
    text += domainName(i);
    text += i % 5 == 0 ? " # ad\n" : "\n";
  }
  return text;
}

std::string rangeLines(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2)
      text += "2001:db8:" + std::to_string(i % 10000) + "::/48\n";
    else
      text += std::to_string(10 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + ".0/24\n";
  }
  return text;
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, which lets a single deflate call with Z_FINISH
  // complete. The string is cut to the real length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Lists {
  sarn::platform::testing::TempDir dir{"sarn-bench-protect"};
  ProtectLists::Source source(const std::string& id, const std::string& kind, const std::string& body) {
    // The result is dereferenced unchecked, so id must be one that bodyURL accepts.
    const auto path = *ProtectLists::bodyURL(id, dir.path());
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before build reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    ProtectLists::Source s;
    s.enabled = {id};
    // id and kind are pasted in without JSON escaping, so they must not contain quotes or
    // backslashes.
    const std::string catalogue = R"({"profiles":[{"id":")" + id + R"(","name":"List","kind":")" + kind + R"("}]})";
    s.catalogue = std::vector<std::uint8_t>(catalogue.begin(), catalogue.end());
    s.shared = dir.path();
    return s;
  }
};

void buildBench(benchmark::State& state, const std::string& kind, const std::string& body, std::size_t expected) {
  // Owns the directory that source points into, so it has to live until the last build.
  Lists lists;
  const auto source = lists.source("list", kind, body);
  for (auto _ : state) {
    const auto built = ProtectLists::build(source);
    // A build that lost entries would look fast, so a wrong count fails the run. The empty check
    // comes first because lists()[0] needs an element.
    if (built.lists().empty() || static_cast<std::size_t>(built.lists()[0].entries) != expected) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(built);
  }
}

void BM_Build1MDomainsPlain(benchmark::State& state) { buildBench(state, "domains", domainLines(1'000'000), 1'000'000); }
void BM_Build1MDomainsGzip(benchmark::State& state) { buildBench(state, "domains", gzipped(domainLines(1'000'000)), 1'000'000); }
void BM_Build50kRanges(benchmark::State& state) { buildBench(state, "ips", rangeLines(50'000), 50'000); }
BENCHMARK(BM_Build1MDomainsPlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Build1MDomainsGzip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Build50kRanges)->Unit(benchmark::kMillisecond)->Iterations(3);

// Flow hosts: names on the list, names below them, names elsewhere.
std::vector<std::string> flowHosts() {
  // The fixed seed gives every match benchmark the same hosts in the same order.
  std::mt19937 random(7);
  std::vector<std::string> hosts;
  for (int i = 0; i < 10'000; ++i) {
    // Drawn from 200,000 while the lists hold the first 100,000 names, so about half of the drawn
    // names are listed.
    const auto n = random() % 200'000;
    switch (i % 3) {
      case 0: hosts.push_back(domainName(n)); break;
      case 1: hosts.push_back("cdn.img." + domainName(n)); break;
      default: hosts.push_back("www.site" + std::to_string(n) + ".example.org"); break;
    }
  }
  return hosts;
}

void BM_MatchBaselineUnorderedSet(benchmark::State& state) {
  std::unordered_set<std::string> set;
  for (std::size_t i = 0; i < 100'000; ++i) set.insert(domainName(i));
  const auto hosts = flowHosts();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set.find(hosts[i++ % hosts.size()]));
}
BENCHMARK(BM_MatchBaselineUnorderedSet);

// The goal's comparison: domain lists only, the same names as the baseline.
void BM_MatchProtectLists(benchmark::State& state) {
  ProtectLists lists;
  lists.addEntries(domainLines(100'000), false, "List");
  const auto hosts = flowHosts();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lists.match(hosts[i++ % hosts.size()], "192.0.2.1"));
}
BENCHMARK(BM_MatchProtectLists);

// With range lists too: every flow's address is also parsed and looked up per range group.
void BM_MatchProtectListsWithRanges(benchmark::State& state) {
  ProtectLists lists;
  lists.addEntries(domainLines(100'000), false, "List");
  lists.addEntries(rangeLines(1'000), true, "Nets");
  const auto hosts = flowHosts();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lists.match(hosts[i++ % hosts.size()], "192.0.2.1"));
}
BENCHMARK(BM_MatchProtectListsWithRanges);

}  // namespace

BENCHMARK_MAIN();
