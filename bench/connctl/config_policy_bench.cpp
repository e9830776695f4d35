// ConfigPolicy.current on an unchanged 64 KB configuration next to a parse on every read, same
// run, over the same settings file. Goals: at least 100 times faster, about 5 µs or less.
#include <sarnvpn/connection/config_policy.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <bench/ratio_reporter.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using sarn::app::ConfigPolicy;
using sarn::platform::testing::TempDir;

// A configuration document of about 64 KB: regions, transports, categories and carrier entries.
std::string configOf64KB() {
  std::string doc = R"({"version":"2026.12.16","transport_order":["wgtcp","sarnsocket"],"protection":{"enabled":true,"categories":{)";
  // The conditional writes a comma before each entry but the first, which keeps the JSON valid: i
  // = 0 gives "cat0":0 and i = 1 gives ,"cat1":1. The loops below do the same.
  for (int i = 0; i < 16; ++i) doc += fmt::format("{}\"cat{}\":{}", i ? "," : "", i, i);
  doc += R"(}},"regions":{)";
  for (int i = 0; i < 120; ++i) doc += fmt::format("{}\"r{:03}\":{{\"label\":\"Region {}\"}}", i ? "," : "", i, i);
  doc += R"(},"transport":{"sarnsocket":{"entries":[)";
  // The loop is bounded by size, not by a count. It stops once doc reaches 65,336 bytes; the last
  // entry, some 70 bytes long, and the closing brackets fit in the 200 bytes held back.
  for (int i = 0; doc.size() < 64 * 1024 - 200; ++i)
    doc += fmt::format("{}{{\"host\":\"exit{}.example.net\",\"port\":443,\"region\":\"r{:03}\",\"weight\":{}}}",
                       i ? "," : "", i, i % 120, i % 7);
  return doc + "]}}}";
}

struct Fixture {
  TempDir dir{"sarn-bench-policy"};
  std::shared_ptr<sarn::kit::SharedDefaults> store = sarn::kit::SharedDefaults::create(dir.path(), "bench");
  Fixture() { store->setObject(sarn::kit::Object(configOf64KB()), "config"); }
};

void BM_ParsePerRead(benchmark::State& state) {
  Fixture f;
  // The baseline includes fetching the string from the store, since a reader without the policy
  // would pay for that on each read too.
  for (auto _ : state) benchmark::DoNotOptimize(ConfigPolicy::parseText(*f.store->stringForKey("config")));
}
BENCHMARK(BM_ParsePerRead);

void BM_CurrentUnchanged(benchmark::State& state) {
  Fixture f;
  ConfigPolicy policy([&f] { return f.store; }, std::nullopt);
  (void)policy.current();
  // The call above has already paid for the first parse, so the loop times only reads of an
  // unchanged configuration.
  for (auto _ : state) benchmark::DoNotOptimize(policy.current());
  // Exactly one parse is allowed over the policy's life. A second would mean the loop had timed
  // parsing, so the run is reported as an error.
  if (policy.parseCount() != 1) state.SkipWithError("an unchanged configuration was parsed again");
}
BENCHMARK(BM_CurrentUnchanged);

}  // namespace

int main(int argc, char** argv) {
  return sarn::bench::runWithRatios(
      argc, argv, {{"BM_CurrentUnchanged", "BM_ParsePerRead", [](double r, double ns) {
                      // r is the time of current() over that of the parse, hence the inverse: r =
                      // 0.01 prints as 100x. The goals are printed, not enforced.
                      fmt::print("current() on an unchanged configuration: {:.0f}x faster than a parse per read ({:.2f} us "
                                 "per read; goals >= 100x, <= 5 us)\n",
                                 1 / r, ns / 1000.0);
                    }}});
}
