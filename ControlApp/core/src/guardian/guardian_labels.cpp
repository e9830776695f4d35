#include <sarnvpn/guardian/guardian_labels.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <runtime/utf8.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace sarn::app {

std::optional<std::string> guardianOrgKindLabel(const std::optional<std::string>& cls, const kit::Localizer& texts) {
  if (!cls) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKinds = {{
      {"cloud", "Cloud"},
      {"cdn", "CDN"},
      {"hosting", "Hosting"},
      {"isp", "Home internet"},
      {"mobile", "Mobile network"},
      {"edu", "Education"},
      {"gov", "Government"},
  }};
  for (const auto& [word, label] : kKinds)
    if (*cls == word) return texts.localized(label, label);
  return std::nullopt;
}

std::string_view guardianVerdictLabel(std::string_view verdict) {
  if (verdict == "blocked") return "Flagged";
  if (verdict == "suspicious") return "Suspicious";
  if (verdict == "known") return "Known";
  return "No record";
}

std::optional<std::string> guardianFlagEmoji(const std::optional<std::string>& cc) {
  if (!cc || cc->size() != 2) return std::nullopt;
  std::string upper = *cc;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  std::string flag;
  for (const char32_t scalar : kit::regionalIndicatorScalars(upper)) utf8::append(scalar, flag);
  return flag;
}

std::string guardianScoreSummary(const kit::GuardianScore& score, const kit::Localizer& texts) {
  // A present service wins even when empty; then the part is dropped, not the organisation taken.
  const std::array<std::optional<std::string>, 3> parts = {
      score.service ? score.service : score.org, guardianFlagEmoji(score.cc), guardianOrgKindLabel(score.cls, texts)};
  std::string out;
  for (const auto& part : parts) {
    if (!part || part->empty()) continue;
    if (!out.empty()) out += kGuardianSeparator;
    out += *part;
  }
  return out;
}

std::string guardianJoinedParts(std::span<const std::optional<std::string>> parts) {
  std::vector<std::string_view> kept;
  for (const auto& part : parts) {
    if (!part) continue;
    std::string_view rest = *part;
    while (true) {
      const auto at = rest.find(kGuardianSeparator);
      const std::string_view piece = rest.substr(0, at);
      if (!piece.empty() && std::find(kept.begin(), kept.end(), piece) == kept.end()) kept.push_back(piece);
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + kGuardianSeparator.size());
    }
  }
  std::string out;
  for (const auto piece : kept) {
    if (!out.empty()) out += kGuardianSeparator;
    out += piece;
  }
  return out;
}

namespace {

// Characters, not bytes: a label such as "ük" has two.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string GuardianAskEngine::groupName(const kit::GuardianFlow& flow, const kit::GuardianScore* score) {
  if (score) {
    const auto& name = score->service ? score->service : score->org;
    if (name && !name->empty()) return *name;
  }
  if (flow.isAddress()) return flow.host;
  // The last three non-empty labels are all the rule can use.
  std::array<std::string_view, 3> last;
  std::size_t labels = 0;
  std::string_view rest = flow.host;
  while (!rest.empty()) {
    const auto dot = rest.rfind('.');
    const std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
    if (label.empty()) continue;
    if (labels < 3) last[labels] = label;
    ++labels;
  }
  if (labels <= 2) return flow.host;
  static constexpr std::array<std::string_view, 7> kSecondLevel = {"co", "com", "net", "org", "ac", "gov", "edu"};
  const bool three = characters(last[0]) == 2 && std::find(kSecondLevel.begin(), kSecondLevel.end(), last[1]) != kSecondLevel.end();
  std::string name;
  if (three) name.append(last[2]).append(".");
  name.append(last[1]).append(".").append(last[0]);
  return name;
}

}  // namespace sarn::app
