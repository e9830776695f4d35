// FirstPartySet::matches over 10,000 names, URLs and addresses against a 500-entry set, next to a
// bare std::unordered_set<std::string> lookup of the same texts (goal: at most 4x); and
// FirstParty::current on an unchanged 200 KB configuration next to hashing the same three texts.
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace sarn::kit;
using Source = FirstPartySet::Source;

// Texts looked up per pass. The throughput figures multiply by it, so items per second counts
// single texts and not whole passes over the list.
constexpr int kQueries = 10000;

// The set and the plain hash set hold the same 500 entries and face the same query list, so the
// loops over them differ just in how a text is matched. A new kind of entry has to go into both
// containers.
struct MatchFixture {
  FirstPartySet set;
  std::unordered_set<std::string> bare;  // the same 500 entries as plain texts
  std::vector<std::string> queries;

  MatchFixture() {
    // The seed is fixed and the standard defines this generator's output, so the query list is the
    // same in every run.
    std::mt19937_64 rng(11);
    std::vector<std::string> domains, hosts, addresses;
    for (int i = 0; i < 250; ++i) domains.push_back("svc" + std::to_string(i) + ".brand" + std::to_string(i % 7) + ".example");
    for (int i = 0; i < 200; ++i) hosts.push_back("edge" + std::to_string(i) + ".cdn.example.net");
    for (int i = 0; i < 50; ++i) {
      addresses.push_back(i % 5 ? "203.0." + std::to_string(i) + "." + std::to_string(i + 1)
                                : "2001:db8::" + std::to_string(i + 1));
    }
    for (const auto& d : domains) set.add(d, true, Source::brand);
    for (const auto& h : hosts) set.add(h, false, Source::api);
    for (const auto& a : addresses) set.add(a, false, Source::regions);
    // The plain set compares whole texts, so it finds just the queries that equal an entry (cases
    // 1, 2 and 7). A URL or a name below a domain is a miss here.
    bare.insert(domains.begin(), domains.end());
    bare.insert(hosts.begin(), hosts.end());
    bare.insert(addresses.begin(), addresses.end());
    // 250 domains, 200 hosts and 50 addresses. If the set dropped or merged an entry, the two
    // containers would no longer hold the same load, so the run stops.
    if (set.hostCount() + set.addressCount() != 500) std::abort();

    for (int i = 0; i < kQueries; ++i) {
      // All four numbers are drawn whatever the case, so changing the text built in one case
      // leaves the other queries as they were.
      const auto pick = rng() % 10;
      const auto& d = domains[rng() % domains.size()];
      const auto& h = hosts[rng() % hosts.size()];
      const auto& a = addresses[rng() % addresses.size()];
      switch (pick) {
        case 0: queries.push_back("www." + d); break;                            // below a domain
        case 1: queries.push_back(d); break;                                     // a domain itself
        case 2: queries.push_back(h); break;                                     // an exact host
        case 3: queries.push_back("api" + std::to_string(i) + ".other.test"); break;  // a miss
        case 4: queries.push_back("https://" + h + ":443/path?q=1"); break;      // URLs
        case 5: queries.push_back("https://cdn." + d + "/x"); break;
        case 6: queries.push_back("http://miss" + std::to_string(i) + ".example.org/"); break;
        case 7: queries.push_back(a); break;                                     // addresses
        case 8: queries.push_back("198.51.100." + std::to_string(i % 250)); break;
        default: queries.push_back("static.images" + std::to_string(i) + ".example.com"); break;
      }
    }
  }
};

// Built on the first call and then shared. Callers fetch it before their timed loop, so building
// the entries and queries is not measured.
MatchFixture& matchFixture() {
  static MatchFixture f;
  return f;
}

void BM_BareSetLookup(benchmark::State& state) {
  auto& f = matchFixture();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& q : f.queries) hits += f.bare.count(q);
    // Handing the sum to the library keeps the compiler from dropping lookups whose results
    // nothing else uses.
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_BareSetLookup);

void BM_FirstPartyMatches(benchmark::State& state) {
  auto& f = matchFixture();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& q : f.queries) hits += f.set.matches(q);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_FirstPartyMatches);

