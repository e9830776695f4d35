// Rows of an Ask snapshot for the tables, the English texts, and a fixed clock: noon UTC of
// 14 November 2023.
#pragma once

#include <sarnvpn/ask/ask_facts.hpp>

#include <SarnVPNKit/localizer.hpp>
#include <platform/date.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app::testing {

// Supplies the rows of a fixed snapshot and the moment from which the tests measure ages. askNow()
// is the clock handed to the tools and ago() places a row before it. The row makers fill only the
// fields the tables vary, so a test sets an organisation, a flag or a rule on the result
// afterwards.
inline constexpr double kAskNowUnix = 1'699'963'200.0;
inline platform::Date askNow() { return platform::Date::fromUnix(kAskNowUnix); }
inline platform::Date ago(double seconds) { return askNow().adding(-seconds); }

inline std::shared_ptr<const kit::Localizer> askEnglish() {
  // Built on first use and kept until the program ends, so the view may hold the raw pointer it is
  // given.
  static const auto texts = std::make_shared<const kit::Localizer>("/nonexistent-strings", std::vector<std::string>{"en"});
  return texts;
}

inline MacAskFacts::Host askHost(std::string host, std::int64_t bytes, std::int64_t connections = 1,
                                 std::int64_t blocked = 0) {
  return {.host = std::move(host), .bytes = bytes, .connections = connections, .blocked = blocked};
}

inline MacAskFacts::App askApp(std::string id, std::string name, std::int64_t flows = 0, std::int64_t blocked = 0) {
  return {.id = std::move(id), .name = std::move(name), .flows = flows, .blocked = blocked};
}

inline MacAskFacts::Flow askFlow(std::string app, std::string host, std::string verdict, platform::Date at,
                                 std::string reason = "rule") {
  return {.app = std::move(app), .host = std::move(host), .port = 443, .verdict = std::move(verdict),
          .reason = std::move(reason), .at = at};
}

inline kit::GuardianScore askScore(std::string host, std::string verdict) {
  kit::GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  // One hour after the fixed clock, so the score still holds at askNow().
  s.expires = askNow().adding(3600);
  s.used = askNow();
  return s;
}

}  // namespace sarn::app::testing
