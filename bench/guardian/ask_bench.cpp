// All five answers of the question engine over a flow report of 5,000 destinations, a score cache
// of 5,000 hosts and 200 refused rows, reported as a ratio to GuardianFlowFacts::build over the
// same report and cache in the same iteration. Goal: the five answers within 3× the facts build.
#include <sarnvpn/guardian/guardian_ask_engine.hpp>
#include <sarnvpn/guardian/guardian_facts.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include "guardian_traffic_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace sarn::app;
using Clock = std::chrono::steady_clock;

struct Fixture {
  GuardianAskFacts facts;
  sarn::kit::Localizer texts{"/nonexistent", {"en"}};
  sarn::kit::LocaleFormats formats{"en_US"};
  sarn::platform::Date now = sarn::platform::Date::fromUnix(1800000000);

  Fixture() {
    // A refusal's text may name a protection profile, which reads the brand's settings.
    ::setenv("SARNVPN_INFO_PLIST", SARN_TEST_INFO_PLIST, 0);
    sarn::bench::GuardianTrafficFixture traffic(5000);
    // Today's refusals: every seventh destination, a third of them by a profile.
    for (int i = 0; i < 200; ++i)
      facts.refusedToday.push_back({.host = traffic.report.flows[static_cast<std::size_t>(i * 7)].host, .port = 443,
                                    .bits = 1, .reason = i % 3 ? "malware" : "adblock",
                                    .ts = now.adding(-30.0 * i), .refused = true, .ctx = {}});
    facts.flows = std::move(traffic.report);
    facts.cache = std::move(traffic.cache);
  }

  GuardianAskEngine::Context context() const {
    return {.texts = &texts, .formats = &formats, .displayName = "SarnVPN", .now = now, .english = true,
            .isProfile = [](std::string_view id) { return id == "adblock"; }, .categories = {{"malware", 0}},
            .newId = [] { return std::string("bench"); }};
  }
};

void BM_FiveAnswersOverFactsBuild(benchmark::State& state) {
  static const Fixture f;
  const auto context = f.context();
  double build = 0, answers = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto built = GuardianFlowFacts::build(f.facts.flows->flows, f.facts.cache);
    benchmark::DoNotOptimize(built.facts.size());
    const auto t1 = Clock::now();
    std::size_t n = 0;
    for (const auto question : kGuardianQuestions) n += GuardianAskEngine::answer(question, f.facts, context).sentences.size();
    benchmark::DoNotOptimize(n);
    const auto t2 = Clock::now();
    build += std::chrono::duration<double>(t1 - t0).count();
    answers += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ratio"] = answers / build;
  state.counters["answers_ms"] = 1e3 * answers / runs;
  state.counters["build_ms"] = 1e3 * build / runs;
}
BENCHMARK(BM_FiveAnswersOverFactsBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