// Both loops in turn within each iteration, so a busy machine slows both alike: "ratio" is the
// matching time over the bare lookup time (goal: at most 4).
void BM_MatchesOverBare(benchmark::State& state) {
  auto& f = matchFixture();
  std::chrono::duration<double> bare{0}, matching{0};
  for (auto _ : state) {
    std::size_t hits = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& q : f.queries) hits += f.bare.count(q);
    // This reading ends the bare loop and starts the matching loop, so no time falls between the
    // two.
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& q : f.queries) hits += f.set.matches(q);
    const auto t2 = std::chrono::steady_clock::now();
    bare += t1 - t0;
    matching += t2 - t1;
    benchmark::DoNotOptimize(hits);
  }
  // A ratio of the summed times and not a mean of ratios per iteration: 2 ms bare and 6 ms
  // matching in total give 3.
  state.counters["ratio"] = matching.count() / bare.count();
}
BENCHMARK(BM_MatchesOverBare);

// A 200 KB configuration: regions with their addresses and many fallback bases.
std::string bigConfig() {
  nlohmann::json regions = nlohmann::json::object();
  for (int r = 0; r < 200; ++r) {
    nlohmann::json ips = nlohmann::json::array();
    for (int i = 0; i < 40; ++i) ips.push_back("203." + std::to_string(r % 250) + "." + std::to_string(i) + ".7");
    regions["region-" + std::to_string(r)] = {{"name", "Region " + std::to_string(r)}, {"ips", ips}};
  }
  nlohmann::json bases = nlohmann::json::array();
  for (int i = 0; i < 1500; ++i) bases.push_back("https://api" + std::to_string(i) + ".service.example/v1");
  nlohmann::json doc = {{"api", {{"base", "https://api.service.example"}, {"fallback_bases", bases}}}, {"regions", regions}};
  std::string text = doc.dump();
  // The padding goes in before the closing brace, so the text stays valid JSON. A text of 180,000
  // bytes gets 24,800 x's plus 9 characters of key and quotes, 204,809 in all.
  if (text.size() < 200 * 1024) text.insert(text.size() - 1, ",\"pad\":\"" + std::string(200 * 1024 - text.size(), 'x') + "\"");
  return text;
}

// Keeps the three texts beside the store they are written to, so the hashing baseline reads the
// same content. The directory is declared first because the constructor needs its path.
struct StoreFixture {
  sarn::platform::testing::TempDir dir{"sarn-bench-fp"};
  std::string config = bigConfig();
  std::string profile = R"({"endpoints":["wg1.example.org:443","wg2.example.org:443"]})";
  std::string wgtcp = R"({"endpoint":"wg0.example.org:443","private_key":"x"})";

  StoreFixture() {
    using sarn::platform::testing::FixedSharedDirectory;
    using sarn::platform::testing::MemoryBundleInfo;
    auto runtime = std::make_shared<BrandRuntime>(
        std::make_shared<MemoryBundleInfo>(std::map<std::string, std::string, std::less<>>{
            {"BrandID", "b"}, {"BrandDisplayName", "B"}, {"BrandAppGroup", "group.bench"}, {"BrandTunnelBundleID", "t"},
            {"BrandKeychainGroup", "k"}}),
        std::make_shared<FixedSharedDirectory>(dir.path()));
    // FirstParty::current() takes no arguments and so finds its store through the installed
    // runtime. This has to happen before its first call.
    BrandRuntime::install(runtime);
    auto store = runtime->defaults();
    store->setObject(Object(config), "config");
    store->setObject(Object(profile), "wgtcp_profile_json");
    store->setObject(Object(wgtcp), "wgtcpConfig");
  }
};

StoreFixture& storeFixture() {
  static StoreFixture f;
  return f;
}

void BM_HashTheTexts(benchmark::State& state) {
  auto& f = storeFixture();
  for (auto _ : state) {
    std::size_t h = std::hash<std::string>{}(f.config);
    // Shifting the running value into each step makes the result depend on all three hashes, so
    // none of them can be optimised away.
    h ^= std::hash<std::string>{}(f.profile) + (h << 6);
    h ^= std::hash<std::string>{}(f.wgtcp) + (h << 6);
    benchmark::DoNotOptimize(h);
  }
  // Counts the configuration alone, as BM_CurrentUnchanged does, so the two byte rates can be
  // compared directly.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.config.size()));
}
BENCHMARK(BM_HashTheTexts);

void BM_CurrentUnchanged(benchmark::State& state) {
  auto& f = storeFixture();
  FirstParty::current();  // the one build
  // Read after the warm-up call, so that the first build is not counted. If the number has moved
  // by the end of the loop, some iteration timed a rebuild and the result is reported as an error.
  const auto builds = FirstPartyCache::shared().builds();
  for (auto _ : state) benchmark::DoNotOptimize(FirstParty::current());
  if (FirstPartyCache::shared().builds() != builds) state.SkipWithError("the unchanged store rebuilt the set");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.config.size()));
}
BENCHMARK(BM_CurrentUnchanged);

}  // namespace

BENCHMARK_MAIN();
