// What the Guardian traffic adapters share: a pill as QML draws it, and the traffic source of a
// context that has none.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_traffic_sections_model.hpp>

#include <QString>
#include <QVariantMap>

#include <array>

namespace sarn::app {

// Theme.named's name of a colour; "" for the muted ink.
inline QString namedColorName(const std::optional<NamedColor>& c) {
  static constexpr std::array names = {"red", "orange", "yellow", "green", "mint", "teal",
                                       "blue", "indigo", "purple", "pink", "gray"};
  return c ? QString::fromLatin1(names[static_cast<std::size_t>(*c)]) : QString();
}

// {text, color}.
inline QVariantMap guardianPillMap(const GuardianPillText& p) {
  return {{"text", QString::fromStdString(p.text)}, {"color", namedColorName(p.color)}};
}

// Without a traffic role there is no tunnel to ask: every answer is empty.
class NoGuardianTraffic final : public GuardianTrafficSource {
 public:
  void flows(FlowsDone done) override { done(std::nullopt); }
  void clear(FlowsDone done) override { done(std::nullopt); }
  void scoreNow() override {}
  kit::GuardianScoreCache cachedScores() override { return {}; }
  void scan(std::vector<kit::GuardianFlow>, ScanDone done) override { done(GuardianScanError::offline); }
};

}  // namespace sarn::app
