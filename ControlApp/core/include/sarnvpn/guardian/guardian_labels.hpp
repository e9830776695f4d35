// The words, flags and group names every Guardian screen gives a destination, so each names a
// network kind, a verdict, a country or a group the same way. Stateless; any thread.
//
// Other names of the same helpers: guardianVerdictTitle (guardianVerdictLabel),
// guardianJoinedAppNames (guardianJoinedParts), guardianGroupName (GuardianAskEngine::groupName).
#pragma once

// GuardianAskEngine::groupName, defined with these helpers, is declared with the question engine.
#include <sarnvpn/guardian/guardian_ask_engine.hpp>

#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sarn::app {

// " · ": the separator of every joined line.
inline constexpr std::string_view kGuardianSeparator = " \u00B7 ";

// "Cloud", "CDN", "Hosting", "Home internet", "Mobile network", "Education", "Government" for the
// exact class words "cloud", "cdn", "hosting", "isp", "mobile", "edu", "gov"; none otherwise.
std::optional<std::string> guardianOrgKindLabel(const std::optional<std::string>& cls, const kit::Localizer& texts);

// The key (and English text) of a verdict pill: "Flagged", "Suspicious", "Known", else "No record".
std::string_view guardianVerdictLabel(std::string_view verdict);

// The two regional indicator symbols of a code that is exactly two ASCII letters after ASCII
// upper-casing; none for anything else.
std::optional<std::string> guardianFlagEmoji(const std::optional<std::string>& cc);

// The service (else the organisation), the flag and the network kind, present and non-empty ones
// joined with " · "; "" when none is left.
std::string guardianScoreSummary(const kit::GuardianScore& score, const kit::Localizer& texts);

// The present entries split at " · ", empty and repeated pieces dropped, joined with " · ".
std::string guardianJoinedParts(std::span<const std::optional<std::string>> parts);

}  // namespace sarn::app
