// Block decisions against a 200,000-entry list (names looked up with their parent walks) next to a
// bare std::unordered_set lookup of the same names; and installing a 200,000-entry list next to
// reading the same text into a plain vector of strings.
#include "sarnsocket/blocklist.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr int LIST_SIZE = 200000;
constexpr int QUERIES = 1 << 16;

struct Fixture {
  std::vector<std::string> names;    // the list's entries
  std::string document;              // the same as a block list document
  std::vector<std::string> queries;  // mixed: hits through a parent, misses after a full walk
  std::vector<std::string> hits;     // only hits
  std::vector<std::string> misses;   // only misses
  std::unordered_set<std::string> bare;

  Fixture() {
    std::mt19937_64 rng(7);
    names.reserve(LIST_SIZE);
    for (int i = 0; i < LIST_SIZE; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "t%08llx.ads%d.example", static_cast<unsigned long long>(rng() & 0xFFFFFFFFu), i % 50);
      names.emplace_back(buf);
    }
    nlohmann::json doc = {{"version", 1}, {"block", {{"ads", {{"domains", names}}}}}};
    document = doc.dump();
    bare.insert(names.begin(), names.end());
    for (int i = 0; i < QUERIES; ++i) {
      hits.push_back("cdn.www." + names[rng() % LIST_SIZE]);  // found at the second parent
      misses.push_back("www.site" + std::to_string(rng() % 1000000) + ".unlisted.test");  // three parents, no hit
      queries.push_back(i % 2 ? hits.back() : misses.back());
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void install_list() {
  static bool done = [] {
    auto& f = fixture();
    if (ss::blocklist::install_json(f.document).rfind("ok:200000:", 0) != 0) std::abort();
    ss::blocklist::set_blocking_enabled(true);
    return true;
  }();
  (void)done;
}

void run_decisions(benchmark::State& state, const std::vector<std::string>& qs) {
  install_list();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::size_t blocked = 0;
  for (auto _ : state) {
    blocked += ss::blocklist::blocked(qs[i & (QUERIES - 1)], 443);
    ++i;
  }
  benchmark::DoNotOptimize(blocked);
  state.SetItemsProcessed(state.iterations());
}

// The list lookup alone (no history record), for the cost split of a positive decision.
void BM_LookupHits(benchmark::State& state) {
  install_list();
  auto list = ss::blocklist::snapshot(ss::blocklist::SHIPPED);
  const auto& qs = fixture().hits;
  std::size_t i = 0, found = 0;
  for (auto _ : state) found += ss::blocklist::lookup(*list, qs[i++ & (QUERIES - 1)]).has_value();
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupHits);

void BM_Decision(benchmark::State& state) { run_decisions(state, fixture().queries); }
void BM_DecisionHits(benchmark::State& state) { run_decisions(state, fixture().hits); }
void BM_DecisionMisses(benchmark::State& state) { run_decisions(state, fixture().misses); }

void run_bare(benchmark::State& state, const std::vector<std::string>& qs) {
  auto& f = fixture();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::size_t found = 0;
  for (auto _ : state) {
    found += f.bare.count(qs[i & (QUERIES - 1)]);
    ++i;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSet(benchmark::State& state) { run_bare(state, fixture().queries); }
void BM_BareSetHits(benchmark::State& state) { run_bare(state, fixture().hits); }

BENCHMARK(BM_BareSet);
BENCHMARK(BM_Decision);
BENCHMARK(BM_BareSetHits);
BENCHMARK(BM_DecisionHits);
BENCHMARK(BM_DecisionMisses);
BENCHMARK(BM_BareSet)->Threads(4);
BENCHMARK(BM_Decision)->Threads(4);

// Installing: parse, apply the entry grammar, build and swap in.
void BM_Install(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string r = ss::blocklist::install_json(f.document);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * LIST_SIZE);
}

// Baseline: the same text read into a plain vector of strings.
void BM_ReadIntoVector(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(f.document);
    std::vector<std::string> out;
    for (const auto& [cat, value] : doc["block"].items())
      for (const auto& s : value["domains"]) out.push_back(s.get<std::string>());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * LIST_SIZE);
}

// A stricter baseline: a SAX reader that keeps only the strings (no document tree).
struct StringCollector : nlohmann::json_sax<nlohmann::json> {
  std::vector<std::string>* out;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& s) override {
    out->push_back(std::move(s));
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void BM_ReadIntoVectorSax(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<std::string> out;
    StringCollector c;
    c.out = &out;
    nlohmann::json::sax_parse(f.document, &c);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * LIST_SIZE);
}

BENCHMARK(BM_ReadIntoVector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIntoVectorSax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Install)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
