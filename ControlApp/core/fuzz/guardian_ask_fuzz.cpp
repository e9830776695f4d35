// The five answers over a flow report and a score cache as another process might write them.
// Input: the "guardian-flows" reply, a line holding only "---", then the score cache file. Today's
// refused rows are made from the report's first hosts, so the blocked answer runs too. A refusal's
// text may name a protection profile, which reads the brand's settings: the configured bundle
// property list stands in for the installed one.
#include <sarnvpn/guardian/guardian_ask_engine.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("SARNVPN_INFO_PLIST", SARN_TEST_INFO_PLIST, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::app;
  static const sarn::kit::Localizer texts("/nonexistent", {"en"});
  static const sarn::kit::LocaleFormats formats("en_US");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find("\n---\n");
  const auto report = input.substr(0, split);
  const auto scores = split == std::string_view::npos ? std::string_view() : input.substr(split + 5);

  GuardianAskFacts facts;
  facts.flows = sarn::kit::GuardianFlows::fromJSONText(report);
  if (auto cache = sarn::kit::GuardianScoreCache::fromJSONText(scores)) facts.cache = std::move(*cache);
  const auto now = sarn::platform::Date::fromUnix(1800000000);
  if (facts.flows) {
    for (std::size_t i = 0; i < facts.flows->flows.size() && i < 12; ++i) {
      const auto& flow = facts.flows->flows[i];
      facts.refusedToday.push_back({.host = flow.host, .port = flow.ports.empty() ? 0 : flow.ports.front(),
                                    .bits = flow.blocked, .reason = flow.cc.value_or(""),
                                    .ts = now.adding(static_cast<double>(flow.lastSecsAgo % 100000) * -1),
                                    .refused = true, .ctx = {}});
    }
  }
  const GuardianAskEngine::Context context{.texts = &texts,
                                           .formats = &formats,
                                           .displayName = "SarnVPN",
                                           .now = now,
                                           .english = (size % 2) == 0,
                                           .isProfile = [](std::string_view id) { return id == "DE"; },
                                           .categories = {{"malware", 1}, {"ads", 4}},
                                           .newId = [] { return std::string("id"); }};
  for (const auto question : kGuardianQuestions) {
    const auto answer = GuardianAskEngine::answer(question, facts, context);
    if (answer.question != question) __builtin_trap();
  }
  // The builders on their own too, as the overview and the assistant call them.
  (void)GuardianAskEngine::unusualAnswer(facts, false, context);
  (void)GuardianAskEngine::worldAnswer(facts, false, context);
  (void)GuardianAskEngine::dataAnswer(facts, context);
  return 0;
}
