// The one plain sentence of background that goes with an alert about a destination: why the scoring
// service flagged it (localised), who runs its network and where, and its reverse name.
#pragma once

#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

struct GuardianContextText {
  std::optional<std::string> reason;
  std::optional<std::string> who;  // organisation · AS number · country
  std::optional<std::string> rdns;

  GuardianContextText() = default;
  GuardianContextText(std::optional<std::string> reason, std::optional<std::string> who,
                      std::optional<std::string> rdns)
      : reason(std::move(reason)), who(std::move(who)), rdns(std::move(rdns)) {}
  // From a context (else the score's), the score, and a fallback country code; the localizer stands
  // for the bundle's tables and the display locale.
  GuardianContextText(const GuardianContext* ctx, const GuardianScore* score, const std::optional<std::string>& cc,
                      const Localizer& localizer);

  bool isEmpty() const { return !reason && !who && !rdns; }
  // The reason with a full stop, a blank, then the who line; each only when present.
  std::string sentence() const;

  // The English reason texts of the scoring service to the stems of their localisation keys.
  static const std::map<std::string, std::string, std::less<>>& reasonKeyByEnglish();
  static std::vector<std::string> reasonKeyCandidates(const std::optional<std::string>& key,
                                                      const std::optional<std::string>& english);
  // The reason in the localizer's language: English as it is, else "guardian_reason_<stem>" of
  // the first stem with a translation, else the English text.
  static std::optional<std::string> localizedReason(const std::optional<std::string>& key,
                                                    const std::optional<std::string>& english, const Localizer& localizer);
  // The region name of a two-letter code in the localizer's language; none for other codes.
  static std::optional<std::string> country(const std::optional<std::string>& code, const Localizer& localizer);

  friend bool operator==(const GuardianContextText&, const GuardianContextText&) = default;
};

}  // namespace sarn::kit
